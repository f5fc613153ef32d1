# shellcheck shell=bash disable=SC2034 # sourced by bash scripts, which use its arrays
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the libqv_daemon authors
# Shared by the scripts: where things are, and installing what is missing.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

say() { printf '\n==> %s\n' "$*"; }
# indent: standard input, with two spaces before every line.
indent() { sed 's/^/  /'; }

# ensure_packages PKG...: installs with apt-get whatever is not installed yet.
ensure_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  if [[ $(id -u) != 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
    return 1
  fi
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Another script's install may hold dpkg's lock for a while: wait for it.
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

native_packages=(cmake ninja-build g++ gcc libc6-dev googletest bubblewrap util-linux procps dpkg)
# What the install, manual-page, ELF, ABI, consumer-build (make, for
# Buildroot's Makefiles) and init-script tests use, on either run.
# s6 and runit are the supervisors' tools alone: without the recommends
# (runit-init, runit-run) nothing replaces the machine's init or starts a
# service directory.
check_packages=(pkgconf make man-db groff-base bsdextrautils binutils abigail-tools busybox s6 runit)
# The armhf run: Debian's cross compiler and sysroot, and qemu-user to run
# the target's programs, and mount(8) for the binfmt_misc that lets them exec
# others (tests/support/emulator-userns; Debian 13 has it in no minimal root).
armhf_packages=(g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf libc6-dev-armhf-cross qemu-user mount)
# The armel run, the same with Debian's ARMv5TE soft-float compiler.
armel_packages=(g++-arm-linux-gnueabi gcc-arm-linux-gnueabi libc6-dev-armel-cross qemu-user mount)
# The armhf-system run: the ARM machine that qemu emulates, and mmdebstrap
# and cpio to unpack Debian's armhf kernel and root (scripts/vm.sh) and pack
# the initramfs; mmdebstrap mounts with mount(8), which is no longer
# essential from Debian 13 on.
vm_packages=(qemu-system-arm mmdebstrap cpio mount)
# The benchmarks' peers (built in the native run, measured by scripts/bench),
# strace for its system-call counts, and s6 for the start under a supervisor.
bench_packages=(libdaemon-dev libbsd-dev libsystemd-dev pkgconf strace s6)
# The Debian packaging check (scripts/package-check, scripts/debian on this machine).
package_packages=(build-essential cmake dpkg-dev debhelper lintian fakeroot pkgconf man-db groff-base abigail-tools
  binutils git reuse)

# The fresh stage, on this machine: the clean roots, the clone and the
# source package (scripts/release) that go into them.
fresh_packages=(mmdebstrap util-linux mount coreutils git dpkg-dev)

# The matrix: the Debian releases (scripts/releases) and the ARM
# architectures (scripts/architectures) that the stages prove, each a table
# of one line per case.
# table_rows NAME: the rows of scripts/NAME, without comments and blank lines.
table_rows() {
  sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$root/scripts/$1"
}
# table_field NAME KEY COLUMN: the COLUMNth field of the row of scripts/NAME
# whose first field is KEY; fails when there is none.
table_field() {
  table_rows "$1" | awk -v key="$2" -v column="$3" '$1 == key { print $column; found = 1 } END { exit !found }'
}
# releases: the release numbers, oldest first.
releases() {
  table_rows releases | awk '{ print $1 }'
}
# table_get NAME KEY FIELD: the FIELD column of the row of scripts/NAME
# whose first field is KEY, the columns being named by the table's header,
# the comment line just above its first row.
table_get() {
  local column
  column=$(awk -v field="$3" '
    /^#/ { header = $0; next }
    NF { n = split(header, names); for (i = 2; i <= n; i++) if (names[i] == field) { print i - 1; exit } exit 1 }
  ' "$root/scripts/$1") || { echo "no field '$3' in scripts/$1" >&2; return 2; }
  table_field "$1" "$2" "$column" || { echo "no row '$2' in scripts/$1" >&2; return 1; }
}
# release_field RELEASE codename|kernel|fresh
release_field() { table_get releases "$@"; }
# release_does RELEASE WHAT: true when the fresh stage does WHAT in RELEASE.
release_does() {
  [[ ,$(release_field "$1" fresh), == *,"$2",* ]]
}
# release_of CODENAME: the number of the release with that codename.
release_of() {
  table_rows releases | awk -v codename="$1" '$2 == codename { print $1; found = 1 } END { exit !found }'
}
# machine_release: this machine's release, its number in scripts/releases;
# nothing on a system that is none of them.
machine_release() {
  local codename
  # shellcheck disable=SC1091 # the machine's own file
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}") || return 0
  release_of "$codename" 2>/dev/null || true
}
# cross_arches: the ARM architectures, in the table's order.
cross_arches() {
  table_rows architectures | awk '{ print $1 }'
}
# cross_field ARCH triplet|float|loader|qemu
cross_field() { table_get architectures "$@"; }
# cross_packages ARCH: what the cross build and run for ARCH install, its
# list above and Debian's cross build-essential for it.
cross_packages() {
  local -n list=${1}_packages
  echo "${list[@]}" "crossbuild-essential-$1"
}

# make_root VARIANT SUITE DIR [OPTION...]: a clean Debian root of SUITE
# (mmdebstrap's VARIANT and OPTIONs; DIR may be a tarball's name), made from
# Debian's packages alone, its log in DIR.log; root_mirror, when set, holds
# the mirror to use.
root_mirror=()
make_root() {
  local variant=$1 suite=$2 dir=$3
  shift 3
  unshare --mount --propagation private -- \
    mmdebstrap --quiet --variant="$variant" --mode=root "$@" "$suite" "$dir" "${root_mirror[@]}" \
    </dev/null >"$dir.log" 2>&1 || { tail -20 "$dir.log"; return 1; }
}

# in_root DIR COMMAND...: runs COMMAND in the Debian root DIR (scripts/fresh,
# scripts/ci-in-root, scripts/debian) as a fresh login would find it, with
# its own /proc, /sys, /dev, /run and /tmp, and nothing of the machine's own
# files. Its PID namespace is its own as well: what it starts, and every
# PID file its stops read, can name none of the machine's processes, and
# whatever is left running there ends with COMMAND. The
# sandbox's bubblewrap needs the root to be a mount point, hence the bind
# onto itself. With in_root_pivot=1 the root, which must hold mount(8), is
# entered by pivot_root instead of chroot, so that COMMAND may make user
# namespaces.
in_root() {
  local dir=$1
  shift
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  # shellcheck disable=SC2016 # the inner shell expands them
  unshare --mount --propagation private --pid --fork --kill-child -- bash -euc '
    dir=$1 pivot=$2
    shift 2
    mount --bind "$dir" "$dir"
    mount -t proc proc "$dir/proc"
    mount -t sysfs sysfs "$dir/sys"
    mount --rbind /dev "$dir/dev"
    mount -t tmpfs tmpfs "$dir/run"
    mount -t tmpfs tmpfs "$dir/tmp"
    run=(env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}"
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@")
    if [[ $pivot != 1 ]]; then
      exec chroot "$dir" "${run[@]}"
    fi
    # pivot_root, not chroot: the kernel refuses a user namespace to a
    # chrooted process, and the tests under qemu-user make one. The old root
    # goes with the root'"'"'s own umount, which must be there: the
    # machine'"'"'s would need the machine'"'"'s libraries.
    mkdir "$dir/tmp/.old-root"
    cd "$dir"
    pivot_root . tmp/.old-root
    hash -r
    umount -l /tmp/.old-root
    rmdir /tmp/.old-root
    exec "${run[@]}"
  ' in_root "$dir" "${in_root_pivot:-0}" "$@"
}

# project_version: the version that project() in CMakeLists.txt sets, the
# one source of the version.
project_version() {
  sed -n 's/^project(qv_daemon VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt"
}

# The Debian packages, built by scripts/package-check and, for armhf, by
# scripts/armhf-system.
# deb_source_name: the source package's name, from debian/control.
deb_source_name() {
  sed -n 's/^Source: *//p' "$root/debian/control"
}

# deb_orig DIR: makes the source release (scripts/release, whose output it
# prints) and moves it to DIR/SOURCE_UPSTREAM.orig.tar.gz, the orig tarball
# of the 3.0 (quilt) source package that deb_build builds.
deb_orig() {
  local dir=$1 tarball
  tarball=$(bash "$root/scripts/release" --output "$dir/release") || return 1
  echo "$tarball"
  tarball=$(tail -1 <<<"$tarball")
  mv "$tarball" "$dir/$(deb_source_name)_$(project_version).orig.tar.gz"
}

# deb_unpack DIR SUB: unpacks the orig tarball of deb_orig DIR into
# DIR/SUB/SOURCE-UPSTREAM, the source package's tree, with the orig tarball
# linked beside it as dpkg-buildpackage wants it, and adds the committed
# debian/ (the release leaves it out).
deb_unpack() {
  local dir=$1/$2 source upstream tree
  source=$(deb_source_name)
  upstream=$(project_version)
  tree=$dir/$source-$upstream
  mkdir -p "$dir"
  ln "$1/${source}_$upstream.orig.tar.gz" "$dir/"
  tar -xzf "$dir/${source}_$upstream.orig.tar.gz" -C "$dir"
  mv "$dir/qv_daemon-$upstream" "$tree"
  git -C "$root" archive --prefix=debian/ HEAD:debian | tar -xf - -C "$tree"
}

# deb_build DIR ARCH: deb_unpack DIR ARCH and builds there, the source
# package too for this machine's architecture; the packages land in DIR/ARCH,
# the log in DIR/ARCH/build.log. A cross build checks its build dependencies
# as well: cmake and debhelper are Multi-Arch: foreign, so this machine's
# copies serve.
deb_build() {
  local dir=$1/$2 arch=$2 options=(-us -uc)
  deb_unpack "$1" "$arch" || return 1
  [[ $arch == "$(dpkg-architecture -qDEB_BUILD_ARCH)" ]] || options+=(-B -a"$arch")
  (cd "$dir/$(deb_source_name)-$(project_version)" && dpkg-buildpackage "${options[@]}") >"$dir/build.log" 2>&1 ||
    { tail -40 "$dir/build.log"; return 1; }
}

# deb_previous_tree DIR SUB VERSION: deb_unpack DIR SUB, with VERSION, a
# lower one, at the head of debian/changelog: the tree of the previous
# version that an upgrade starts from, made from this one (no orig tarball
# of that version exists, so it builds binaries only). Prints the tree's path.
deb_previous_tree() {
  local version tree
  version=$(dpkg-parsechangelog -l "$root/debian/changelog" -SVersion)
  dpkg --compare-versions "$3" lt "$version" || { echo "$3 is not lower than $version" >&2; return 1; }
  deb_unpack "$1" "$2" || return 1
  tree=$1/$2/$(deb_source_name)-$(project_version)
  sed -i "1s/($version)/($3)/" "$tree/debian/changelog"
  # What the symbols file dates to this release, the older library has too:
  # else its own programs would ask for a library newer than itself.
  sed -i "s/^\( .*\) $(project_version)\$/\1 ${3%-*}/" "$tree/debian/"*.symbols
  echo "$tree"
}

# deb_build_previous DIR ARCH VERSION: the binary packages of ARCH as
# deb_build makes them, but of the previous version VERSION
# (deb_previous_tree). They land in DIR/previous-ARCH, which deb_orig DIR
# made.
deb_build_previous() {
  local dir=$1/previous-$2 arch=$2 tree options=(-us -uc -b)
  tree=$(deb_previous_tree "$1" "previous-$arch" "$3") || return 1
  [[ $arch == "$(dpkg-architecture -qDEB_BUILD_ARCH)" ]] || options=(-us -uc -B -a"$arch")
  (cd "$tree" && dpkg-buildpackage "${options[@]}") >"$dir/build.log" 2>&1 ||
    { tail -40 "$dir/build.log"; return 1; }
}
# The previous version for the upgrades (scripts/debian, scripts/boot-check).
deb_previous_version=${QVD_DEBIAN_PREVIOUS:-1.3.0-1}

# The packages of one release, for the roots of that release that install
# them (scripts/debian): a package built on a newer release asks for its
# newer libc6. They are built in a clean buildd root of the release
# (deb_build_in_root, which scripts/fresh runs), and kept, with the commit
# and the previous version they were built from, in deb_release_dir.
# deb_release_dir RELEASE: the directory of RELEASE's packages: new/ and
# previous/, and the file built-from.
deb_release_dir() {
  echo "$root/build/debs/$1"
}
# deb_built_from: what the packages of deb_release_dir are built from, the
# commit and the previous version.
deb_built_from() {
  echo "$(git -C "$root" rev-parse HEAD) $deb_previous_version"
}
# deb_release_built RELEASE: true when deb_release_dir RELEASE holds the
# packages of this commit and previous version.
deb_release_built() {
  local dir
  dir=$(deb_release_dir "$1")
  [[ -f $dir/built-from && $(<"$dir/built-from") == "$(deb_built_from)" ]]
}
# deb_source_package DIR: deb_orig DIR and the Debian source package of it,
# its .dsc and tarballs in DIR/source, and the previous version's tree in
# DIR/previous (deb_previous_tree), which deb_build_in_root takes.
deb_source_package() {
  local dir=$1
  deb_orig "$dir" || return 1
  deb_unpack "$dir" source || return 1
  (cd "$dir/source" && dpkg-source --build "$(deb_source_name)-$(project_version)") || return 1
  deb_previous_tree "$dir" previous "$deb_previous_version" >/dev/null
}
# deb_build_in_root BUILDER DIR RELEASE: in the buildd root BUILDER
# (mmdebstrap's buildd variant of RELEASE, entered by in_root), the source
# package of deb_source_package DIR built as Debian's builders build it,
# with its Build-Depends alone, and the previous version's tree beside it;
# their binary packages, but the debug symbols, go to deb_release_dir
# RELEASE. Prints the packages' names.
deb_build_in_root() {
  local builder=$1 dir=$2 out
  out=$(deb_release_dir "$3")
  rm -rf "$out" "$builder/build"
  mkdir -p "$builder/build/new" "$out/new" "$out/previous"
  cp "$dir/source"/*.dsc "$dir/source"/*.orig.tar.* "$dir/source"/*.debian.tar.* "$builder/build/new/"
  cp -a "$dir/previous/$(deb_source_name)-$(project_version)" "$builder/build/previous"
  # shellcheck disable=SC2016 # the root's shell expands them
  in_root "$builder" bash -euc '
    cd /build/new
    # Unsigned, as this run made it.
    dpkg-source --no-check --extract ./*.dsc tree >/dev/null
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get build-dep -y -qq --no-install-recommends ./tree >/dev/null
    (cd tree && dpkg-buildpackage -us -uc -b) >build.log 2>&1 || { tail -40 build.log; exit 1; }
    cd /build/previous
    dpkg-buildpackage -us -uc -b >../previous.log 2>&1 || { tail -40 ../previous.log; exit 1; }
  ' || return 1
  find "$builder/build/new" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' -exec cp -t "$out/new" {} +
  find "$builder/build" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' -exec cp -t "$out/previous" {} +
  deb_built_from >"$out/built-from"
  (cd "$out" && ls new/*.deb previous/*.deb)
}

# The quality stages: static checks, the coverage build and the fuzzers.
# The release's own clang, whatever its version: a pinned one goes with the
# next release.
quality_packages=(clang-tidy cppcheck shellcheck git)
coverage_packages=(gcovr)
fuzz_packages=(clang libclang-rt-dev)

# configure_and_build DIR [CMAKE ARGS...]: the project's own builds, whose
# warnings are errors.
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DQVD_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The firmware recipes in contrib/ (Buildroot, Yocto, OpenWrt) name the
# release's version and checksums, which scripts/release writes.
# recipes_write DIR TARBALL: writes into DIR, a copy of contrib/, the version
# of TARBALL (qv_daemon-VERSION.tar.gz), its SHA-256 and its LICENSE's
# checksums; the Yocto recipe's file name carries the version.
recipes_write() {
  local dir=$1 tarball=$2 version name sum license_sha license_md5 recipe
  name=$(basename "$tarball" .tar.gz)
  version=${name#qv_daemon-}
  sum=$(sha256sum "$tarball" | cut -d' ' -f1) || return 1
  license_sha=$(tar -xzOf "$tarball" "$name/LICENSE" | sha256sum | cut -d' ' -f1) || return 1
  license_md5=$(tar -xzOf "$tarball" "$name/LICENSE" | md5sum | cut -d' ' -f1) || return 1
  sed -i "s/^\(LIBQV_DAEMON_VERSION = \).*/\1$version/" "$dir/buildroot/libqv-daemon/libqv-daemon.mk"
  sed -i -e "s/^sha256  [0-9a-f]*  qv_daemon-.*\.tar\.gz\$/sha256  $sum  $name.tar.gz/" \
    -e "s/^sha256  [0-9a-f]*  LICENSE\$/sha256  $license_sha  LICENSE/" \
    "$dir/buildroot/libqv-daemon/libqv-daemon.hash"
  for recipe in "$dir"/yocto/libqv-daemon_*.bb; do
    sed -i -e "s/^\(LIC_FILES_CHKSUM = \"file:\/\/LICENSE;md5=\)[0-9a-f]*\"/\1$license_md5\"/" \
      -e "s/^\(SRC_URI\[sha256sum\] = \"\)[0-9a-f]*\"/\1$sum\"/" "$recipe"
    [[ $recipe == "$dir/yocto/libqv-daemon_$version.bb" ]] || mv "$recipe" "$dir/yocto/libqv-daemon_$version.bb"
  done
  sed -i -e "s/^\(PKG_VERSION:=\).*/\1$version/" -e "s/^\(PKG_HASH:=\).*/\1$sum/" \
    "$dir/openwrt/libqv-daemon/Makefile"
}
# The embedded stage (scripts/embedded), beside the armhf cross packages:
# make for Buildroot's Unix Makefiles, pkg-config for the user's program,
# bubblewrap to hide GoogleTest, git for the source release.
embedded_packages=(make pkgconf binutils bubblewrap qemu-user git)
