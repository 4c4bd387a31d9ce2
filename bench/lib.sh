# shellcheck shell=bash
# Shared by the bench scripts (sourced): installs and builds what they need, gives a scratch
# directory, starts simulated lines and states goals. Every process started here is stopped by
# its pid when the script ends, however it ends.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench_dir/.." && pwd)
# bin and mbrtu are for the scripts that source this.
# shellcheck disable=SC2034
bin=$root/build/host/bench
# shellcheck disable=SC2034
# BENCH_MBRTU=PATH measures another binary in its place (a fresh copy, say: the page cache holds
# the file the linker wrote differently, which moves start-up by some per cent).
mbrtu=${BENCH_MBRTU:-$root/build/host/mbrtu}
modbus_sim=$root/build/host/sim/modbus_sim

# Installs the packages and builds mbrtu (host release preset: static, stripped), the simulated
# device and the bench programs (the preset with MBRTU_BENCH on). Done once per run.sh
# (BENCH_PREPARED is set then).
bench_prepare() {
  [ -n "${BENCH_PREPARED:-}" ] && return 0
  bash "$root/scripts/install-deps.sh" bench
  export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
  (cd "$root" && cmake --preset host -DMBRTU_BENCH=ON >/dev/null &&
    cmake --build --preset host --target mbrtu modbus_sim bench_programs >/dev/null)
  export BENCH_PREPARED=1
}

# The scratch directory, start_device, and stopping what it starts.
# shellcheck source=../scripts/sim-lines.sh
source "$root/scripts/sim-lines.sh" bench

# A simulated device (unit 1, 9600 8N1, holding register 0 = 1234 = 0x04d2) on a pty of its own,
# whose other end is $scratch/tool.pty. The same line as the end-to-end tests use.
bench_start_sim_line() {
  start_device --pty "$scratch/tool.pty" --holding 0=1234
  printf '{"GateWay":"bench","Address":"%s","BaudRate":9600,"DataBits":8,"StopBits":1,"Parity":"N"}\n' \
    "$scratch/tool.pty" >"$scratch/config.json"
}

# A column of a launch/ptybench summary: bench_field FILE ROW_NAME COLUMN_NAME. Nothing when
# there is no such file (the program failed before writing it).
bench_field() {
  [ -f "$1" ] || return 0
  awk -F'\t' -v row="$2" -v col="$3" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == col) c = i; next }
    $1 == row { print $c }' "$1"
}

# States a goal: bench_goal TEXT VALUE OP LIMIT, OP one of <= < >= >. Also noted in
# $BENCH_GOALS when run.sh collects them.
bench_goal() {
  local text=$1 value=$2 op=$3 limit=$4 verdict
  if [ -z "$value" ]; then
    verdict=MISSED
    value="no figure"
  elif awk -v v="$value" -v l="$limit" -v op="$op" 'BEGIN {
      ok = (op == "<=") ? v <= l : (op == "<") ? v < l : (op == ">=") ? v >= l : v > l
      exit ok ? 0 : 1 }'; then
    verdict=met
  else
    verdict=MISSED
  fi
  local line
  line=$(printf 'goal %-6s %s: %s (goal %s %s)' "$verdict" "$text" "$value" "$op" "$limit")
  echo "$line"
  [ -n "${BENCH_GOALS:-}" ] && echo "$line" >>"$BENCH_GOALS"
  return 0
}

# Runs a bench program; one that reports failed runs (a wrong answer, a log that is not the
# input) marks the bench as failed, and the script goes on to state its goals; the script ends
# with bench_failed as its status.
# shellcheck disable=SC2034
bench_failed=0
# shellcheck disable=SC2034
bench_run() {
  "$@" || {
    bench_failed=1
    echo "bench: $(basename "$1") reported failures (see above)" >&2
  }
}

# BENCH_BASELINE=PATH: another mbrtu binary (a build from before a change, say) that send.sh and
# read.sh run as the contender "baseline" in the same rounds as build/host/mbrtu.
# bench_baseline ARGS... gives the contender's arguments for launch or ptybench, or nothing.
bench_baseline() {
  [ -n "${BENCH_BASELINE:-}" ] || return 0
  printf '%s\n' :: baseline "$@"
}
# bench_versus_baseline FILE COLUMN WHAT: mbrtu's figure in COLUMN over the baseline's.
bench_versus_baseline() {
  [ -n "${BENCH_BASELINE:-}" ] && [ -f "$1" ] || return 0
  awk -F'\t' -v col="$2" -v what="$3" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == col) c = i; next }
    $1 == "mbrtu" { m = $c }
    $1 == "baseline" { b = $c }
    END { if (m && b) printf "mbrtu / baseline, %s: %.4f (%s against %s)\n", what, m / b, m, b }' "$1"
}

bench_heading() { printf '\n== %s\n' "$*"; }

bench_machine() {
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
}
