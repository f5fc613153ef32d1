#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the libqv_daemon authors
# The size section of bench/RESULTS.md: the shared object beside Debian's
# daemon-helper libraries, read from the ELF headers. scripts/bench runs it.
#
#   bench/size.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"
build=$1

# relocations FILE: the entries of every relocation section.
relocations() {
  readelf -rW "$1" | awk '/^Relocation section/ {n += $(NF - 1)} END {print n + 0}'
}
relative_relocations() {
  readelf -rW "$1" | grep -c '_RELATIVE' || true
}
exported_functions() {
  readelf --dyn-syms -W "$1" | awk '$4 == "FUNC" && $7 != "UND" && $5 != "LOCAL"' | wc -l
}

needed() {
  readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ' | sed 's/ /, /g'
}

# size_row NAME ORIGIN FILE: stripped the same way for all, the file size,
# text/data/bss, relocations, exports and NEEDED, read from the ELF headers.
size_row() {
  local name=$1 origin=$2 file
  file=$(mktemp)
  strip --strip-all -o "$file" "$3"
  read -r text data bss _ < <(size "$file" | tail -n 1)
  printf '| %s | %s | %s | %s | %s | %s | %s (%s relative) | %s | %s |\n' "$name" "$origin" \
    "$(stat -c %s "$file")" "$text" "$data" "$bss" "$(relocations "$file")" \
    "$(relative_relocations "$file")" "$(exported_functions "$file")" "$(needed "$file")"
  rm -f "$file"
}

# The real file behind a package's SONAME link.
package_library() {
  readlink -f "$(dpkg -L "$1" | grep -E "/$2\$" | head -n 1)"
}

size_section() {
  cat <<TEXT
## Size

File size in bytes, \`size\`'s text, data and bss, the relocation entries of
every relocation section (\`readelf -r\`), the exported functions and the
libraries each one needs (NEEDED). Each is measured here the same way, after
\`strip --strip-all\`: ours the Release build, Debian's the installed file.
They are not equivalents: libbsd carries far more than its PID-file
functions, and libdaemon more than a daemon's start and stop.

| library | from | file | text | data | bss | relocations | exported functions | NEEDED |
|---|---|---|---|---|---|---|---|---|
TEXT
  size_row libqv_daemon.so "this tree at $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "?")" "$build/libqv_daemon.so"
  local package soname file
  for package in libbsd0:libbsd.so.0 libdaemon0:libdaemon.so.0; do
    soname=${package#*:}
    package=${package%%:*}
    file=$(package_library "$package" "$soname")
    size_row "$(basename "$file")" "Debian $package $(dpkg-query -W -f='${Version}' "$package")" "$file"
  done
  echo
}

size_section
