#!/bin/busybox sh
# shellcheck shell=dash
# The guest's /init for the kernel stage (tests/kernel/stage.py): a busybox system in an
# initramfs that runs mbrtu's cases on real serial drivers and reports on its console. The host
# writes what to do:
#   /etc/stage.conf   MODULES (kernel modules in /lib/modules to load first, in order),
#                     GADGETS (for each CDC-ACM gadget port, the serial port its device end
#                     is relayed to, where the host serves it), CHIPS (the USB serial chips
#                     /bin/usb_chip plays, each on a gadget of its own: the device /dev/NAME
#                     is its port, a link to the tty its driver makes), DEVICE_TABLES (the
#                     tables of the chips' device, as the host's simulated device has them),
#                     STREAM_BYTES (how many bytes the host feeds the monitor), SPEEDS (the
#                     speeds to try on each port) and JOBS_LIMIT (the uptime in seconds after
#                     which the jobs below report what they have)
#   /etc/cases        one case a line, carried out in order:
#     driver TARGET LINE FEED
#     KIND TARGET BINARY DEV CASE CONFIG BAUD BITS STOP PARITY REQUEST PLAY FORMER...
#   KIND is send (one `send REQUEST`), held (the settings the driver holds while `read` runs),
#   monitor (`read` while the host feeds DEV) or unplug (`read` on a chip's port while its gadget
#   is unbound and bound again); CONFIG is "whole" (every setting in config.json) or "address"
#   (Address alone); PLAY is "-", or what the far end plays in the device's place:
#   "echo,AFTER_MS,HEX" (the request's echo at once, then the answer HEX AFTER_MS after the
#   request came) or "no-echo,AFTER_MS,HEX"; FORMER is what stty sets on DEV before the case.
#   A chip's port needs no host: its device is usb_chip's, which logs the frames and the line
#   settings the chip is given, plays what /tmp/chip/DEV.play holds, and feeds /etc/stream.bin
#   itself; so does a CDC-ACM port whose device end GADGETS names "device". Each such port's cases
#   run beside the others' and the host's, and report once all are done.
#
# Talk with the host on the console, one line each, all starting with "@KT ":
#   @KT start ...                          the cases begin
#   @KT sim TARGET DEV CASE BAUD PARITY BITS STOP PLAY   wants a device with this framing on
#                                          DEV's line, or one that plays PLAY; waits for the
#                                          host's "go" on the console
#   @KT feed TARGET DEV CASE               wants the known byte stream written into DEV; waits
#   @KT result TARGET CASE KEY=VALUE       an observation, judged by the host (a chip's
#                                          port: "log", what usb_chip logged in the case)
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

# A file's lines without the log stamp, joined by "|" (one process: on the emulated boards each
# costs tens of milliseconds).
joined() {
  awk '{ sub(/^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] /, "")
         printf "%s%s", (NR > 1 ? "|" : ""), $0 }' "$1"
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
# A chip's log marks when, as the tool then puts the former settings back.
stop_reader() {
  [ ! -e "$chip_log" ] || echo "stop read" >>"$chip_log"
  kill -TERM "$reader"
  wait "$reader"
}

