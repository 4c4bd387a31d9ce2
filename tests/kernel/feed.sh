#!/usr/bin/env bash
# feed.sh PTY FILE: writes FILE into the pty PTY (raw, without echo, set up by the caller) in
# batches of varied sizes with short pauses between them, as a device on a busy line would.
set -euo pipefail
pty=$1 file=$2

sizes=(1 2 3 16 17 64 100 255 256 511 1024)
size=$(stat -c %s "$file")
exec 3>"$pty"
offset=0
batch=0
while ((offset < size)); do
  count=${sizes[batch % ${#sizes[@]}]}
  ((count <= size - offset)) || count=$((size - offset))
  dd if="$file" iflag=skip_bytes,count_bytes skip="$offset" count="$count" bs=4096 status=none >&3
  offset=$((offset + count))
  batch=$((batch + 1))
  sleep 0.02
done
exec 3>&-
