#!/usr/bin/env bash
# The kernel stage: build/host/mbrtu on Debian's amd64 kernel under qemu-system-x86_64 (the line on
# ttyS1, a 16550A driven by the 8250 driver; the USB adapter on ttyUSB0, QEMU's FTDI chip driven by
# ftdi_sio) and build/armhf/mbrtu on Debian's armmp kernel under qemu-system-arm -M vexpress-a9 (the
# line on ttyAMA1, a PL011). Each guest boots an initramfs of busybox and the binary whose /init
# (tests/kernel/init.sh) runs the cases and powers off; the line and the monitor's port are host
# ptys, served by build/host/sim/modbus_sim and fed by tests/kernel/feed.sh. The guest reports what
# it saw on its console; this script judges it, prints a table and fails on any mismatch.
#
# The kernel packages are downloaded with apt-get download (never installed) and unpacked once per
# version into $MBRTU_KERNEL_CACHE (default /var/cache/mbrtu-kernels as root, else
# ~/.cache/mbrtu-kernels). Logs and initramfs images go to build/kernel/. A guest that has not
# powered off after MBRTU_KERNEL_LIMIT seconds (300) fails the stage.
#
#   tests/kernel/run.sh [HOST_BUILD [ARMHF_BUILD]]   (build/host and build/armhf of the repository
#   by default)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."

here=$PWD/tests/kernel
work=$PWD/build/kernel
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
  cache=${MBRTU_KERNEL_CACHE:-/var/cache/mbrtu-kernels}
else
  as_root=(sudo)
  cache=${MBRTU_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mbrtu-kernels}
fi
limit=${MBRTU_KERNEL_LIMIT:-300}
host_build=$(realpath -m "${1:-build/host}")
armhf_build=$(realpath -m "${2:-build/armhf}")
modbus_sim=$host_build/sim/modbus_sim
stream_bytes=4096

for binary in "$host_build/mbrtu" "$armhf_build/mbrtu" "$modbus_sim"; do
  if [ ! -x "$binary" ]; then
    echo "kernel stage: $binary is missing; build the host and armhf presets first" >&2
    exit 1
  fi
done

# Every process started here, by pid, to be stopped however the script ends.
declare -A sim_of=()
running=()
stop_all() {
  local pid
  for pid in "${sim_of[@]}" "${running[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Takes a process that has ended off the list.
forget() {
  local i
  for i in "${!running[@]}"; do
    [ "${running[i]}" != "$1" ] || unset 'running[i]'
  done
}

# Stops one process started here.
stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}

now() { date +%s.%N; }
seconds() { awk -v from="$1" -v to="$2" 'BEGIN { printf "%.1f", to - from }'; }

## The kernels and busybox, from the Debian archive.

candidate() {
  apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" { print $2 }'
}

# The package a meta package depends on: linux-image-amd64 -> linux-image-6.1.0-58-amd64.
depended_on() { apt-cache depends "$1" | awk '$1 == "Depends:" { print $2; exit }'; }

prepare_apt() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${as_root[@]}" dpkg --add-architecture armhf
  fi
  local package
  for package in linux-image-amd64 linux-image-armmp:armhf busybox-static:armhf; do
    if [ -z "$(candidate "$package")" ]; then
      "${as_root[@]}" apt-get update -qq
      return
    fi
  done
}

