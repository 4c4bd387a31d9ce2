#!/usr/bin/env bash
# Idle: `mbrtu read` on a silent line (a pty nobody writes) for IDLE_SECONDS (default 60),
# measured twice at the same time on two ptys by bench/ptybench.c:
#   - plain: its voluntary context switches from /proc/PID/status before and after (each one a
#     sleep ended, so a wake-up);
#   - under strace -f -c: the system calls it made in the whole run (one poll per wait).
# Goal: at most 13 wake-ups per 60 s (one per 5 s wait, and one to spare for the phase).
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
bench_prepare

seconds=${IDLE_SECONDS:-60}
bench_heading "idle: mbrtu read on a silent line for $seconds s ($(bench_machine))"
mkdir -p "$scratch/plain" "$scratch/traced"
(cd "$scratch/plain" && exec "$bin/ptybench" idle -d "$seconds" -s "$scratch/idle.tsv" \
  :: mbrtu - "$mbrtu" read) &
plain=$!
started+=("$plain")
(cd "$scratch/traced" && exec "$bin/ptybench" idle -d "$seconds" \
  :: mbrtu-strace - strace -f -c -o "$scratch/strace.txt" "$mbrtu" read) >/dev/null &
traced=$!
started+=("$traced")
# A failed run marks the bench as failed; the goal is then stated with what there is.
wait "$plain" || bench_failed=1
wait "$traced" || bench_failed=1

echo "system calls of mbrtu read in the whole traced run ($seconds s waiting, 1 s before it, start-up included):"
touch "$scratch/strace.txt"
cat "$scratch/strace.txt"
polls=$(awk '$NF == "poll" || $NF == "ppoll" { print $4 }' "$scratch/strace.txt")
echo "poll calls: ${polls:-0} in about $((seconds + 1)) s"
wake_ups=$(bench_field "$scratch/idle.tsv" mbrtu wake_ups)
limit=$(awk -v s="$seconds" 'BEGIN { printf "%d", s / 60 * 13 + 0.999 }')
bench_goal "idle: wake-ups of mbrtu read in $seconds s (voluntary context switches)" \
  "$wake_ups" "<=" "$limit"
if [ -n "${BENCH_KEEP:-}" ]; then
  cp "$scratch/idle.tsv" "$scratch/strace.txt" "$BENCH_KEEP/"
fi
exit "$bench_failed"
