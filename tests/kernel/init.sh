#!/bin/busybox sh
# shellcheck shell=dash
# The guest's /init for the kernel stage (tests/kernel/stage.py): a busybox system in an
# initramfs that runs mbrtu's cases on real serial drivers and reports on its console. The host
# writes what to do:
#   /etc/stage.conf   MODULES (kernel modules in /lib/modules to load first, in order),
#                     GADGETS (for each CDC-ACM gadget port, the serial port its device end
#                     is relayed to, where the host serves it),
#                     STREAM_BYTES (how many bytes the host feeds the monitor) and SPEEDS (the
#                     speeds to try with stty on each port)
#   /etc/cases        one case a line, carried out in order:
#     driver TARGET LINE FEED
#     KIND TARGET BINARY DEV CASE CONFIG BAUD BITS STOP PARITY REQUEST FORMER...
#   KIND is send (one `send REQUEST`), held (the settings the driver holds while `read` runs) or
#   monitor (`read` while the host feeds DEV); CONFIG is "whole" (every setting in config.json)
#   or "address" (Address alone); FORMER is what stty sets on DEV before the case.
#
# Talk with the host on the console, one line each, all starting with "@KT ":
#   @KT start ...                          the cases begin
#   @KT sim TARGET DEV CASE BAUD PARITY BITS STOP   wants a device with this framing on DEV's
#                                          line; waits for the host's "go" on the console
#   @KT feed TARGET DEV CASE               wants the known byte stream written into DEV; waits
#   @KT result TARGET CASE KEY=VALUE       an observation, judged by the host
#   @KT end                                the cases are over; the host stops the machine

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
. /etc/stage.conf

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

# DEV CONFIG BAUD BITS STOP PARITY
write_config() {
  if [ "$2" = address ]; then
    printf '{"Address": "/dev/%s"}\n' "$1" >"$work/config.json"
    return
  fi
  printf '{"GateWay": "", "Address": "/dev/%s", "BaudRate": %s, ' "$1" "$3" >"$work/config.json"
  printf '"DataBits": %s, "StopBits": %s, "Parity": "%s"}\n' "$4" "$5" "$6" >>"$work/config.json"
}

# Runs the case's binary in $work; sets status and ms (the time it took).
run_tool() {
  started=$(now_ms)
  (cd "$work" && "$binary" "$@" >"$work/out" 2>"$work/err")
  status=$?
  ms=$(($(now_ms) - started))
}

report_run() {
  result "$target" "$case" status "$status"
  result "$target" "$case" out "$(joined "$work/out")"
  result "$target" "$case" err "$(joined "$work/err")"
  result "$target" "$case" ms "$ms"
}

# One send against the host's device, with the device's settings before and after.
case_send() {
  before=$(stty -g -F "/dev/$dev")
  run_tool send "$request"
  report_run
  result "$target" "$case" before "$before"
  result "$target" "$case" after "$(stty -g -F "/dev/$dev")"
}

# Starts `read` in $work and waits until it has set the device up; sets reader.
start_reader() {
  before=$(stty -g -F "/dev/$dev")
  (cd "$work" && exec "$binary" read >"$work/out" 2>"$work/err") &
  reader=$!
  tries=0
  while [ "$(stty -g -F "/dev/$dev")" = "$before" ] && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
}

# A command started in the background of a script ignores SIGINT, so it is stopped with SIGTERM.
stop_reader() {
  kill -TERM "$reader"
  wait "$reader"
}

# The settings the driver holds while `read` runs.
case_held() {
  start_reader
  # busybox stty complains of requests a serial port does not know; what it shows is whole.
  held=$(stty -a -F "/dev/$dev" 2>/dev/null | tr '\n' ' ')
  stop_reader
  result "$target" "$case" out "$(joined "$work/out")"
  result "$target" "$case" held "$held"
}

# The bytes `read` has logged in $work/err, as one hex text.
logged_hex() { sed -n -e 's/^.* Rx: //p' "$work/err" | tr -d '\n'; }

