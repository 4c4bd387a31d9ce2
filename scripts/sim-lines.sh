# shellcheck shell=bash
# Simulated lines for the demo and the benchmarks (sourced): a scratch directory, pty pairs
# linked by socat, simulated devices on them. Every process started here is stopped by its pid
# when the sourcing script ends, however it ends. Needs $modbus_sim set and the name to give
# the scratch directory as $1 of the source command.

scratch=$(mktemp -d "${TMPDIR:-/tmp}/mbrtu-${1:-line}.XXXXXX")
started=()
stop_all() {
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    kill -TERM "${started[i]}" 2>/dev/null || true
    wait "${started[i]}" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits until FILE holds PATTERN, written by the process PID; gives up after 10 s or once the
# process has ended, showing FILE.
wait_for() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 100); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "${0##*/}: gave up waiting for \"$pattern\" in $file:" >&2
  cat "$file" >&2
  exit 1
}

# Links two ptys at the paths given, with socat's further options after them; returns once both
# are there.
link_ptys() {
  local log
  log=$scratch/socat-$(basename "$2").log
  socat -d -d "${@:3}" "pty,raw,echo=0,link=$1" "pty,raw,echo=0,link=$2" 2>"$log" &
  started+=("$!")
  wait_for "$log" "starting data transfer loop" "$!"
}

# Starts a simulated device (unit 1, 9600 8N1) on the pty at $1, with further options after it.
start_device() {
  local out
  out=$scratch/sim-$(basename "$1").out
  "${modbus_sim:?sim-lines.sh: modbus_sim is not set}" --device "$1" --baud 9600 --parity N \
    --data-bits 8 --stop-bits 1 --unit 1 "${@:2}" >"$out" &
  started+=("$!")
  wait_for "$out" "^ready$" "$!"
}
