#!/usr/bin/env bash
# Footprint: the peak resident set of `mbrtu send` and `mbrtu read` (ru_maxrss from wait4, taken
# by the C launchers, which start them by fork and exec while they are small: the kernel counts
# the address space a child leaves at the exec in its peak), and the sizes of the static, stripped
# cross-built binaries.
#   send: 20 runs against the simulated device (bench/launch.c -f), beside the floor program and
#         exit0, which shows the lowest figure this way of measuring can give
#   read: a 16 MiB flood (bench/ptybench.c flood) and 6 s on a silent line, which includes one
#         5 s wait ending in the time-out lines (bench/ptybench.c idle)
#   size: build/BUILD/mbrtu of each build with a limit in tests/scripts/binary_size_limits.txt
#         (arm32, arm64, mipsel, mips), built by `cmake --preset BUILD && cmake --build --preset
#         BUILD`
# Goals: peak RSS at most 1 MiB (1024 KiB) for each command; each cross-built binary within its
# limit in tests/scripts/binary_size_limits.txt, which the package check holds it to as well.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
bench_prepare

bench_heading "footprint: peak RSS of send and read, sizes of the cross-built binaries ($(bench_machine))"
bench_start_sim_line
bench_run "$bin/launch" -f -r 20 -w 2 -C "$scratch" -s "$scratch/footprint-send.tsv" \
  :: floor 01030204d2 "$bin/floor_send" "$scratch/tool.pty" \
  :: mbrtu "Rx: 01030204d2" "$mbrtu" send 010300000001 \
  :: exit0 "" "$bin/exit0"
echo "(exit0, a process with no memory of its own, shows the lowest figure this way of measuring gives)"
mkdir -p "$scratch/flood" "$scratch/idle"
cd "$scratch/flood"
bench_run "$bin/ptybench" flood -r 1 -w 0 -m 16 -s "$scratch/footprint-flood.tsv" \
  :: mbrtu rx "$mbrtu" read
cd "$scratch/idle"
bench_run "$bin/ptybench" idle -d 6 -s "$scratch/footprint-idle.tsv" :: mbrtu - "$mbrtu" read
cd "$root"

send_rss=$(bench_field "$scratch/footprint-send.tsv" mbrtu rss_max_kib)
flood_rss=$(bench_field "$scratch/footprint-flood.tsv" mbrtu rss_max_kib)
idle_rss=$(bench_field "$scratch/footprint-idle.tsv" mbrtu rss_kib)
read_rss=  # no figure unless both runs gave one
if [ -n "$flood_rss" ] && [ -n "$idle_rss" ]; then
  read_rss=$((flood_rss > idle_rss ? flood_rss : idle_rss))
fi
bench_goal "footprint: peak RSS of mbrtu send, KiB (largest of 20 runs)" "$send_rss" "<=" 1024
bench_goal "footprint: peak RSS of mbrtu read, KiB (flood ${flood_rss:-none}, silent line ${idle_rss:-none})" \
  "$read_rss" "<=" 1024

echo "host binary build/host/mbrtu: $(stat -c %s "$mbrtu") bytes"
# Each build with a limit, and its limit in bytes.
mapfile -t limits < <(awk '$1 !~ /^#/ { print $1, $3 }' "$root/tests/scripts/binary_size_limits.txt")
for preset_limit in "${limits[@]}"; do
  preset=${preset_limit% *}
  echo "building the $preset preset (up to date after the first time) ..."
  (cd "$root" && { [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null; } &&
    cmake --build --preset "$preset" >/dev/null)
  cross=$root/build/$preset/mbrtu
  readelf -h "$cross" | grep -E '^ *(Class|Data|Machine|Flags):'
  bench_goal "footprint: size of the static stripped $preset mbrtu, bytes" "$(stat -c %s "$cross")" \
    "<=" "${preset_limit#* }"
done
if [ -n "${BENCH_KEEP:-}" ]; then
  cp "$scratch"/footprint-*.tsv "$BENCH_KEEP/"
fi
exit "$bench_failed"