# `read` on DEV while the host writes the known stream into it.
case_monitor() {
  start_reader
  ask feed "$target" "$dev" "$case"
  tries=0
  while [ "$(logged_hex | wc -c)" -lt $((STREAM_BYTES * 2)) ] && [ $tries -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  stop_reader
  hex=$(logged_hex)
  result "$target" "$case" out "$(joined "$work/out")"
  result "$target" "$case" bytes $((${#hex} / 2))
  result "$target" "$case" sha256 "$(printf %s "$hex" | sha256sum | cut -d' ' -f1)"
  result "$target" "$case" head "$(printf %.32s "$hex")"
  result "$target" "$case" batches "$(grep -c ' Rx: [0-9a-f]' "$work/err")"
  result "$target" "$case" others "$(grep -c -v -e ' Rx: [0-9a-f]*$' -e ' serial: timeout$' "$work/err")"
}

# The kernel driver bound to DEV, after its bus: "amba/uart-pl011", "pci/serial" (8250_pci),
# "usb-serial/ftdi_sio".
driver_of() {
  if [ -e "/sys/class/tty/$1/device/driver" ]; then
    echo "$(basename "$(readlink "/sys/class/tty/$1/device/subsystem")")/$(basename \
      "$(readlink "/sys/class/tty/$1/device/driver")")"
  else
    echo "no /dev/$1"
  fi
}

# Each speed of SPEEDS set with stty from 9600, and the speed stty shows after it where that is
# another: "ASKED:SHOWN ...".
speeds_shown() {
  for speed in $SPEEDS; do
    stty -F "/dev/$1" 9600 2>/dev/null
    stty -F "/dev/$1" "$speed" 2>/dev/null
    shown=$(stty -F "/dev/$1" speed 2>/dev/null)
    [ "$shown" = "$speed" ] || printf '%s:%s ' "$speed" "$shown"
  done
}

# One USB gadget on dummy_hcd's device side with an acm function for each relay port of GADGETS:
# the host side's cdc_acm binds to it (ttyACM0, ...), and each function's device end (ttyGS0, ...)
# is relayed both ways, raw, to its serial port, whose host end the host serves as any line's.
gadgets() {
  mount -t configfs none /sys/kernel/config || return
  g=/sys/kernel/config/usb_gadget/stage
  mkdir "$g" "$g/strings/0x409" "$g/configs/c.1"
  echo 0x1d6b >"$g/idVendor"
  echo 0x0104 >"$g/idProduct"
  echo mbrtu >"$g/strings/0x409/manufacturer"
  echo "kernel stage ACM" >"$g/strings/0x409/product"
  echo 1 >"$g/strings/0x409/serialnumber"
  n=0
  for relay in $GADGETS; do
    mkdir "$g/functions/acm.usb$n"
    ln -s "$g/functions/acm.usb$n" "$g/configs/c.1/"
    n=$((n + 1))
  done
  ls /sys/class/udc >"$g/UDC"
  n=0
  for relay in $GADGETS; do
    # The tty layer keeps these settings for the relays' own opens.
    stty -F "/dev/ttyGS$n" raw -echo clocal
    stty -F "/dev/$relay" raw -echo clocal 115200
    cat "/dev/ttyGS$n" >"/dev/$relay" &
    cat "/dev/$relay" >"/dev/ttyGS$n" &
    n=$((n + 1))
  done
}

say start "kernel=$(uname -r)" "machine=$(uname -m)" "uptime=$(cut -d' ' -f1 /proc/uptime)"
for module in $MODULES; do
  insmod "/lib/modules/$module.ko" || say "insmod $module failed"
done
[ -z "$GADGETS" ] || gadgets

exec 3</etc/cases
while read -r kind target binary dev case config baud bits stop parity request former <&3; do
  if [ "$kind" = driver ]; then
    # target LINE FEED: every device appears within 20 s (a USB adapter after its modules load).
    line=$binary feed=$dev tries=0
    while { [ ! -e "/dev/$line" ] || [ ! -e "/dev/$feed" ]; } && [ $tries -lt 200 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    result "$target" driver line "$(driver_of "$line")"
    result "$target" driver feed "$(driver_of "$feed")"
    [ ! -e "/dev/$line" ] || result "$target" driver speeds "$(speeds_shown "$line")"
    continue
  fi
  [ -e "/dev/$dev" ] || continue
  # The monitor's port is fed by the host instead.
  [ "$kind" = monitor ] || ask sim "$target" "$dev" "$case" "$baud" "$parity" "$bits" "$stop"
  # shellcheck disable=SC2086 # SPEED [FRAMING...]
  former "$dev" $former
  write_config "$dev" "$config" "$baud" "$bits" "$stop" "$parity"
  case $kind in
    send) case_send ;;
    held) case_held ;;
    monitor) case_monitor ;;
  esac
done
exec 3<&-
dmesg | grep -i -e 'tty' -e 'ftdi' -e 'usb' -e 'uart' | sed -e 's/^/# /'
say end "uptime=$(cut -d' ' -f1 /proc/uptime)"
poweroff -f
