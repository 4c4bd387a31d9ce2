#!/usr/bin/env bash
# Read throughput: a flood of pseudo-random bytes through a pty, written into its master as fast
# as the monitor on the other end takes them, the monitor's output going to a file. Three
# contenders in turn within every round (READ_ROUNDS rounds, default 5, of READ_MIB MiB, default
# 16), each on a fresh pty, measured by bench/ptybench.c:
#   floor        bench/floor_read.c: select, one read of 1024 bytes, hex, one write per batch
#   mbrtu        build/host/mbrtu read (settings from config.json); its logged hex must be the
#                input, byte for byte
#   jpnevulator  Debian's jpnevulator --read (its own output format; throughput only)
#   baseline     with BENCH_BASELINE=PATH, another mbrtu binary in the same rounds
# MB/s is 10^6 bytes over the time the writes took; CPU per MB is the monitor's user + system
# time from wait4 over the whole run.
# Goals: mbrtu at least 0.8 times the floor's MB/s and at most 1.25 times its CPU per MB.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
bench_prepare

rounds=${READ_ROUNDS:-5}
mib=${READ_MIB:-16}
bench_heading "read: $mib MiB floods through a pty, $rounds rounds ($(bench_machine))"
cd "$scratch"
mapfile -t baseline < <(bench_baseline rx "${BENCH_BASELINE:-}" read)
bench_run "$bin/ptybench" flood -r "$rounds" -w 1 -m "$mib" -s "$scratch/read.tsv" \
  :: floor - "$bin/floor_read" @PTY@ \
  :: mbrtu rx "$mbrtu" read \
  :: jpnevulator - jpnevulator --read --tty @PTY@ \
  "${baseline[@]}"

summary=$scratch/read.tsv
bench_versus_baseline "$summary" mb_per_s_median "MB/s"
bench_versus_baseline "$summary" cpu_ms_per_mb_median "CPU per MB"
fails=$(bench_field "$summary" mbrtu failures)
echo "mbrtu's logged hex equals the input in $((rounds - ${fails:-$rounds})) of $rounds rounds"
bench_goal "read: mbrtu / floor MB/s, ratio of medians" \
  "$(bench_field "$summary" mbrtu throughput_ratio_of_medians)" ">=" 0.8
bench_goal "read: mbrtu / floor MB/s, median of the per-round ratios" \
  "$(bench_field "$summary" mbrtu throughput_paired_ratio)" ">=" 0.8
bench_goal "read: mbrtu / floor CPU per MB, ratio of medians" \
  "$(bench_field "$summary" mbrtu cpu_ratio_of_medians)" "<=" 1.25
bench_goal "read: mbrtu / floor CPU per MB, median of the per-round ratios" \
  "$(bench_field "$summary" mbrtu cpu_paired_ratio)" "<=" 1.25
bench_goal "read: mbrtu's logged hex equals the input (rounds failing)" \
  "$(bench_field "$summary" mbrtu failures)" "<=" 0
if [ -n "${BENCH_KEEP:-}" ]; then
  cp "$summary" "$BENCH_KEEP/"
fi
exit "$bench_failed"
