# shellcheck shell=sh
# Sourced by the guest's console shell (dash) from the disk that carries the package: the few
# steps the stage's cases take in the guest more than once.

# Writes /etc/mbrtu/BUS/config.json: BUS ADDRESS BAUD (8N1).
bus_config() {
  mkdir -p "/etc/mbrtu/$1"
  printf '{"Address": "%s", "BaudRate": %s, "DataBits": 8, "StopBits": 1, "Parity": "N"}\n' \
    "$2" "$3" >"/etc/mbrtu/$1/config.json"
}

# How many lines UNIT has in the journal of this boot: what a case reads its lines after.
mark() {
  journalctl -b -u "$1" -q -o cat --no-pager | wc -l
}

# UNIT's lines in the journal of this boot after the first MARK, with their times (seconds
# since 1970).
lines_after() {
  journalctl -b -u "$1" -o short-unix -q --no-pager | tail -n "+$(($2 + 1))"
}

# What UNIT logged after MARK, in short, a FIELD=VALUE a line: the number of Rx lines that carry
# bytes, the most of them within 30 s, and the times of the first and the last (seconds since
# 1970); the bytes as hex in order (their count and SHA-256; the hex itself stays in /tmp/rx.hex);
# the times of the timeout lines since the last bytes (each followed by an empty Rx line, as it
# must be); and every other line of mbrtu's but the settings line, quoted.
rx_summary() {
  : >/tmp/rx.hex
  lines_after "$1" "$2" | awk -v hexfile=/tmp/rx.hex '
    $3 !~ /^mbrtu\[/ { next }
    / Rx: [0-9a-f]+$/ {
      n++; if (!first) first = $1; last = $1; timeouts = ""; printf "%s", $NF > hexfile
      at[n] = $1; while (at[n] - at[oldest + 1] >= 30) oldest++
      if (n - oldest > busiest) busiest = n - oldest
      next
    }
    / serial: timeout$/ { pending = $1; next }
    / Rx: ?$/ && pending { timeouts = timeouts " " pending; pending = ""; next }
    /: \{ [^ ]+ [0-9]+ [5-8] [12] [NEO]}$/ { next }
    { sub(/^[0-9.]+ [^ ]+ [^ ]+ /, ""); print "other=" $0 }
    END {
      printf "lines=%d\nbusiest=%d\nfirst=%s\nlast=%s\n", n, busiest, first, last
      printf "timeouts=%s\n", timeouts
    }'
  printf 'hexchars=%s\nhexsum=%s\n' "$(wc -c </tmp/rx.hex)" "$(sha256sum </tmp/rx.hex | cut -c1-64)"
}

# Waits up to SECONDS for PATH to be there (or, with "gone", not to be).
wait_path() {
  tries=$(($1 * 5))
  while [ "$tries" -gt 0 ]; do
    if [ "$3" = gone ]; then [ -e "$2" ] || return 0; else [ -e "$2" ] && return 0; fi
    sleep 0.2
    tries=$((tries - 1))
  done
  return 1
}
