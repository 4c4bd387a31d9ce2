#!/usr/bin/env bash
# Checks built Debian packages of mbrtu: the control fields, exactly the files it should hold,
# owned by root with Debian's modes, one time stamp on every archive member and entry (the
# SOURCE_DATE_EPOCH given, when one is), a static and stripped binary for the package's
# architecture (read from its ELF header: ARMv5TE for armel and armhf, which hold the same
# binary; MIPS32r2 o32 for mipsel) within its size limit, that the binary runs (under qemu-arm on
# the oldest CPU it must run on, the ARM926, for armel and armhf; under qemu-aarch64 for arm64;
# under qemu-mipsel for mipsel) and names the package's version in its usage line, the compressed
# manual page and changelog of the package's version, the copyright, the systemd unit
# (systemd-analyze verify), and lintian: any error or warning it does not have an override for, or
# an override it no longer uses, is a fault. A static file without a package (the big-endian MIPS
# build's), given as ARCHITECTURE=FILE, gets the binary's checks alone: its ELF header, its size
# limit, and that it runs and names its build's version. Any fault is named and fails the check.
# Usage: [SOURCE_DATE_EPOCH=SECONDS] package_test.sh [PACKAGE.deb | ARCHITECTURE=FILE]...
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
  local binary="$1" architecture="$2" endian="little endian"
  if ! LC_ALL=C readelf -h "$binary" >/dev/null 2>&1; then
    fail "the binary is not an ELF file"
    return
  fi
  local class data machine flags
  class="$(elf_field "$binary" Class)"
  data="$(elf_field "$binary" Data)"
  machine="$(elf_field "$binary" Machine)"
  flags="$(elf_field "$binary" Flags)" # e.g. "0x5000200, Version5 EABI, soft-float ABI"
  case "$architecture" in
    armel | armhf)
      # One binary for every 32-bit ARM board: the ARMv5TE instruction set, no floating-point
      # unit assumed (an ARMv6 board may run an armhf system).
      [ "$class" = ELF32 ] || fail "ELF class $class, not 32-bit"
      [ "$machine" = ARM ] || fail "machine $machine, not ARM"
      [[ "$flags" == *"Version5 EABI"* ]] || fail "flags $flags: not EABI version 5"
      [[ "$flags" == *"soft-float ABI"* ]] || fail "flags $flags: not soft-float"
      local cpu
      cpu="$(LC_ALL=C readelf -A "$binary" | sed -n 's/^ *Tag_CPU_arch: *//p')"
      [ "$cpu" = v5TE ] || fail "built for CPU architecture ${cpu:-(none)}, not v5TE"
      ;;
    arm64)
      [ "$class" = ELF64 ] || fail "ELF class $class, not 64-bit"
      [ "$machine" = AArch64 ] || fail "machine $machine, not AArch64"
      ;;
    amd64)
      [ "$class" = ELF64 ] || fail "ELF class $class, not 64-bit"
      [ "$machine" = "Advanced Micro Devices X86-64" ] || fail "machine $machine, not x86-64"
      ;;
    mipsel | mips)
      # Every MIPS32r2 core of the routers (24K, 34K, 74K, 1004K), the o32 ABI.
      [ "$architecture" = mipsel ] || endian="big endian"
      [ "$class" = ELF32 ] || fail "ELF class $class, not 32-bit"
      [ "$machine" = "MIPS R3000" ] || fail "machine $machine, not MIPS"
      [[ "$flags" == *", o32, mips32r2" ]] || fail "flags $flags: not o32 MIPS32r2"
      ;;
    *)
      fail "no ELF expectations for architecture $architecture"
      ;;
  esac
  [[ "$data" == *"$endian"* ]] || fail "ELF data encoding $data, not $endian"
  # Whole outputs first: grep -q ends at its first match, and under pipefail the writer it leaves
  # behind, killed by SIGPIPE, would turn a match into a failed condition.
  local segments sections
  segments="$(readelf -lW "$binary")"
  sections="$(readelf -SW "$binary")"
  if grep -q 'program interpreter' <<<"$segments"; then
    fail "the binary is linked dynamically"
  fi
  if grep -q '\.symtab' <<<"$sections"; then
    fail "the binary is not stripped"
  fi
}