# TRIES COMMAND...: runs COMMAND every 0.1 s until it succeeds, TRIES times at most.
await() {
  tries=$1
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.1
  done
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

# The bytes `read` has logged in $work/err, as one hex text: all of them, or, given "before TEXT"
# or "after TEXT", those before the first line holding TEXT or after it. And how many digits all
# of them are.
logged_hex() {
  awk -v part="${1:-all}" -v mark="$2" 'BEGIN { seen = 0 }
    part != "all" && !seen && index($0, mark) { seen = 1; next }
    (part == "all" || (part == "after") == seen) && (at = index($0, " Rx: ")) {
      printf "%s", substr($0, at + 5) }' "$work/err"
}
logged_digits() {
  awk '{ at = index($0, " Rx: "); if (at) digits += length($0) - at - 4 }
       END { print digits + 0 }' "$work/err"
}

# PREFIX HEX: how many bytes HEX holds, and its SHA-256, as results PREFIXbytes and PREFIXsha256.
report_hex() {
  result "$target" "$case" "${1}bytes" $((${#2} / 2))
  result "$target" "$case" "${1}sha256" "$(printf %s "$2" | sha256sum | cut -d' ' -f1)"
}

# `read` on DEV while the host (or a chip's device) writes the known stream into it.
case_monitor() {
  start_reader
  if [ -e "$chip_log" ]; then
    kill -USR1 "$(cat "/tmp/chip/$dev.pid")"
  else
    ask feed "$target" "$dev" "$case"
  fi
  tries=0
  while [ "$(logged_digits)" -lt $((STREAM_BYTES * 2)) ] && [ $tries -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  stop_reader
  hex=$(logged_hex)
  result "$target" "$case" out "$(joined "$work/out")"
  report_hex "" "$hex"
  result "$target" "$case" head "$(printf %.32s "$hex")"
  result "$target" "$case" batches "$(grep -c ' Rx: [0-9a-f]' "$work/err")"
  result "$target" "$case" others "$(grep -c -v -e ' Rx: [0-9a-f]*$' -e ' serial: timeout$' "$work/err")"
}

# Lines of $work/err holding TEXT, joined as `joined` joins them.
err_lines() {
  grep -F -e "$1" "$work/err" >"$work/picked"
  joined "$work/picked"
}

# Has the chip's device told N feeds done in its log ("fed BYTES", how many reached the host)?
chip_fed() { [ "$(grep -c '^fed ' "$chip_log")" -ge "$1" ]; }

# Has `read` logged at least DIGITS hex digits, all told?
logged_at_least() { [ "$(logged_digits)" -ge "$1" ]; }

# Has `read` logged at least DIGITS hex digits after its line that says the device is back?
logged_after_back() {
  hex=$(logged_hex after 'read: the device is back')
  [ ${#hex} -ge "$1" ]
}

# `read` on a chip's port while its gadget is unbound from its controller and bound again, as an
# adapter unplugged and plugged in again: the chip's device feeds the stream before, while the chip
# is away (lost, as on a wire nobody listens to) and once `read` says it is back. /dev/DEV is made
# again for the tty the driver makes then, as udev's /dev/serial/by-id link would be.
case_unplug() {
  gadget=/sys/kernel/config/usb_gadget/$dev
  udc=$(cat "$gadget/UDC")
  chip_pid=$(cat "/tmp/chip/$dev.pid")
  start_reader
  kill -USR1 "$chip_pid"
  await 300 chip_fed 1
  await 300 logged_at_least $((STREAM_BYTES * 2))
  echo "" >"$gadget/UDC"
  await 100 grep -q -F 'read: the device is gone' "$work/err"
  kill -USR1 "$chip_pid"
  await 300 chip_fed 2
  echo "$udc" >"$gadget/UDC"
  bound=$(now_ms)
  link_chip "$dev" >/dev/null
  # read tries every 5 s; the driver's tty comes within a second or two.
  await 150 grep -q -F 'read: the device is back' "$work/err"
  back_ms=$(($(now_ms) - bound))
  kill -USR1 "$chip_pid"
  await 300 logged_after_back $((STREAM_BYTES * 2))
  stop_reader
  result "$target" "$case" out "$(joined "$work/out")"
  result "$target" "$case" gone "$(err_lines 'read: the device is gone')"
  result "$target" "$case" back "$(err_lines 'read: the device is back')"
  result "$target" "$case" back_ms "$back_ms"
  report_hex before_ "$(logged_hex before 'read: the device is gone')"
  report_hex after_ "$(logged_hex after 'read: the device is back')"
  result "$target" "$case" others "$(grep -c -v -e ' Rx: [0-9a-f]*$' -e ' serial: timeout$' \
    -e ' read: the device is gone (.*); opening it again every 5 s$' \
    -e ' read: the device is back$' "$work/err")"
}

# The kernel driver bound to DEV (or to the tty it links to), after its bus: "amba/uart-pl011",
# "pci/serial" (8250_pci), "usb-serial/ftdi_sio".
driver_of() {
  tty=$(basename "$(readlink -f "/dev/$1")")
  if [ -e "/sys/class/tty/$tty/device/driver" ]; then
    echo "$(basename "$(readlink "/sys/class/tty/$tty/device/subsystem")")/$(basename \
      "$(readlink "/sys/class/tty/$tty/device/driver")")"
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

words() { echo $#; }

# How many control requests the USB serial drivers have given up on: each logs "failed" (ch341's
# "failed to send control message", pl2303's "pl2303_set_line_request - failed: -110", ...). Those
# sent to a chip that was unplugged fail with -19 (ENODEV), no fault of the emulation's.
usb_faults() { dmesg | grep -e 'failed' | grep -c -v -e ': -19$'; }

is_chip() {
  case " $CHIPS " in *" $1 "*) return 0 ;; esac
  return 1
}

# Links /dev/NAME to the tty the driver makes for the chip NAME, the one whose USB device has NAME
# for its serial number (its gadget's), as udev's /dev/serial/by-id links find an adapter; waits
# up to 10 s for it. Says the tty, or "no tty".
link_chip() {
  tries=0
  while [ $tries -lt 100 ]; do
    for tty in /sys/class/tty/ttyUSB*; do
      name=${tty##*/}
      if [ "$(cat "$tty/device/../../serial" 2>/dev/null)" = "$1" ] && [ -e "/dev/$name" ]; then
        ln -s -f -n "$name" "/dev/$1"
        echo "$name"
        return
      fi
    done
    sleep 0.1
    tries=$((tries + 1))
  done
  echo "no tty"
}

# Each chip of CHIPS played by usb_chip on a gadget of its own, on the next of dummy_hcd's
# controllers after the CDC-ACM gadget's, bound one at a time once the ports the stage has
# besides are there (so that theirs keep their names): /dev/NAME links to the tty its driver
# makes, /tmp/chip/NAME.log is its log and /tmp/chip/NAME.pid its process.
chips() {
  [ -d /sys/kernel/config/usb_gadget ] || mount -t configfs none /sys/kernel/config
  mkdir -p /tmp/chip
  awk '$1 == "driver" { print $3; print $4 }' /etc/cases | while read -r dev; do
    ! is_chip "$dev" || continue
    tries=0
    while [ ! -e "/dev/$dev" ] && [ $tries -lt 200 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
  done
  # shellcheck disable=SC2086 # a word each
  udc=$(words $GADGETS)
  for chip in $CHIPS; do
    g=/sys/kernel/config/usb_gadget/$chip
    mkdir "$g" "$g/strings/0x409" "$g/configs/c.1" "$g/functions/ffs.$chip"
    # shellcheck disable=SC2046 # usb_chip --ids: VENDOR PRODUCT BCDDEVICE
    set -- $(/bin/usb_chip --chip "$chip" --ids)
    echo "$1" >"$g/idVendor"
    echo "$2" >"$g/idProduct"
    echo "$3" >"$g/bcdDevice"
    echo "$chip" >"$g/strings/0x409/serialnumber"
    ln -s "$g/functions/ffs.$chip" "$g/configs/c.1/"
    mkdir -p "/dev/ffs-$chip"
    mount -t functionfs "$chip" "/dev/ffs-$chip"
    # shellcheck disable=SC2086 # the tables' options
    /bin/usb_chip --chip "$chip" --ffs "/dev/ffs-$chip" --log "/tmp/chip/$chip.log" \
      --play "/tmp/chip/$chip.play" --stream /etc/stream.bin $DEVICE_TABLES \
      2>"/tmp/chip/$chip.err" &
    echo $! >"/tmp/chip/$chip.pid"
    # pl2303 gives the chip 100 ms for each vendor request, the TA's detection among them: on a
    # busy emulated board the chip goes first.
    renice -n -20 -p $! >/dev/null
    tries=0
    while [ ! -e "/dev/ffs-$chip/ep1" ] && [ $tries -lt 100 ]; do
      sleep 0.05
      tries=$((tries + 1))
    done
    echo "dummy_udc.$udc" >"$g/UDC"
    udc=$((udc + 1))
    say chip "$chip" "$(link_chip "$chip")"
  done
}

# One USB gadget on dummy_hcd's device side with an acm function for each relay port of GADGETS:
# the host side's cdc_acm binds to it (ttyACM0, ...), and each function's device end (ttyGS0, ...)
# is relayed both ways, raw, to its serial port, whose host end the host serves as any line's;
# or, for "device", served by usb_chip's device in the guest, as a chip's port (its log and pid
# under /tmp/chip by the host driver's device).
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
  echo dummy_udc.0 >"$g/UDC"
  n=0
  mkdir -p /tmp/chip
  for relay in $GADGETS; do
    if [ "$relay" = device ]; then
      : >"/tmp/chip/ttyACM$n.log"
      # shellcheck disable=SC2086 # the tables' options
      /bin/usb_chip --tty "/dev/ttyGS$n" --log "/tmp/chip/ttyACM$n.log" \
        --play "/tmp/chip/ttyACM$n.play" --stream /etc/stream.bin $DEVICE_TABLES \
        2>"/tmp/chip/ttyACM$n.err" &
      echo $! >"/tmp/chip/ttyACM$n.pid"
    else
      # The tty layer keeps these settings for the relays' own opens.
      stty -F "/dev/ttyGS$n" raw -echo clocal
      stty -F "/dev/$relay" raw -echo clocal 115200
      cat "/dev/ttyGS$n" >"/dev/$relay" &
      cat "/dev/$relay" >"/dev/ttyGS$n" &
    fi
    n=$((n + 1))
  done
}

# Carries out the cases of FILE (lines of /etc/cases) in order, in a work directory of its own.
run_cases() {
  work=/tmp/work/$(basename "$1")
  mkdir -p "$work"
  # The cases come on descriptor 3: `ask` reads the host's answers on standard input.
  while read -r kind target binary dev case config baud bits stop parity request play former <&3; do
    # When each case begins, for the log (the host takes only "@KT" lines).
    echo "# $(cut -d' ' -f1 /proc/uptime) s: $target ${case:-driver}"
    if [ "$kind" = driver ]; then
      # target LINE FEED: every device appears within 20 s (a USB adapter after its modules load).
      line=$binary feed=$dev tries=0
      while { [ ! -e "/dev/$line" ] || [ ! -e "/dev/$feed" ]; } && [ $tries -lt 200 ]; do
        sleep 0.1
        tries=$((tries + 1))
      done
      result "$target" driver line "$(driver_of "$line")"
      result "$target" driver feed "$(driver_of "$feed")"
      if is_chip "$line"; then
        # Every speed of SPEEDS, "ASKED:SHOWN:CHIP" (usb_chip's sweep), whole for the host to
        # judge, and as speeds_shown has it; again if a request to the chip was lost.
        attempt=0
        while :; do
          faults=$(usb_faults)
          # shellcheck disable=SC2086 # a speed each
          sweep=$(/bin/usb_chip --sweep "/dev/$line" "/tmp/chip/$line.log" $SPEEDS)
          if [ "$(usb_faults)" = "$faults" ] || [ $attempt -ge 2 ]; then break; fi
          attempt=$((attempt + 1))
          echo "# $target: a request to the chip was lost in the sweep; again"
          result "$target" driver again "$attempt"
        done
        result "$target" driver chip "$sweep"
        result "$target" driver speeds "$(echo "$sweep" | tr ' ' '\n' |
          awk -F: '$1 != $2 { printf "%s:%s ", $1, $2 }')"
      elif [ -e "/dev/$line" ]; then
        result "$target" driver speeds "$(speeds_shown "$line")"
      fi
      continue
    fi
    [ -e "/dev/$dev" ] || continue
    chip_log=/tmp/chip/$dev.log
    # The monitor's port is fed by the host instead; a chip's device is usb_chip's.
    [ "$kind" = monitor ] || [ -e "$chip_log" ] ||
      ask sim "$target" "$dev" "$case" "$baud" "$parity" "$bits" "$stop" "$play"
    attempt=0
    while :; do
      faults=$(usb_faults)
      # shellcheck disable=SC2086 # SPEED [FRAMING...]
      former "$dev" $former
      write_config "$dev" "$config" "$baud" "$bits" "$stop" "$parity"
      [ ! -e "$chip_log" ] || : >"$chip_log"
      # usb_chip's device plays an answer from a file, once.
      [ "$play" = - ] || [ ! -e "$chip_log" ] || echo "$play" >"/tmp/chip/$dev.play"
      case $kind in
        send) case_send ;;
        held) case_held ;;
        monitor) case_monitor ;;
        unplug) case_unplug ;;
      esac
      [ ! -e "$chip_log" ] || result "$target" "$case" log "$(joined "$chip_log")"
      # A request to a chip the host gave up on (the drivers allow 100 ms, which a guest of a
      # busy machine now and then misses) is the emulation's fault: the case again, its results
      # in the place of the first's.
      if [ ! -e "$chip_log" ] || [ "$(usb_faults)" = "$faults" ] || [ $attempt -ge 2 ]; then
        break
      fi
      attempt=$((attempt + 1))
      echo "# $target $case: a request to the chip was lost; again"
      result "$target" "$case" again "$attempt"
    done
    rm -f "/tmp/chip/$dev.play"
  done 3<"$1"
}

say start "kernel=$(uname -r)" "machine=$(uname -m)" "uptime=$(cut -d' ' -f1 /proc/uptime)"
# shellcheck disable=SC2086 # a word each
udcs=$(words $GADGETS $CHIPS)
for module in $MODULES; do
  if [ "$module" = dummy_hcd ]; then
    # One device controller for each gadget.
    insmod "/lib/modules/$module.ko" "num=$udcs" || say "insmod $module failed"
  else
    insmod "/lib/modules/$module.ko" || say "insmod $module failed"
  fi
done
[ -z "$GADGETS" ] || gadgets
[ -z "$CHIPS" ] || chips

# The cases of the ports whose device is usb_chip's apart, by target, each begun beside the
# others; the rest here, with the host.
mkdir -p /tmp/jobs
: >/tmp/jobs/host
while read -r kind target line rest; do
  [ "$kind" != driver ] || [ ! -e "/tmp/chip/$line.log" ] || : >"/tmp/jobs/$target"
  if [ -e "/tmp/jobs/$target" ]; then
    echo "$kind $target $line $rest" >>"/tmp/jobs/$target"
  else
    echo "$kind $target $line $rest" >>/tmp/jobs/host
  fi
done </etc/cases
for job in /tmp/jobs/*; do
  [ "$job" != /tmp/jobs/host ] || continue
  { run_cases "$job" >"$job.out" 2>&1; : >"$job.done"; } &
  echo $! >"$job.pid"
done
run_cases /tmp/jobs/host
# Each job's report once it is done, or what it has once the guest has been up JOBS_LIMIT s
# (before the host's limit), so that a job that hangs still shows where.
for job in /tmp/jobs/*.pid; do
  [ -e "$job" ] || continue # none
  job=${job%.pid}
  while [ ! -e "$job.done" ] && [ "$(cut -d. -f1 /proc/uptime)" -lt "$JOBS_LIMIT" ]; do
    sleep 0.5
  done
  [ -e "$job.done" ] || { kill "$(cat "$job.pid")"; echo "# $job: not done at $JOBS_LIMIT s"; }
  cat "$job.out"
done
for errors in /tmp/chip/*.err; do
  [ ! -e "$errors" ] || sed -e "s|^|# $errors: |" "$errors"
done
dmesg | grep -i -e 'tty' -e 'ftdi' -e 'usb' -e 'uart' -e 'ch341' -e 'cp210x' -e 'pl2303' |
  sed -e 's/^/# /'
say end "uptime=$(cut -d' ' -f1 /proc/uptime)"
poweroff -f
