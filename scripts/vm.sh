# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the libqv_daemon authors
# Helpers for booting Debian's 32-bit ARM (armhf, ARMv7) kernel in
# qemu-system-arm, with a root made of Debian's armhf packages. Nothing of
# armhf is installed on this machine: the kernel and the root are unpacked
# into directories under build/. Source this file from a bash script; it
# sources common.sh. The host packages are in vm_packages (common.sh).
#
# A typical run:
#   kernel=$(vm_kernel 12) || exit 1            # .../boot/vmlinuz-6.1.0-*-armmp
#   vm_root "$dir" bash coreutils busybox       # an armhf root in $dir
#   vm_init "$dir" 600 tmpfs                    # its /init, a watchdog of 600 s
#   cat >"$dir/vm/run" <<'EOF'                  # what the guest does
#   part uname uname -a
#   EOF
#   vm_cpio "$dir" "$work/root.cpio.gz"
#   vm_run "$kernel" "$work/root.cpio.gz" "$work/console.log" 900
#   vm_part_status "$work/console.log" uname    # 0, or nothing if it never ended
#   vm_part_output "$work/console.log" uname    # what it printed
#
# Results come back over the serial console: the guest's parts print marker
# lines that vm_part_output and vm_part_status find in the console's log.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The marker that starts the console lines the helpers look for.
vm_marker='@@qvd-vm@@'
# The guest's processors: QVD_VM_CPUS, else up to 4 of those this script
# may use.
# shellcheck disable=SC2034 # for the scripts that source this file
vm_cpus=${QVD_VM_CPUS:-$((jobs < 4 ? jobs : 4))}

# vm_suite: this machine's Debian release (its codename), whose armhf
# packages the kernel and the root come from.
vm_suite() {
  # shellcheck disable=SC1091 # the machine's own file
  (. /etc/os-release && echo "$VERSION_CODENAME")
}

# vm_release: this machine's Debian release (its number in
# scripts/releases), whose armhf packages the guest's root comes from.
vm_release() {
  release_of "$(vm_suite)"
}

# vm_kernel [RELEASE]: unpacks the ARMv7 kernel of the Debian release
# RELEASE (default: this machine's) into QVD_VM_KERNEL_DIR/CODENAME, by
# default build/vm-kernel/CODENAME, unless it is there already, and prints
# the path of its vmlinuz. The package is the release's kernel in
# scripts/releases (linux-image-armmp, which depends on the release's
# current linux-image-*-armmp), from the release's own suite: the kernel of
# its last point release, which an older release's security archive, no
# longer carrying armhf, cannot stand in the way of. Its modules are in DIR/lib/modules (the boot
# needs none of them). Remove the directory to get a newer kernel.
vm_kernel() {
  local release=${1:-} codename package dir kernel
  [[ -n $release ]] || release=$(vm_release) || return 1
  codename=$(release_field "$release" codename) || return 1
  package=$(release_field "$release" kernel) || return 1
  dir=${QVD_VM_KERNEL_DIR:-$root/build/vm-kernel}/$codename
  kernel=$(find "$dir/boot" -maxdepth 1 -name 'vmlinuz-*-armmp' 2>/dev/null | sort -V | tail -1)
  if [[ -z $kernel ]]; then
    rm -rf "$dir.new"
    mkdir -p "$(dirname "$dir")"
    mmdebstrap --quiet --variant=extract --architectures=armhf --include="$package" \
      "$codename" "$dir.new" "deb http://deb.debian.org/debian $codename main" >&2 ||
      { rm -rf "$dir.new"; return 1; }
    rm -rf "$dir"
    mv "$dir.new" "$dir"
    kernel=$(find "$dir/boot" -maxdepth 1 -name 'vmlinuz-*-armmp' | sort -V | tail -1)
  fi
  [[ -n $kernel ]] || { echo "no ARMv7 kernel in $dir/boot" >&2; return 1; }
  echo "$kernel"
}

# The release whose armhf packages vm_root unpacks (its number in
# scripts/releases): QVD_VM_ROOT_RELEASE, else this machine's.
vm_root_release=${QVD_VM_ROOT_RELEASE:-}

