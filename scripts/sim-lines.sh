# shellcheck shell=bash
# Simulated lines for the demo and the benchmarks (sourced): a scratch directory and simulated
# devices, each on a pty it makes itself, or on a line socat links. Every process started here is
# stopped by its pid when the sourcing script ends, however it ends. Needs $modbus_sim set and
# the name to give the scratch directory as $1 of the source command.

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

# Starts a command with its output on a pipe and returns once it has said a line matching
# PATTERN: start_ready PATTERN COMMAND... Gives up, showing what it said, after 10 s of silence
# or once it ends. The pipe stays open, so that what it says later never finds it closed.
start_ready() {
  local pattern=$1 said=() line out
  exec {out}< <(exec "${@:2}" 2>&1)
  started+=("$!")
  while IFS= read -r -t 10 -u "$out" line; do
    [[ $line =~ $pattern ]] && return 0
    said+=("$line")
  done
  echo "${0##*/}: $(basename "$2") did not say \"$pattern\"; it said:" >&2
  printf '  %s\n' "${said[@]}" >&2
  exit 1
}

# Starts a simulated device (unit 1, 9600 8N1) with the options given: --pty PATH for a line of
# its own whose other end is linked at PATH, or --device PATH for a pty that exists.
start_device() {
  start_ready '^ready$' "${modbus_sim:?sim-lines.sh: modbus_sim is not set}" --baud 9600 \
    --parity N --data-bits 8 --stop-bits 1 --unit 1 "$@"
}

# Links two ptys at the paths given, with socat's further options after them (the demo's copy
# of a line's traffic); returns once both are there.
link_ptys() {
  start_ready "starting data transfer loop" socat -d -d "${@:3}" "pty,raw,echo=0,link=$1" \
    "pty,raw,echo=0,link=$2"
}