# Unpacks NAME[:ARCH] into the cache, once per version; prints the directory.
unpacked() {
  local package=$1 version dir download
  version=$(candidate "$package")
  if [ -z "$version" ]; then
    echo "kernel stage: apt knows no package $package" >&2
    return 1
  fi
  dir=$cache/${package/:/_}_${version//:/_}
  if [ ! -e "$dir/.complete" ]; then
    echo "downloading $package $version into $cache" >&2
    mkdir -p "$cache"
    download=$(mktemp -d "$cache/.download.XXXXXX")
    # apt fetches as its own user where it can.
    chmod 755 "$download"
    chown _apt "$download" 2>/dev/null || true
    (cd "$download" && apt-get download -qq "$package=$version") >&2
    rm -rf "$dir"
    dpkg-deb -x "$download"/*.deb "$dir"
    rm -rf "$download"
    touch "$dir/.complete"
  fi
  echo "$dir"
}

# A module file of the kernel unpacked at $1, plain or compressed.
module_file() {
  local found
  found=$(find "$1/lib/modules" \( -name "$2.ko" -o -name "$2.ko.xz" -o -name "$2.ko.zst" \) |
    head -n 1)
  if [ -z "$found" ]; then
    echo "kernel stage: no module $2 in $1" >&2
    return 1
  fi
  echo "$found"
}

# make_initramfs OUT BUSYBOX MBRTU CONF [MODULE_FILE...]: the guest's root, with /init, the
# binary, its settings in /etc/cases.conf and the modules, uncompressed, in /lib/modules.
make_initramfs() {
  local out=$1 root=${1%.cpio.gz}.root module
  rm -rf "$root"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,etc,lib/modules}
  cp "$2" "$root/bin/busybox"
  cp "$3" "$root/bin/mbrtu"
  install -m 755 "$here/init.sh" "$root/init"
  printf '%s\n' "$4" >"$root/etc/cases.conf"
  for module in "${@:5}"; do
    # busybox insmod takes no compressed module.
    case $module in
      *.ko) cp "$module" "$root/lib/modules/" ;;
      *.ko.xz) xz -dc "$module" >"$root/lib/modules/$(basename "$module" .xz)" ;;
      *.ko.zst) zstd -qdc "$module" >"$root/lib/modules/$(basename "$module" .zst)" ;;
    esac
  done
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$out"
}

## The boots.

declare -A result=() pty_of=() kernel_of=() boot_time=() run_time=() total_time=()
problems_of_boot=()
stream=$work/stream.bin

# Waits until FILE holds PATTERN, for at most 10 s while the process PID runs.
wait_for() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 100); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

stop_sim() {
  local pid=${sim_of[$1]-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset 'sim_of[$1]'
}

# start_sim DEV LOG BAUD PARITY BITS STOP: the simulated device (unit 1) on DEV's line, its frames
# logged to LOG.
start_sim() {
  local dev=$1 log=$2
  stop_sim "$dev"
  "$modbus_sim" --device "${pty_of[$dev]}" --baud "$3" --parity "$4" --data-bits "$5" \
    --stop-bits "$6" --unit 1 --holding 0=0x1234,1=0xBEEF --input 0=0x0102,1=0x8080,2=0xFFFF \
    --coils 0=1,3=1,9=1 --log "$log" >"$log.out" 2>&1 &
  sim_of[$dev]=$!
  if ! wait_for "$log.out" "^ready$" "$!"; then
    problems_of_boot+=("the simulated device for $dev did not start: $(cat "$log.out")")
  fi
}

# boot NAME "LABEL=DEV ..." QEMU ARGUMENTS...: runs the guest, paused until every pty labelled
# LABEL is held open and set raw, and serves its requests until it powers off.
boot() {
  local name=$1 labels=$2 console=$work/$1.console fifo=$work/$1.in input qemu_pid tail_pid
  local holders=() pair pty msg target case key value rest status=0 started cont_at feed
  shift 2
  rm -f "$fifo" "$console" "$work/$name.hmp"
  mkfifo "$fifo"
  # Held open both ways, so the console's input never ends.
  exec {input}<>"$fifo"
  # The console comes first: it is the guest's first serial port.
  timeout "$limit" "$1" -S -nodefaults -display none -no-reboot -m 256 \
    -monitor "unix:$work/$name.hmp,server=on,wait=off" \
    -chardev stdio,id=console,signal=off -serial chardev:console "${@:2}" \
    <&"$input" >"$console" 2>"$work/$name.qemu.err" &
  qemu_pid=$!
  running+=("$qemu_pid")

  # QEMU names the ptys it made on its standard output, before the guest starts.
  for pair in $labels; do
    if ! wait_for "$console" "(label ${pair%%=*})" "$qemu_pid"; then
      cat "$console" "$work/$name.qemu.err" >&2
      echo "kernel stage: QEMU made no pty ${pair%%=*}" >&2
      return 1
    fi
    pty=$(sed -n -e "s/^char device redirected to \(.*\) (label ${pair%%=*})$/\1/p" "$console")
    pty_of[${pair#*=}]=$pty
    # Someone must hold the pty open from the start: QEMU drops what the guest writes to a pty
    # nobody holds and unplugs the USB adapter. A child holds it, so it never becomes this
    # script's controlling terminal.
    sleep infinity <>"$pty" &
    holders+=("$!")
    running+=("$!")
    # Raw and without echo: a byte of the guest's is never sent back to it.
    stty -F "$pty" raw -echo
  done
  for _ in $(seq 100); do
    [ ! -S "$work/$name.hmp" ] || break
    sleep 0.1
  done
  printf 'cont\n' | socat -t 1 - "UNIX-CONNECT:$work/$name.hmp" >/dev/null
  cont_at=$(now)

  exec {feed}< <(tail -n +1 -f --pid="$qemu_pid" "$console")
  tail_pid=$!
  running+=("$tail_pid")
  while IFS= read -r -u "$feed" msg; do
    msg=${msg%$'\r'}
    case $msg in
      *"@KT "*) msg=${msg#*"@KT "} ;;
      *) continue ;;
    esac
    case $msg in
      "start "*)
        started=$(now)
        boot_time[$name]=$(seconds "$cont_at" "$started")
        rest=${msg#*kernel=}
        kernel_of[$name]=${rest%% *}
        echo "  $name: booted in ${boot_time[$name]} s: $msg"
        ;;
      "sim "*)
        read -r _ target key case rest <<<"$msg"
        # shellcheck disable=SC2086 # BAUD PARITY BITS STOP
        start_sim "$key" "$work/$target-$case.sim" $rest
        printf 'go\n' >&"$input"
        ;;
      "feed "*)
        read -r _ target key case <<<"$msg"
        stop_sim "$key"
        bash "$here/feed.sh" "${pty_of[$key]}" "$stream"
        printf 'go\n' >&"$input"
        ;;
      "result "*)
        rest=${msg#result }
        target=${rest%% *}
        rest=${rest#* }
        case=${rest%% *}
        rest=${rest#* }
        key=${rest%%=*}
        value=${rest#*=}
        result["$target $case $key"]=$value
        ;;
      "end"*)
        [ -z "${started-}" ] || run_time[$name]=$(seconds "$started" "$(now)")
        ;;
      *) echo "  $name: $msg" ;;
    esac
  done
  exec {feed}<&-
  wait "$qemu_pid" || status=$?
  forget "$qemu_pid"
  total_time[$name]=$(seconds "$cont_at" "$(now)")
  for pair in "${!sim_of[@]}"; do stop_sim "$pair"; done
  for pair in "$tail_pid" "${holders[@]}"; do stop_pid "$pair"; done
  exec {input}>&-
  if [ "$status" -eq 124 ]; then
    problems_of_boot+=("$name: the guest had not powered off after $limit s")
  elif [ "$status" -ne 0 ]; then
    problems_of_boot+=("$name: QEMU ended with status $status: $(tail -n 3 "$work/$name.qemu.err")")
  elif [ -z "${run_time[$name]-}" ]; then
    problems_of_boot+=("$name: the guest powered off before its cases were over")
  fi
  if [ "$status" -ne 0 ] || [ -z "${run_time[$name]-}" ]; then
    echo "  $name: the console's last lines:"
    tail -n 20 "$console" | sed -e 's/^/    /'
  fi
}

## Judging.

# The request or answer HEX followed by its CRC-16, low byte first.
with_crc() {
  local hex=$1 crc=0xFFFF i bit
  for ((i = 0; i < ${#hex}; i += 2)); do
    crc=$((crc ^ 16#${hex:i:2}))
    for ((bit = 0; bit < 8; bit++)); do
      if ((crc & 1)); then crc=$(((crc >> 1) ^ 0xA001)); else crc=$((crc >> 1)); fi
    done
  done
  printf '%s%02x%02x' "$hex" $((crc & 0xFF)) $((crc >> 8))
}

# Each judge looks at target $t, case $c, device $dev, and adds what is wrong to `problems`.
got() { printf '%s' "${result["$t $c $1"]-(none)}"; }

want() {
  [ "$(got "$1")" = "$2" ] || problems+=("$1 is \"$(got "$1")\", want \"$2\"")
}

# KEY WORD...: each WORD stands in the value, words parted by spaces and semicolons.
want_words() {
  local flat word
  flat=" $(got "$1" | tr -s ' ;' '  ') "
  for word in "${@:2}"; do
    [[ $flat == *" $word "* ]] || problems+=("$1 lacks \"$word\": $(got "$1")")
  done
}

want_restored() {
  [ "$(got before)" != "(none)" ] && [ "$(got before)" = "$(got after)" ] ||
    problems+=("settings before \"$(got before)\", after \"$(got after)\"")
}

# The simulated device's log of the case, its lines joined by "|".
want_sim_log() {
  local log=$work/$t-$c.sim logged=""
  [ -e "$log" ] || problems+=("no simulated device ran")
  [ ! -e "$log" ] || logged=$(paste -s -d '|' "$log")
  [ "$logged" = "$1" ] || problems+=("the device logged \"$logged\", want \"$1\"")
}

judge_send() { # BAUD BITS STOP PARITY REQUEST ANSWER
  local frame answer
  frame=$(with_crc "$5")
  answer=$(with_crc "$6")
  want status 0
  want out "{ /dev/$dev $1 $2 $3 $4}|发送命令hex: $frame"
  want err "Rx: $answer"
  want_restored
  want_sim_log "rx $frame|tx $answer"
}

judge_refused() { # BAUD BITS MESSAGE
  want status 1
  want out "{ /dev/$dev $1 $2 1 N}"
  want err "serial: could not set setting: $3"
  want_restored
  want_sim_log ""
}

# Every one of these the guest sets otherwise before the case, but -ignbrk -parmrk -igncr.
raw_words=(-ignbrk -brkint -parmrk -istrip -inlcr -igncr -icrnl -ixon -ixoff -opost -isig -icanon
  -iexten -echo "min = 0" "time = 0")

judge() {
  case $c in
    driver)
      want_words info "${uart[$t]}"
      want_words monitor "${uart[$t]}"
      ;;
    send-8N1) judge_send 9600 8 1 N 010300000002 0103041234beef ;;
    send-7E2) judge_send 19200 7 2 E 010400000003 01040601028080ffff ;;
    send-8O1) judge_send 115200 8 1 O 01010000000a 0101020902 ;;
    exception) judge_send 9600 8 1 N 010300640001 018302 ;;
    no-answer)
      want status 0
      want out "{ /dev/$dev 9600 8 1 N}|发送命令hex: $(with_crc 110300000001)"
      want err "serial: timeout|Rx: "
      [[ $(got ms) =~ ^[0-9]+$ ]] && (($(got ms) >= 5000)) ||
        problems+=("gave up after $(got ms) ms, before 5 s")
      want_restored
      want_sim_log ""
      ;;
    refused-speed)
      judge_refused "${refused_speed[$t]}" 8 \
        "the device runs at 9600 bit/s, not ${refused_speed[$t]}"
      ;;
    refused-bits)
      judge_refused 9600 "${refused_bits[$t]}" \
        "the device runs 7 data bits, not ${refused_bits[$t]}"
      ;;
    only-address)
      want out "{ /dev/$dev 0 0 0 }"
      want_words held "speed 19200" cs8 -cstopb parenb -parodd inpck cread clocal -crtscts -hupcl \
        "${raw_words[@]}"
      want_sim_log ""
      ;;
    held)
      want out "{ /dev/$dev 38400 7 2 O}"
      want_words held "speed 38400" cs7 cstopb parenb parodd inpck cread clocal -crtscts -hupcl \
        "${raw_words[@]}"
      want_sim_log ""
      ;;
    monitor)
      want out "{ /dev/${monitor_dev[$t]} 115200 8 1 N}"
      want bytes "$stream_bytes"
      want sha256 "$stream_sha256"
      want others 0
      ;;
  esac
}

## The stage.

mkdir -p "$work"
rm -f "$work"/*.sim "$work"/*.sim.out "$work"/*.console "$work"/*.qemu.err
perl -e 'my $x = 2026; for (1 .. $ARGV[0]) { $x = ($x * 1103515245 + 12345) % 2147483648;
  print chr(($x >> 16) & 255) }' "$stream_bytes" >"$stream"
stream_sha256=$(od -A n -v -t x1 "$stream" | tr -d ' \n' | sha256sum | cut -d' ' -f1)

prepare_apt
amd64=$(unpacked "$(depended_on linux-image-amd64)")
armmp=$(unpacked "$(depended_on linux-image-armmp:armhf)")
busybox_armhf=$(unpacked busybox-static:armhf)/bin/busybox

usb_modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)
module_files=()
for module in "${usb_modules[@]}"; do module_files+=("$(module_file "$amd64" "$module")"); done

make_initramfs "$work/x86.cpio.gz" /bin/busybox "$host_build/mbrtu" \
  "TARGETS='x86:ttyS1:ttyS2:921600: usb:ttyUSB0:ttyUSB0:4000000:6'
MODULES='${usb_modules[*]}'
WAIT_FOR=ttyUSB0
STREAM_BYTES=$stream_bytes" "${module_files[@]}"
make_initramfs "$work/arm.cpio.gz" "$busybox_armhf" "$armhf_build/mbrtu" \
  "TARGETS='arm:ttyAMA1:ttyAMA2:4000000:'
MODULES=''
WAIT_FOR=''
STREAM_BYTES=$stream_bytes"

echo "kernel stage: booting Debian's amd64 kernel (qemu-system-x86_64, TCG)"
boot x86 "line=ttyS1 monitor=ttyS2 usb=ttyUSB0" \
  qemu-system-x86_64 -kernel "$(echo "$amd64"/boot/vmlinuz-*)" -initrd "$work/x86.cpio.gz" \
  -append "console=ttyS0 quiet panic=-1" \
  -chardev pty,id=line -serial chardev:line \
  -chardev pty,id=monitor -device pci-serial,chardev=monitor \
  -device qemu-xhci -chardev pty,id=usb -device usb-serial,chardev=usb
echo "kernel stage: booting Debian's armmp kernel (qemu-system-arm -M vexpress-a9)"
boot arm "line=ttyAMA1 monitor=ttyAMA2" \
  qemu-system-arm -M vexpress-a9 -audiodev none,id=silent \
  -kernel "$(echo "$armmp"/boot/vmlinuz-*)" -initrd "$work/arm.cpio.gz" \
  -dtb "$(echo "$armmp"/usr/lib/linux-image-*/vexpress-v2p-ca9.dtb)" \
  -append "console=ttyAMA0 quiet panic=-1" \
  -chardev pty,id=line -serial chardev:line -chardev pty,id=monitor -serial chardev:monitor

targets=(x86 arm usb)
declare -A heading=([x86]="x86-64 ttyS1" [arm]="armhf ttyAMA1" [usb]="x86-64 ttyUSB0")
declare -A line_dev=([x86]=ttyS1 [arm]=ttyAMA1 [usb]=ttyUSB0)
declare -A monitor_dev=([x86]=ttyS2 [arm]=ttyAMA2 [usb]=ttyUSB0)
declare -A uart=([x86]="uart:16550A" [arm]="uart:PL011" [usb]="module:ftdi_sio")
declare -A refused_speed=([x86]=921600 [arm]=4000000 [usb]=4000000)
declare -A refused_bits=([usb]=6)
cases=(driver send-8N1 send-7E2 send-8O1 exception no-answer refused-speed refused-bits
  only-address held monitor)

failures=()
echo
printf '%-14s' case
for t in "${targets[@]}"; do printf ' %-16s' "${heading[$t]}"; done
echo
for c in "${cases[@]}"; do
  printf '%-14s' "$c"
  for t in "${targets[@]}"; do
    dev=${line_dev[$t]}
    if [ "$c" = refused-bits ] && [ -z "${refused_bits[$t]-}" ]; then
      printf ' %-16s' "-"
      continue
    fi
    problems=()
    judge
    if ((${#problems[@]})); then
      printf ' %-16s' FAIL
      for problem in "${problems[@]}"; do failures+=("$c on ${heading[$t]}: $problem"); done
    else
      printf ' %-16s' pass
    fi
  done
  echo
done
echo
printf '%-6s %-18s %9s %9s %11s\n' guest kernel "boot (s)" "cases (s)" "in all (s)"
for name in x86 arm; do
  printf '%-6s %-18s %9s %9s %11s\n' "$name" "${kernel_of[$name]-?}" "${boot_time[$name]-?}" \
    "${run_time[$name]-?}" "${total_time[$name]-?}"
done
echo
for t in "${targets[@]}"; do
  c=monitor
  echo "${heading[$t]}: no answer after $(c=no-answer got ms) ms; monitor: $(got bytes) bytes" \
    "in $(got batches) batches"
done

failures+=("${problems_of_boot[@]}")
if ((${#failures[@]})); then
  echo
  printf 'kernel stage: %s\n' "${failures[@]}" >&2
  echo "kernel stage: logs in $work" >&2
  exit 1
fi
echo "kernel stage: every case passed"
