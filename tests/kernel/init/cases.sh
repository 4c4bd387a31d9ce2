# shellcheck shell=dash
# The cases a job carries out, one line of /etc/cases or /etc/cases.alone (written by
# tests/kernel/guest_files.py) after the other:
#   driver TARGET LINE FEED                    the port's drivers and speeds (drivers.sh)
#   KIND TARGET BINARY DEV CASE CONFIG BAUD BITS STOP PARITY REQUEST PLAY FORMER...
# KIND is send (one `send REQUEST`), held (the settings the driver holds while `read` runs),
# monitor (`read` while the host feeds DEV), unplug (`read` on a chip's port while its gadget is
# unbound and bound again) or stop (`send REQUEST` stopped by SIGTERM in its wait); CONFIG is
# "whole" (every setting in config.json) or "address" (Address alone); PLAY is "-", or what the
# far end plays in the device's place: "echo,AFTER_MS,HEX" (the request's echo at once, then the
# answer HEX AFTER_MS after the request came), "no-echo,AFTER_MS,HEX" or, on a pty port,
# "late-echo,ECHO_MS,AFTER_MS,HEX" (the echo ECHO_MS after the request came); FORMER is what stty
# sets on DEV before the case.
# A chip's port needs no host: its device is usb_chip's, which logs the frames and the line
# settings the chip is given, plays what /tmp/chip/DEV.play holds, and feeds /etc/stream.bin
# itself; so does a CDC-ACM port whose device end GADGETS names "device".

now_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }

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

# One send stopped by SIGTERM a second in, while it waits for an answer that does not come, with
# the device's settings before and after.
case_stop() {
  before=$(stty -g -F "/dev/$dev")
  started=$(now_ms)
  (cd "$work" && exec "$binary" send "$request" >"$work/out" 2>"$work/err") &
  sender=$!
  sleep 1
  kill -TERM "$sender"
  wait "$sender"
  status=$?
  ms=$(($(now_ms) - started))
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

# The case of the line read last on its port: the device's former settings, config.json, and the
# case's run; on a chip's port, what the chip logged in it.
carry_out() {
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
    stop) case_stop ;;
  esac
  # A played answer that the tool did not wait for would reach the chip's next case: the case ends
  # once the chip's device has said it ("tx-end"), 3 s at most.
  [ "$play" = - ] || [ ! -e "$chip_log" ] || await 30 grep -q '^tx-end' "$chip_log"
  [ ! -e "$chip_log" ] || result "$target" "$case" log "$(joined "$chip_log")"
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
      # target LINE FEED
      report_driver "$target" "$binary" "$dev"
      continue
    fi
    [ -e "/dev/$dev" ] || continue
    chip_log=/tmp/chip/$dev.log
    # The monitor's port is fed by the host instead; a chip's device is usb_chip's.
    [ "$kind" = monitor ] || [ -e "$chip_log" ] ||
      ask sim "$target" "$dev" "$case" "$baud" "$parity" "$bits" "$stop" "$play"
    if [ -e "$chip_log" ]; then
      again_if_lost "$target" "$case" carry_out
    else
      carry_out
    fi
    rm -f "/tmp/chip/$dev.play"
  done 3<"$1"
}
