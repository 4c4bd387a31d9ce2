#!/usr/bin/env bash
# Runs mbrtu against a simulated Modbus RTU device: no serial hardware needed.
#
# Installs what is missing, builds mbrtu and the device simulator in build/host, and sets up
# everything in a scratch directory:
#  1. "send": modbus_sim makes a pty and serves as unit 1 on it, holding what README's examples
#     read (its defaults: holding registers 0 and 1 hold 1 and 42, as in README's Quick start);
#     mbrtu opens its other end. mbrtu reads two registers, writes one and reads them again; the
#     device's own log of the exchanges follows.
#  2. "read": mbrtu watches a line on which mbpoll, a libmodbus client, as the master polls a
#     second simulated device. socat copies both directions of that line into a third pty, the
#     one mbrtu reads. Each line of theirs says whose it is.
# Every process it starts is stopped by its pid when it ends, however it ends (scripts/sim-lines.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh demo
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset host >/dev/null
cmake --build --preset host --target mbrtu modbus_sim >/dev/null
mbrtu=$PWD/build/host/mbrtu
modbus_sim=$PWD/build/host/sim/modbus_sim

# shellcheck source=sim-lines.sh
source scripts/sim-lines.sh demo

write_config() {
  printf '{"GateWay":"demo","Address":"%s","BaudRate":9600,"DataBits":8,"StopBits":1,"Parity":"N"}\n' \
    "$1" >"$scratch/config.json"
}

# mbrtu runs in the scratch directory, where its config.json is; a failure is shown, not fatal.
run_mbrtu() {
  (cd "$scratch" && "$mbrtu" "$@") || echo "(mbrtu ended with status $?)"
}

heading() { printf '\n== %s\n' "$*"; }

# 1. send
start_device --pty "$scratch/tool.pty" --log "$scratch/device.log"
write_config "$scratch/tool.pty"
heading "config.json:"
cat "$scratch/config.json"

heading "mbrtu send 010300000002: unit 1, read holding registers 0 and 1 (1 and 42: 0001 002a)"
run_mbrtu send 010300000002
heading "mbrtu send 0106000100ff: unit 1, write 255 (00ff) into holding register 1"
run_mbrtu send 0106000100ff
heading "mbrtu send 010300000002: register 1 now holds 255 (00ff)"
run_mbrtu send 010300000002
heading "what the device took (rx) and answered (tx):"
cat "$scratch/device.log"

# 2. read. The copy of the line is in place before anything speaks on it, so mbrtu sees it all.
link_ptys "$scratch/tap-in.pty" "$scratch/tap.pty"
link_ptys "$scratch/master.pty" "$scratch/bus.pty" -r "$scratch/tap-in.pty" -R "$scratch/tap-in.pty"
start_device --device "$scratch/bus.pty"
write_config "$scratch/tap.pty"
heading "mbrtu read on a copy of a line where mbpoll, a libmodbus client, polls unit 1 three times,
   once a second: \"mbrtu read:\" marks the tool's lines, \"mbpoll:\" the registers the client read"
# The monitor's lines, both its settings line and its log, each marked as the tool's.
exec {marked}> >(exec sed -u 's/^/mbrtu read: /')
marker=$!
(cd "$scratch" && exec "$mbrtu" read) >&"$marked" 2>&1 &
reader=$!
started+=("$reader")
# Polling starts once mbrtu has the pty open (or has ended).
tap=$(readlink -f "$scratch/tap.pty")
for _ in $(seq 100); do
  kill -0 "$reader" 2>/dev/null || break
  for fd in /proc/"$reader"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$tap" ] && break 2
  done
  sleep 0.1
done
for poll in 1 2 3; do
  echo "-- mbpoll, poll $poll:"
  mbpoll -m rtu -b 9600 -d 8 -s 1 -P none -a 1 -0 -r 0 -c 2 -t 4 -1 "$scratch/master.pty" |
    grep '^\[' | sed 's/^/mbpoll:     /' || echo "(mbpoll got no answer)"
  sleep 1
done
heading "stopping mbrtu read"
kill -TERM "$reader" 2>/dev/null || true
wait "$reader" 2>/dev/null || true
exec {marked}>&-
wait "$marker" 2>/dev/null || true
echo "done"
