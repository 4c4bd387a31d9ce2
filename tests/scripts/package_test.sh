#!/usr/bin/env bash
# Checks built Debian packages of mbrtu: the control fields, exactly the two files, a static and
# stripped binary for the package's architecture (read from its ELF header), the manual page, and
# that the binary runs (under qemu-arm for armhf). Any fault is named and fails the check.
# Usage: package_test.sh PACKAGE.deb...
set -euo pipefail

failures=0
fail() {
  echo "FAILED: $package: $*" >&2
  failures=$((failures + 1))
}

# The unsigned little-endian number of $3 bytes at offset $2 of file $1.
read_le() {
  local bytes value=0 shift=0
  read -r -a bytes <<<"$(od -An -v -t u1 -j "$2" -N "$3" "$1")"
  for byte in "${bytes[@]}"; do
    value=$((value + (byte << shift)))
    shift=$((shift + 8))
  done
  echo "$value"
}

# Checks the ELF header of $1 against Debian architecture $2.
check_elf() {
  local binary="$1" architecture="$2"
  if [ "$(od -An -c -N 4 "$binary" | tr -d ' ')" != '177ELF' ]; then
    fail "usr/bin/mbrtu is not an ELF file"
    return
  fi
  local class data machine
  class="$(read_le "$binary" 4 1)"    # 1: 32-bit, 2: 64-bit
  data="$(read_le "$binary" 5 1)"     # 1: little-endian
  machine="$(read_le "$binary" 18 2)" # e_machine
  case "$architecture" in
    armhf)
      # EM_ARM, 32-bit, EABI version 5 with the hard-float calling convention in e_flags.
      local flags
      flags="$(read_le "$binary" 36 4)"
      [ "$class" = 1 ] || fail "ELF class $class, not 32-bit"
      [ "$machine" = 40 ] || fail "e_machine $machine, not EM_ARM (40)"
      [ $((flags >> 24)) = 5 ] || fail "e_flags $flags: not EABI version 5"
      [ $((flags & 0x400)) != 0 ] || fail "e_flags $flags: not hard-float"
      ;;
    amd64)
      [ "$class" = 2 ] || fail "ELF class $class, not 64-bit"
      [ "$machine" = 62 ] || fail "e_machine $machine, not EM_X86_64 (62)"
      ;;
    *)
      fail "no ELF expectations for architecture $architecture"
      ;;
  esac
  [ "$data" = 1 ] || fail "ELF data encoding $data, not little-endian"
  if readelf -lW "$binary" | grep -q 'program interpreter'; then
    fail "usr/bin/mbrtu is linked dynamically"
  fi
  if readelf -SW "$binary" | grep -q '\.symtab'; then
    fail "usr/bin/mbrtu is not stripped"
  fi
}

# Runs $1 (with $2 in front when given) in an empty directory: with no config.json it must say so
# and end with status 1.
check_runs() {
  local binary="$1" emulator="${2:-}" empty status=0 said
  empty="$(mktemp -d)"
  said="$(cd "$empty" && ${emulator:+"$emulator"} "$binary" read 2>&1 >/dev/null)" || status=$?
  rm -rf "$empty"
  [ "$status" = 1 ] || fail "the binary ended with status $status, not 1, without config.json"
  [[ "$said" == *"Error: open ./config.json: no such file or directory" ]] ||
    fail "the binary said \"$said\" without config.json"
}

[ $# -gt 0 ] || {
  echo "usage: $0 PACKAGE.deb..." >&2
  exit 2
}
for package in "$@"; do
  architecture="${package##*_}"
  architecture="${architecture%.deb}"
  before=$failures

  [ "$(dpkg-deb -f "$package" Package)" = mbrtu ] || fail "Package is not mbrtu"
  [ "$(dpkg-deb -f "$package" Architecture)" = "$architecture" ] ||
    fail "Architecture $(dpkg-deb -f "$package" Architecture) in a package named for $architecture"
  for field in Version Maintainer Section Description; do
    [ -n "$(dpkg-deb -f "$package" "$field")" ] || fail "no $field"
  done

  files="$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')"
  [ "$files" = "./usr/bin/mbrtu ./usr/share/man/man1/mbrtu.1 " ] ||
    fail "holds $files, not just the binary and the manual page"

  tree="$(mktemp -d)"
  dpkg-deb -x "$package" "$tree"
  binary="$tree/usr/bin/mbrtu"
  if [ -x "$binary" ]; then
    check_elf "$binary" "$architecture"
    case "$architecture" in
      "$(dpkg --print-architecture)") check_runs "$binary" ;;
      armhf) check_runs "$binary" qemu-arm ;;
    esac
  else
    fail "no executable usr/bin/mbrtu"
  fi
  page="$tree/usr/share/man/man1/mbrtu.1"
  if [ -f "$page" ]; then
    head -n 1 "$page" | grep -q '^\.TH MBRTU 1 ' || fail "usr/share/man/man1/mbrtu.1 is no mbrtu(1)"
  else
    fail "no manual page usr/share/man/man1/mbrtu.1"
  fi
  rm -rf "$tree"

  [ "$failures" != "$before" ] || echo "package ok: $package ($architecture)"
done
if [ "$failures" != 0 ]; then
  echo "package check: $failures fault(s)" >&2
  exit 1
fi
