#!/usr/bin/env bash
# Round trip of one request as a whole process: spawn, settings, open, write 01 03 00 00 00 01
# and its CRC, read the whole 7-byte answer, exit. Against the simulated device on a pty of its
# own, four contenders in turn within every round (SEND_ROUNDS, default 200):
#   floor      bench/floor_send.c: the same system calls on the device, nothing else (static)
#   mbrtu      build/host/mbrtu send 010300000001 (settings from config.json)
#   libmodbus  bench/modbus_client.c: modbus_new_rtu, connect, modbus_read_registers, close
#   mbpoll     Debian's mbpoll reading holding register 1 once
#   baseline   with BENCH_BASELINE=PATH, another mbrtu binary (a build before a change) in the
#              same rounds, and mbrtu's figures over its own
# Goals: mbrtu's median wall time at most 1.15 times the floor's, and below libmodbus's.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
bench_prepare

rounds=${SEND_ROUNDS:-200}
bench_heading "send: round trip as a whole process, $rounds rounds ($(bench_machine))"
bench_start_sim_line
tool=$scratch/tool.pty
# Every run must show the device's answer: 01 03 02 04 d2 and the CRC, or register value 1234.
mapfile -t baseline < <(bench_baseline "Rx: 01030204d2" "${BENCH_BASELINE:-}" send 010300000001)
bench_run "$bin/launch" -r "$rounds" -w 5 -C "$scratch" -s "$scratch/send.tsv" \
  :: floor 01030204d2 "$bin/floor_send" "$tool" \
  :: mbrtu "Rx: 01030204d2" "$mbrtu" send 010300000001 \
  :: libmodbus 1234 "$bin/modbus_client" "$tool" \
  :: mbpoll 1234 mbpoll -m rtu -a 1 -r 1 -c 1 -t 4 -1 -b 9600 -d 8 -s 1 -P none "$tool" \
  "${baseline[@]}"

summary=$scratch/send.tsv
# Where a difference comes from: the page faults in the table (from wait4), what one costs on this
# machine, and the system calls of one run of each.
syscalls() {
  (cd "$scratch" && strace -f -c -o "$scratch/strace.txt" "$@" >/dev/null 2>&1) || true
  awk '$NF == "total" { print $4 }' "$scratch/strace.txt"
}
echo "system calls in one run (strace -f -c): floor $(syscalls "$bin/floor_send" "$tool")," \
  "mbrtu $(syscalls "$mbrtu" send 010300000001), libmodbus $(syscalls "$bin/modbus_client" "$tool")"
bench_versus_baseline "$summary" wall_median_us "median wall time"
bench_versus_baseline "$summary" ratio_of_medians "ratio to the floor"
fault_us=$("$bin/faultcost")
extra=$(awk -v m="$(bench_field "$summary" mbrtu page_faults_median)" \
  -v f="$(bench_field "$summary" floor page_faults_median)" 'BEGIN { print m - f }')
echo "one page fault takes about $fault_us us here (bench/faultcost.c); mbrtu takes $extra more" \
  "than the floor: about $(awk -v n="$extra" -v c="$fault_us" 'BEGIN { printf "%.0f", n * c }') us"
bench_goal "send: mbrtu / floor, ratio of median wall times" \
  "$(bench_field "$summary" mbrtu ratio_of_medians)" "<=" 1.15
bench_goal "send: mbrtu / floor, median of the per-round ratios" \
  "$(bench_field "$summary" mbrtu median_paired_ratio)" "<=" 1.15
bench_goal "send: mbrtu median wall (us) below libmodbus's ($(bench_field "$summary" libmodbus wall_median_us) us)" \
  "$(bench_field "$summary" mbrtu wall_median_us)" "<" "$(bench_field "$summary" libmodbus wall_median_us)"
if [ -n "${BENCH_KEEP:-}" ]; then
  cp "$summary" "$BENCH_KEEP/"
fi
exit "$bench_failed"
