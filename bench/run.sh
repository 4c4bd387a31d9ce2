#!/usr/bin/env bash
# Runs every benchmark in turn and lists their goals at the end:
#   send.sh       round trip of `mbrtu send` as a whole process, against a floor, libmodbus, mbpoll
#   read.sh       throughput and CPU of `mbrtu read` under a flood, against a floor, jpnevulator
#   idle.sh       wake-ups of `mbrtu read` on a silent line
#   startup.sh    `mbrtu nothing` against /bin/true
#   footprint.sh  peak RSS of send and read, size of the ARM binary
# Each can also be run alone (bash bench/NAME.sh). Figures come out as medians and as ratios of
# contenders measured side by side in the same run, in turn within every round, so that load from
# elsewhere on the machine falls on all of them alike.
#
# BENCH_QUICK=1 runs everything briefly (a smoke run; its figures are rough). The counts can be
# set one by one: SEND_ROUNDS, READ_ROUNDS, READ_MIB, IDLE_SECONDS, STARTUP_RUNS. BENCH_KEEP=DIR
# keeps the summary tables (TSV) in DIR.
# Exit status 1 when a bench reported a failed run (a wrong answer, a log that differs from the
# input); a missed goal is reported, not an error.
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)

if [ -n "${BENCH_QUICK:-}" ]; then
  export SEND_ROUNDS=${SEND_ROUNDS:-20} READ_ROUNDS=${READ_ROUNDS:-1} READ_MIB=${READ_MIB:-4}
  export IDLE_SECONDS=${IDLE_SECONDS:-10} STARTUP_RUNS=${STARTUP_RUNS:-50}
fi
# shellcheck source=lib.sh
source "$bench_dir/lib.sh"
bench_prepare
export BENCH_GOALS=$scratch/goals
: >"$BENCH_GOALS"
if [ -n "${BENCH_KEEP:-}" ]; then
  mkdir -p "$BENCH_KEEP"
  BENCH_KEEP=$(cd "$BENCH_KEEP" && pwd)
  export BENCH_KEEP
fi

failed=()
for bench in send read idle startup footprint; do
  bash "$bench_dir/$bench.sh" || failed+=("$bench")
done

bench_heading "goals ($(bench_machine))"
cat "$BENCH_GOALS"
if ((${#failed[@]})); then
  echo "benches with failed runs: ${failed[*]}"
  exit 1
fi