# vm_root DIR PACKAGE...: makes DIR (new or empty) an armhf root of
# vm_root_release holding the
# packages and what they depend on (a word that begins with -- is passed to
# mmdebstrap), unpacked with mmdebstrap's extract
# variant (base-passwd is added). Extraction runs no maintainer scripts, so
# what they would make is made here: /etc/passwd and /etc/group (Debian's
# defaults, root among them) and /var/run as a link to /run. Documentation,
# manual pages and translations are left out. DIR/vm is made for the
# guest's script (vm_init).
vm_root() {
  local dir=$1 packages list=(base-passwd) options=() word suite
  shift
  suite=$(vm_suite) || return 1
  if [[ -n $vm_root_release ]]; then
    suite=$(release_field "$vm_root_release" codename) || return 1
  fi
  # Words that begin with -- are options for mmdebstrap.
  for word in "$@"; do
    if [[ $word == --* ]]; then options+=("$word"); else list+=("$word"); fi
  done
  packages=$(IFS=,; echo "${list[*]}")
  mmdebstrap --quiet --variant=extract --architectures=armhf --include="$packages" "${options[@]}" \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' \
    "$suite" "$dir" || return 1
  cp "$dir/usr/share/base-passwd/passwd.master" "$dir/etc/passwd"
  cp "$dir/usr/share/base-passwd/group.master" "$dir/etc/group"
  rm -rf "$dir/var/run"
  ln -s /run "$dir/var/run"
  # The kernel opens the initramfs's /dev/console as the first process's
  # standard streams.
  [[ -e $dir/dev/console ]] || mknod -m 600 "$dir/dev/console" c 5 1
  mkdir -p "$dir/vm"
}