# The most bytes the stripped binary of Debian architecture $1 may take, from the file of limits
# beside this script; nothing for an architecture without a limit.
size_limits="$(cd "$(dirname "$0")" && pwd)/binary_size_limits.txt"
size_limit() {
  awk -v architecture="$1" '$1 !~ /^#/ && index("," $2 ",", "," architecture ",") { print $3 }' \
    "$size_limits"
}

# Every time stamp in package $1: of the ar members and of each entry of the control and data
# tarballs, as "YYYY-MM-DD hh:mm:ss" in UTC, one line each.
time_stamps() {
  local package="$1" unpacked offset=8 header time size member
  # After the 8-byte magic, each member is a header of 60 bytes (the name in 16, the time in 12,
  # owner 6, group 6, mode 8, size 10, "`\n"), then its data, padded to an even length.
  while header="$(dd if="$package" bs=1 skip="$offset" count=58 status=none)" &&
    [ ${#header} = 58 ]; do
    time="${header:16:12}"
    size="${header:48:10}"
    TZ=UTC0 date -d "@${time// /}" '+%F %T'
    offset=$((offset + 60 + ${size// /} + ${size// /} % 2))
  done
  unpacked="$(mktemp -d)"
  (cd "$unpacked" && ar x "$package")
  for member in "$unpacked"/control.tar.* "$unpacked"/data.tar.*; do
    TZ=UTC0 tar -tv --full-time -f "$member" | awk '{print $4, $5}'
  done
  rm -rf "$unpacked"
}

# The package's systemd unit, in the tree $1 where the package is unpacked, checked with
# systemd-analyze verify as an instance (mbrtu-read@bus1): the tree is the root, so that the
# binary its ExecStart names is the package's, with this machine's units beside it for the
# targets a service depends on. Every word it says (it ends with 0 on unknown keys and values it
# cannot parse, saying only "ignoring") is a fault.
check_unit() {
  local tree="$1" status=0 said
  mkdir -p "$tree/lib/systemd/system"
  cp -r /lib/systemd/system/. "$tree/lib/systemd/system/"
  said="$(systemd-analyze verify --man=no --root="$tree" mbrtu-read@bus1.service 2>&1)" || status=$?
  if [ "$status" != 0 ] || [ -n "$said" ]; then
    fail "systemd-analyze verify on usr/lib/systemd/system/mbrtu-read@.service (status" \
      "$status): $said"
  fi
}

# Runs $1 (with the command $2 in front when given) in an empty directory: with no config.json it
# must say so and end with status 1. Then, with a config.json and no command, its usage line must
# name the package's version $3 and a commit.
check_runs() {
  local binary="$1" emulator=() empty status=0 said
  read -ra emulator <<<"${2:-}"
  empty="$(mktemp -d)"
  said="$(cd "$empty" && "${emulator[@]}" "$binary" read 2>&1 >/dev/null)" || status=$?
  [ "$status" = 1 ] || fail "the binary ended with status $status, not 1, without config.json"
  [[ "$said" == *"Error: open ./config.json: no such file or directory" ]] ||
    fail "the binary said \"$said\" without config.json"
  echo '{}' >"$empty/config.json"
  said="$(cd "$empty" && "${emulator[@]}" "$binary" 2>&1 >/dev/null)" || true
  rm -rf "$empty"
  [[ "$said" =~ \(settings\ come\ from\ ./config.json\)\;\ mbrtu\ ${3//./\\.},\ (commit\ [0-9a-f]{12}|unknown\ commit) ]] ||
    fail "the usage line \"$said\" does not name version $3 and a commit"
}

# The checks of the static, stripped binary $1 for Debian architecture $2, of version $3: its ELF
# header, its size limit, and that it runs and names the version.
check_binary() {
  local binary="$1" architecture="$2" version="$3" limit size
  check_elf "$binary" "$architecture"
  limit="$(size_limit "$architecture")"
  size="$(stat -c %s "$binary")"
  echo "mbrtu of $architecture: $size bytes${limit:+ (at most $limit)}"
  [ -z "$limit" ] || [ "$size" -le "$limit" ] || fail "the binary is $size bytes, over $limit"
  # The MIPS cores named have a floating-point unit: qemu-user has no kernel to emulate one.
  case "$architecture" in
    "$(dpkg --print-architecture)") check_runs "$binary" "" "$version" ;;
    armel | armhf) check_runs "$binary" "qemu-arm -cpu arm926" "$version" ;;
    arm64) check_runs "$binary" qemu-aarch64 "$version" ;;
    mipsel) check_runs "$binary" "qemu-mipsel -cpu 24Kf" "$version" ;;
    mips) check_runs "$binary" "qemu-mips -cpu 74Kf" "$version" ;;
  esac
}

[ $# -gt 0 ] || {
  echo "usage: $0 [PACKAGE.deb | ARCHITECTURE=FILE]..." >&2
  exit 2
}
for package in "$@"; do
  if [[ "$package" == *=* ]]; then
    # A static file alone, of its build's version (its CMake cache's).
    architecture="${package%%=*}"
    package="$(realpath "${package#*=}")"
    before=$failures
    version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$(dirname "$package")/CMakeCache.txt")"
    check_binary "$package" "$architecture" "$version"
    [ "$failures" != "$before" ] || echo "static file ok: $package ($architecture)"
    continue
  fi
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
  expected="./usr/bin/mbrtu ./usr/lib/systemd/system/mbrtu-read@.service"
  expected+=" ./usr/share/doc/mbrtu/changelog.gz ./usr/share/doc/mbrtu/copyright"
  expected+=" ./usr/share/lintian/overrides/mbrtu ./usr/share/man/man1/mbrtu.1.gz "
  [ "$files" = "$expected" ] || fail "holds $files, not $expected"
  # Directories drwxr-xr-x, the binary -rwxr-xr-x, the rest -rw-r--r--, everything root's.
  odd="$(dpkg-deb -c "$package" | awk '
    $2 != "root/root" ||
    ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
    ($NF == "./usr/bin/mbrtu" && $1 != "-rwxr-xr-x") ||
    ($1 ~ /^-/ && $NF != "./usr/bin/mbrtu" && $1 != "-rw-r--r--") {print $1, $2, $NF}')"
  [ -z "$odd" ] || fail "entries with other owners or modes: $(tr '\n' ' ' <<<"$odd")"

  stamps="$(time_stamps "$(realpath "$package")" | sort -u)"
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    wanted="$(TZ=UTC0 date -d "@$SOURCE_DATE_EPOCH" '+%F %T')"
    [ "$stamps" = "$wanted" ] ||
      fail "time stamps $(tr '\n' ' ' <<<"$stamps")are not all SOURCE_DATE_EPOCH's, $wanted"
  else
    [ "$(wc -l <<<"$stamps")" = 1 ] || fail "more than one time stamp: $(tr '\n' ' ' <<<"$stamps")"
  fi

  tree="$(mktemp -d)"
  dpkg-deb -x "$package" "$tree"
  binary="$tree/usr/bin/mbrtu"
  if [ -x "$binary" ]; then
    check_binary "$binary" "$architecture" "$version"
  else
    fail "no executable usr/bin/mbrtu"
  fi
  page="$tree/usr/share/man/man1/mbrtu.1.gz"
  if [ -f "$page" ]; then
    # sed reads to the end: head would leave zcat to die of SIGPIPE on a long page (pipefail).
    zcat "$page" | sed -n 1p | grep -q "^\\.TH MBRTU 1 [^ ]* \"mbrtu $version\" " ||
      fail "usr/share/man/man1/mbrtu.1.gz is no mbrtu(1) of version $version"
  else
    fail "no manual page usr/share/man/man1/mbrtu.1.gz"
  fi
  if [ -f "$tree/usr/lib/systemd/system/mbrtu-read@.service" ]; then
    check_unit "$tree"
  fi
  changelog="$tree/usr/share/doc/mbrtu/changelog.gz"
  if [ -f "$changelog" ]; then
    zcat "$changelog" | sed -n 1p | grep -q "^mbrtu ($version) " ||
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
