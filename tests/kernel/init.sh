#!/bin/busybox sh
# shellcheck shell=dash
# The guest's /init for tests/kernel/run.sh: a busybox system in an initramfs that runs mbrtu's
# cases on real serial drivers and powers off. /etc/cases.conf, written by the host, names them:
#   TARGETS       "NAME:LINE:MONITOR:SPEED:BITS ...": the device serving the line, the one fed for
#                 the monitor, a speed its driver cannot run, and a character size it refuses
#                 (empty when it takes them all)
#   MODULES       kernel modules in /lib/modules to load first, in order
#   WAIT_FOR      a device to wait for after loading them
#   STREAM_BYTES  how many bytes the host feeds the monitor
#
# Talk with the host on the console, one line each, all starting with "@KT ":
#   @KT start ...                          the cases begin
#   @KT sim NAME DEV CASE BAUD PARITY BITS STOP   wants a device with this framing on DEV's line;
#                                          waits for the host's "go" on the console
#   @KT feed NAME DEV CASE                 wants the known byte stream written into DEV; waits
#   @KT result NAME CASE KEY=VALUE         an observation, judged by the host
#   @KT end                                the cases are over

/bin/busybox --install -s
mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sys /sys
# Kernel messages in the middle of a result line would garble it.
echo 1 >/proc/sys/kernel/printk
# The host's answers are not to come back as lines of their own.
stty -echo

# shellcheck source=/dev/null
. /etc/cases.conf

work=/tmp/case
mkdir -p "$work"

say() { echo "@KT $*"; }

result() { echo "@KT result $1 $2 $3=$4"; }

# Says what is wanted and waits for the host to have done it.
ask() {
  say "$@"
  read -r _
}

now_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }

# A file's lines without the log stamp, joined by "|".
joined() {
  sed -e 's#^[0-9]\{4\}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] ##' "$1" |
    tr '\n' '|' | sed -e 's/|$//'
}

