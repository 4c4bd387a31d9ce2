#!/usr/bin/env bash
# Start-up: `mbrtu nothing` (reads and decodes config.json, prints the settings line, ends with
# status 0 since "nothing" names no command) against /bin/true, in turn, STARTUP_RUNS times each
# (default 500), both spawned and timed by bench/launch.c (posix_spawn to wait4).
# Goal: mbrtu's median wall time at most 1.1 times /bin/true's.
# STARTUP_OTHER="NAME=PATH ..." runs further mbrtu binaries in the same rounds (a build with and
# one without a change, say) and gives each one's median against the first of them.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
bench_prepare

runs=${STARTUP_RUNS:-500}
bench_heading "start-up: mbrtu nothing against /bin/true, $runs runs each ($(bench_machine))"
printf '{"GateWay":"bench","Address":"/dev/ttyS1","BaudRate":9600,"DataBits":8,"StopBits":1,"Parity":"N"}\n' \
  >"$scratch/config.json"
contenders=()
settings_line="{bench /dev/ttyS1 9600 8 1 N}"
others=()
read -r -a other_binaries <<<"${STARTUP_OTHER:-}"
for named in "${other_binaries[@]}"; do
  others+=("${named%%=*}")
  contenders+=(:: "${named%%=*}" "$settings_line" "${named#*=}" nothing)
done
bench_run "$bin/launch" -r "$runs" -w 10 -C "$scratch" -s "$scratch/startup.tsv" \
  :: true "" /bin/true \
  :: mbrtu "$settings_line" "$mbrtu" nothing "${contenders[@]}"

bench_goal "start-up: mbrtu nothing / /bin/true, ratio of median wall times" \
  "$(bench_field "$scratch/startup.tsv" mbrtu ratio_of_medians)" "<=" 1.1
bench_goal "start-up: mbrtu nothing / /bin/true, median of the per-round ratios" \
  "$(bench_field "$scratch/startup.tsv" mbrtu median_paired_ratio)" "<=" 1.1
for name in "${others[@]:1}"; do
  awk -F'\t' -v base="${others[0]}" -v name="$name" '
    $1 == base { median = $4; paired = $12 }
    $1 == name { m = $4; p = $12 }
    END {
      if (!median || !m) exit
      printf "%s / %s: ratio of median wall times %.4f (%.1f us / %.1f us),", name, base,
        m / median, m, median
      printf " of the medians of the per-round ratios to /bin/true %.4f\n", p / paired
    }' \
    "$scratch/startup.tsv"
done
if [ -n "${BENCH_KEEP:-}" ]; then
  cp "$scratch/startup.tsv" "$BENCH_KEEP/"
fi
exit "$bench_failed"
