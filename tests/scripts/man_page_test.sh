#!/usr/bin/env bash
# The manual page renders without a single groff warning, on a UTF-8 terminal and on a plain ASCII
# one alike.
# Usage: man_page_test.sh PAGE
set -euo pipefail
page="$1"
status=0
for device in utf8 ascii; do
  warnings="$(groff -man -T"$device" -ww -z "$page" 2>&1 >/dev/null)"
  if [ -n "$warnings" ]; then
    echo "groff -T$device warns about $page:" >&2
    echo "$warnings" >&2
    status=1
  fi
done
exit "$status"