# vm_root_registered DIR PACKAGE...: vm_root, and every package it unpacked
# registered with the root's dpkg as installed (its status and file lists,
# from the downloaded packages, which are then removed), so that dpkg in the
# guest installs and purges a package against them as on a machine of its
# own. The extraction ran no maintainer scripts: the guest's dpkg must find
# dependencies, not their configuration. The release's Essential packages
# are always there, as on any Debian machine: maintainer scripts call them
# without a dependency (Debian 13's init-system-helpers, itself Essential,
# no longer depends on perl-base, whose perl runs its update-rc.d).
vm_root_registered() {
  local dir=$1 deb package info
  shift
  vm_root "$dir" dpkg "$@" '--include=?essential' --skip=cleanup/apt/cache || return 1
  info=$dir/var/lib/dpkg/info
  mkdir -p "$info" "$dir/var/lib/dpkg/updates"
  : >"$dir/var/lib/dpkg/available"
  : >"$dir/var/lib/dpkg/status"
  for deb in "$dir"/var/cache/apt/archives/*.deb; do
    package=$(dpkg-deb -f "$deb" Package) || return 1
    [[ $(dpkg-deb -f "$deb" Multi-Arch) == same ]] && package+=:armhf
    { dpkg-deb -f "$deb" | sed '/^Package:/a Status: install ok installed'; echo; } >>"$dir/var/lib/dpkg/status" ||
      return 1
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e 's|^$|/.|' >"$info/$package.list" ||
      return 1
  done
  find "$dir/var/cache/apt" -type f -delete
}

# vm_init DIR SECONDS [tmpfs]: writes DIR/init, the guest's first process
# (rdinit=/init, BusyBox sh: the root needs busybox). It mounts /proc, /sys,
# /dev and /run (/tmp is the root's own, which is in memory already), starts
# a watchdog that powers the guest off after SECONDS, runs DIR/vm/run (a
# POSIX sh script, run in a subshell) and powers off. With tmpfs it first
# copies the root into a tmpfs and switch_roots there: the initramfs itself is no mount point, so pivot_root (bubblewrap)
# fails on it; the copy needs memory for the root once more.
#
# The script may call, as the guest's own commands:
#   part NAME COMMAND [ARG...]  runs COMMAND, its output and its exit status
#                               and time in seconds marked for the host
#                               (vm_part_output, vm_part_status, vm_part_time);
# and finds the watchdog's seconds in $vm_watchdog.
vm_init() {
  local dir=$1 seconds=$2 copy=0
  [[ ${3:-} == tmpfs ]] && copy=1
  mkdir -p "$dir/vm"
  cat >"$dir/init" <<EOF
#!/bin/busybox sh
# The guest's first process, written by scripts/vm.sh.
marker='$vm_marker'
vm_watchdog=$seconds
copy=$copy
EOF
  cat >>"$dir/init" <<'EOF'
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
if [ "$copy" = 1 ] && [ ! -e /.vm-tmpfs ]; then
  /bin/busybox mkdir -p /newroot
  /bin/busybox mount -t tmpfs -o mode=0755 tmpfs /newroot
  for entry in /* /.[!.]*; do
    case $entry in /newroot | '/.[!.]*') ;; *) /bin/busybox cp -a "$entry" /newroot/ ;; esac
  done
  : >/newroot/.vm-tmpfs
  exec /bin/busybox switch_root /newroot /init
fi
busybox mount -t proc proc /proc
busybox mount -t sysfs sysfs /sys
busybox mount -t devtmpfs devtmpfs /dev
busybox mount -t tmpfs -o mode=0755 tmpfs /run
# No tmpfs on /tmp: the root is in memory already, and a checkout under
# /tmp puts the build tree there.
busybox mkdir -p /tmp
busybox chmod 1777 /tmp
busybox hostname armhf-vm
off() {
  busybox sync
  busybox poweroff -f
  echo o >/proc/sysrq-trigger
}
(
  busybox sleep "$vm_watchdog"
  echo "$marker watchdog $vm_watchdog"
  off
) &
# part NAME COMMAND...: see scripts/vm.sh.
part() {
  part_name=$1
  shift
  part_start=$(busybox cut -d' ' -f1 /proc/uptime)
  echo "$marker begin $part_name"
  "$@"
  part_status=$?
  part_end=$(busybox cut -d' ' -f1 /proc/uptime)
  echo "$marker end $part_name $part_status $(busybox awk -v a="$part_start" -v b="$part_end" 'BEGIN { printf "%.1f", b - a }')"
  return "$part_status"
}
echo "$marker boot $(busybox cut -d' ' -f1 /proc/uptime)"
(. /vm/run) </dev/console >/dev/console 2>&1
echo "$marker done $?"
off
EOF
  chmod 755 "$dir/init"
}

# vm_cpio DIR FILE: packs the tree DIR into FILE, a gzip'd newc cpio archive
# for -initrd, every file owned by root.
vm_cpio() {
  (cd "$1" && find . -mindepth 1 -print0 | LC_ALL=C sort -z |
    cpio --null --create --format=newc --quiet --owner=0:0) | gzip -1 >"$2"
}

# vm_run [-c CPUS] [-m MEGABYTES] [-i RDINIT] [-a APPEND] KERNEL INITRD LOG SECONDS:
# boots the virt board with a Cortex-A15, CPUS processors (default: up to 4
# of this machine's) and MEGABYTES of memory (default 2048), no network, the
# serial console written to LOG (carriage returns and all); the kernel runs
# RDINIT (default /init) from the initramfs, and APPEND is added to its
# command line. qemu is stopped after SECONDS; a panic ends it at once.
# Returns qemu's status: 0 when the guest powered off, 124 on the timeout.
# Call it in the script's own shell, not in $(...): it keeps the PID of the
# timeout that runs qemu in vm_pid, for vm_stop.
vm_run() {
  local cpus=$((jobs < 4 ? jobs : 4)) memory=2048 init=/init append='' option OPTIND=1
  while getopts c:m:i:a: option; do
    case $option in
      c) cpus=$OPTARG ;;
      m) memory=$OPTARG ;;
      i) init=$OPTARG ;;
      a) append=$OPTARG ;;
      *) return 2 ;;
    esac
  done
  shift $((OPTIND - 1))
  local kernel=$1 initrd=$2 log=$3 seconds=$4
  # In the background and waited for, so that a signal's trap runs at once
  # (and may call vm_stop) instead of after qemu.
  timeout --kill-after=10 "$seconds" qemu-system-arm -M virt -cpu cortex-a15 -smp "$cpus" -m "$memory" \
    -nographic -no-reboot -nic none -kernel "$kernel" -initrd "$initrd" \
    -append "console=ttyAMA0 rdinit=$init quiet panic=-1 $append" </dev/null >"$log" 2>&1 &
  vm_pid=$!
  local status=0
  wait "$vm_pid" || status=$?
  vm_pid=
  return "$status"
}

# vm_stop: stops the machine that vm_run is running, if any (for a trap:
# timeout passes the signal on to qemu).
vm_stop() {
  if [[ -n ${vm_pid:-} ]]; then
    kill "$vm_pid" 2>/dev/null || true
    wait "$vm_pid" 2>/dev/null || true
    vm_pid=
  fi
}

# vm_part_output LOG NAME: what the guest's part NAME printed, without the
# console's carriage returns.
vm_part_output() {
  awk -v begin="$vm_marker begin $2" -v end="$vm_marker end $2 " '
    { sub(/\r+$/, "") }
    $0 == begin { inside = 1; next }
    inside && index($0, end) == 1 { exit }
    inside { print }' "$1"
}

# vm_part_status LOG NAME: the exit status of the guest's part NAME; nothing
# if the part never ended (the guest stopped, hung or never got there).
vm_part_status() {
  awk -v end="$vm_marker end $2" '{ sub(/\r+$/, "") } $1 " " $2 " " $3 == end { print $4; exit }' "$1"
}

# vm_part_time LOG NAME: the seconds that the guest's part NAME took, by the
# guest's clock.
vm_part_time() {
  awk -v end="$vm_marker end $2" '{ sub(/\r+$/, "") } $1 " " $2 " " $3 == end { print $5; exit }' "$1"
}

# vm_watchdog_fired LOG: true if the guest's watchdog powered it off.
vm_watchdog_fired() {
  grep -q "^$vm_marker watchdog " "$1"
}
