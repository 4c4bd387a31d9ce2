#!/usr/bin/env bash
# Checks built Debian packages of mbrtu: the control fields, exactly the files it should hold, a
# static and stripped binary for the package's architecture (read from its ELF header), that the
# binary runs (under qemu-arm for armhf), the compressed manual page and changelog of the
# package's version, the copyright, and lintian: any error or warning it does not have an
# override for, or an override it no longer uses, is a fault. Any fault is named and fails the
# check.
# Usage: package_test.sh PACKAGE.deb...
set -euo pipefail

failures=0
fail() {
  echo "FAILED: $package: $*" >&2
  failures=$((failures + 1))
}

# A field of the ELF header of $1 as `readelf -h` names it ("Class", "Machine", ...).
elf_field() {
  LC_ALL=C readelf -h "$1" | sed -n "s/^ *$2: *//p"
}

# Checks the ELF header of $1 against Debian architecture $2.
check_elf() {
  local binary="$1" architecture="$2"
  if ! LC_ALL=C readelf -h "$binary" >/dev/null 2>&1; then
    fail "usr/bin/mbrtu is not an ELF file"
    return
  fi
  local class data machine flags
  class="$(elf_field "$binary" Class)"
  data="$(elf_field "$binary" Data)"
  machine="$(elf_field "$binary" Machine)"
  flags="$(elf_field "$binary" Flags)" # e.g. "0x5000400, Version5 EABI, hard-float ABI"
  case "$architecture" in
    armhf)
      [ "$class" = ELF32 ] || fail "ELF class $class, not 32-bit"
      [ "$machine" = ARM ] || fail "machine $machine, not ARM"
      [[ "$flags" == *"Version5 EABI"* ]] || fail "flags $flags: not EABI version 5"
      [[ "$flags" == *"hard-float ABI"* ]] || fail "flags $flags: not hard-float"
      ;;
    amd64)
      [ "$class" = ELF64 ] || fail "ELF class $class, not 64-bit"
      [ "$machine" = "Advanced Micro Devices X86-64" ] || fail "machine $machine, not x86-64"
      ;;
    *)
      fail "no ELF expectations for architecture $architecture"
      ;;
  esac
  [[ "$data" == *"little endian"* ]] || fail "ELF data encoding $data, not little-endian"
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

  version="$(dpkg-deb -f "$package" Version)"
  files="$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')"
  expected="./usr/bin/mbrtu ./usr/share/doc/mbrtu/changelog.gz ./usr/share/doc/mbrtu/copyright"
  expected+=" ./usr/share/lintian/overrides/mbrtu ./usr/share/man/man1/mbrtu.1.gz "
  [ "$files" = "$expected" ] || fail "holds $files, not $expected"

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
  page="$tree/usr/share/man/man1/mbrtu.1.gz"
  if [ -f "$page" ]; then
    zcat "$page" | head -n 1 | grep -q "^\\.TH MBRTU 1 [^ ]* \"mbrtu $version\" " ||
      fail "usr/share/man/man1/mbrtu.1.gz is no mbrtu(1) of version $version"
  else
    fail "no manual page usr/share/man/man1/mbrtu.1.gz"
  fi
  changelog="$tree/usr/share/doc/mbrtu/changelog.gz"
  if [ -f "$changelog" ]; then
    zcat "$changelog" | head -n 1 | grep -q "^mbrtu ($version) " ||
      fail "usr/share/doc/mbrtu/changelog.gz does not start with an entry for $version"
  fi
  copyright="$tree/usr/share/doc/mbrtu/copyright"
  if [ -f "$copyright" ] && ! { head -n 1 "$copyright" | grep -q '^Format: ' &&
    grep -q '^License: Expat$' "$copyright"; }; then
    fail "usr/share/doc/mbrtu/copyright is not machine-readable with the Expat licence"
  fi
  rm -rf "$tree"

  # Overridden tags are shown as "O:" lines; shown, they would count in lintian's status, so the
  # faults are read from its output and the status tells only whether it ran. lintian run as
  # root says it should not be; that line is not about the package.
  status=0
  said="$(lintian --fail-on none --display-info --show-overrides "$package" 2>&1)" || status=$?
  said="$(grep -v '^running with root privileges' <<<"$said" || true)"
  [ -z "$said" ] || echo "lintian on $package:"$'\n'"$said"
  faults="$(grep -E '^[EW]: |unused-override|mismatched-override' <<<"$said" || true)"
  if [ "$status" != 0 ] || [ -n "$faults" ]; then
    fail "lintian: ${faults:-it could not check the package (status $status)}"
  fi

  [ "$failures" != "$before" ] || echo "package ok: $package ($architecture)"
done
if [ "$failures" != 0 ]; then
  echo "package check: $failures fault(s)" >&2
  exit 1
fi