# DEV SPEED [FRAMING...]: the settings the device holds before a case, all of them unlike those
# the tool sets, so that replacing each, and putting them back, shows. Nothing comes in on the
# line between cases, so the echo and the line editing given here never act.
former() {
  dev=$1 speed=$2
  shift 2
  [ $# -gt 0 ] || set -- cs7 parenb parodd cstopb
  stty -F "/dev/$dev" "$speed" "$@" -cread -clocal crtscts hupcl -inpck brkint istrip inlcr icrnl \
    ixon ixoff opost isig icanon iexten echo min 3 time 7
}

write_config() {
  printf '{"GateWay": "", "Address": "/dev/%s", "BaudRate": %s, ' "$1" "$2" >"$work/config.json"
  printf '"DataBits": %s, "StopBits": %s, "Parity": "%s"}\n' "$3" "$4" "$5" >>"$work/config.json"
}

# Runs mbrtu in $work; sets status and ms (the time it took).
run_tool() {
  started=$(now_ms)
  (cd "$work" && /bin/mbrtu "$@" >"$work/out" 2>"$work/err")
  status=$?
  ms=$(($(now_ms) - started))
}

report_run() {
  result "$1" "$2" status "$status"
  result "$1" "$2" out "$(joined "$work/out")"
  result "$1" "$2" err "$(joined "$work/err")"
  result "$1" "$2" ms "$ms"
}

# NAME DEV CASE BAUD BITS STOP PARITY REQUEST FORMER_SPEED: one send against the host's device,
# with the device's settings before and after.
case_send() {
  ask sim "$1" "$2" "$3" "$4" "$7" "$5" "$6"
  former "$2" "$9"
  write_config "$2" "$4" "$5" "$6" "$7"
  before=$(stty -g -F "/dev/$2")
  run_tool send "$8"
  report_run "$1" "$3"
  result "$1" "$3" before "$before"
  result "$1" "$3" after "$(stty -g -F "/dev/$2")"
}

# Starts `mbrtu read` in $work and waits until it has set the device up; sets reader.
start_reader() {
  before=$(stty -g -F "/dev/$1")
  (cd "$work" && exec /bin/mbrtu read >"$work/out" 2>"$work/err") &
  reader=$!
  tries=0
  while [ "$(stty -g -F "/dev/$1")" = "$before" ] && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
}

# A command started in the background of a script ignores SIGINT, so it is stopped with SIGTERM.
stop_reader() {
  kill -TERM "$reader"
  wait "$reader"
}

# NAME DEV CASE: the settings the driver holds while `read` runs with $work/config.json.
case_held() {
  start_reader "$2"
  # busybox stty complains of requests a serial port does not know; what it shows is whole.
  held=$(stty -a -F "/dev/$2" 2>/dev/null | tr '\n' ' ')
  stop_reader
  result "$1" "$3" out "$(joined "$work/out")"
  result "$1" "$3" held "$held"
}

# The bytes `read` has logged in $work/err, as one hex text.
logged_hex() { sed -n -e 's/^.* Rx: //p' "$work/err" | tr -d '\n'; }

# NAME DEV CASE: `read` on DEV while the host writes the known stream into it.
case_monitor() {
  former "$2" 2400
  write_config "$2" 115200 8 1 N
  start_reader "$2"
  ask feed "$1" "$2" "$3"
  tries=0
  while [ "$(logged_hex | wc -c)" -lt $((STREAM_BYTES * 2)) ] && [ $tries -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  stop_reader
  hex=$(logged_hex)
  result "$1" "$3" out "$(joined "$work/out")"
  result "$1" "$3" bytes $((${#hex} / 2))
  result "$1" "$3" sha256 "$(printf %s "$hex" | sha256sum | cut -d' ' -f1)"
  result "$1" "$3" head "$(printf %.32s "$hex")"
  result "$1" "$3" batches "$(grep -c ' Rx: [0-9a-f]' "$work/err")"
  result "$1" "$3" others "$(grep -c -v -e ' Rx: [0-9a-f]*$' -e ' serial: timeout$' "$work/err")"
}

# The kernel's own line about the port: its UART or its USB driver.
driver_line() {
  case $1 in
    ttyUSB*) table=usbserial index=${1#ttyUSB} ;;
    ttyAMA*) table=ttyAMA index=${1#ttyAMA} ;;
    *) table=serial index=${1#ttyS} ;;
  esac
  sed -n -e "s/^$index: //p" "/proc/tty/driver/$table"
}

run_target() {
  name=$1 line=$2 monitor=$3 refused_speed=$4 refused_bits=$5
  result "$name" driver info "$(driver_line "$line")"
  result "$name" driver monitor "$(driver_line "$monitor")"

  case_send "$name" "$line" send-8N1 9600 8 1 N 010300000002 2400
  case_send "$name" "$line" send-7E2 19200 7 2 E 010400000003 2400
  case_send "$name" "$line" send-8O1 115200 8 1 O 01010000000a 2400
  case_send "$name" "$line" exception 9600 8 1 N 010300640001 2400
  case_send "$name" "$line" no-answer 9600 8 1 N 110300000001 2400

  # A speed is refused by falling back to the one the device had: 9600 bit/s here.
  case_send "$name" "$line" refused-speed "$refused_speed" 8 1 N 010300000002 9600
  # A character size is refused by keeping the one the device had: 7 data bits here.
  if [ -n "$refused_bits" ]; then
    case_send "$name" "$line" refused-bits 9600 "$refused_bits" 1 N 010300000002 9600
  fi

  ask sim "$name" "$line" only-address 19200 E 8 1
  former "$line" 2400 cs7 cstopb -parenb parodd
  printf '{"Address": "/dev/%s"}\n' "$line" >"$work/config.json"
  case_held "$name" "$line" only-address

  ask sim "$name" "$line" held 38400 O 7 2
  former "$line" 2400 cs8 -cstopb -parenb -parodd
  write_config "$line" 38400 7 2 O
  case_held "$name" "$line" held

  case_monitor "$name" "$monitor" monitor
}

say start "kernel=$(uname -r)" "machine=$(uname -m)" "uptime=$(cut -d' ' -f1 /proc/uptime)"
for module in $MODULES; do
  insmod "/lib/modules/$module.ko" || say "insmod $module failed"
done
if [ -n "$WAIT_FOR" ]; then
  tries=0
  while [ ! -e "/dev/$WAIT_FOR" ] && [ $tries -lt 200 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
fi
for target in $TARGETS; do
  IFS=: read -r name line monitor refused_speed refused_bits <<EOF
$target
EOF
  if [ -e "/dev/$line" ]; then
    run_target "$name" "$line" "$monitor" "$refused_speed" "$refused_bits"
  else
    result "$name" driver info "no /dev/$line"
  fi
done
dmesg | grep -i -e 'tty' -e 'ftdi' -e 'usb' | sed -e 's/^/# /'
say end "uptime=$(cut -d' ' -f1 /proc/uptime)"
poweroff -f
