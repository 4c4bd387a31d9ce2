#!/usr/bin/env bash
# Start-up: `mbrtu nothing` (reads and decodes config.json, prints the settings line, ends with
# status 0 since "nothing" names no command) against /bin/true, in turn, STARTUP_RUNS times each
# (default 500), both spawned and timed by bench/launch.c (posix_spawn to wait4).
# Goal: mbrtu's median wall time at most 1.1 times /bin/true's.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_prepare

runs=${STARTUP_RUNS:-500}
bench_heading "start-up: mbrtu nothing against /bin/true, $runs runs each ($(bench_machine))"
printf '{"GateWay":"bench","Address":"/dev/ttyS1","BaudRate":9600,"DataBits":8,"StopBits":1,"Parity":"N"}\n' \
  >"$scratch/config.json"
bench_run "$bin/launch" -r "$runs" -w 10 -C "$scratch" -s "$scratch/startup.tsv" \
  :: true "" /bin/true \
  :: mbrtu "{bench /dev/ttyS1 9600 8 1 N}" "$mbrtu" nothing

bench_goal "start-up: mbrtu nothing / /bin/true, ratio of median wall times" \
  "$(bench_field "$scratch/startup.tsv" mbrtu ratio_of_medians)" "<=" 1.1
bench_goal "start-up: mbrtu nothing / /bin/true, median of the per-round ratios" \
  "$(bench_field "$scratch/startup.tsv" mbrtu median_paired_ratio)" "<=" 1.1
[ -n "${BENCH_KEEP:-}" ] && cp "$scratch/startup.tsv" "$BENCH_KEEP/" || true
exit "$bench_failed"
