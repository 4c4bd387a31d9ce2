#!/usr/bin/env bash
# cmake/build_commit.cmake names the commit a build came from: the first 12 hex digits of HEAD of
# the sources' own checkout, "plus changes not committed" once a tracked file differs (untracked
# files do not count), and "unknown commit" for sources outside git or inside another repository.
# Its header is rewritten only when the text changes.
# Usage: build_commit_test.sh SCRIPT
set -euo pipefail
script="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# The commit line the script writes for sources in $1 (git being $2 when given).
commit_of() {
  cmake -DSOURCE_DIR="$1" -DOUTPUT="$work/build_commit.h" -DVERSION=9.8.7 ${2:+-DGIT="$2"} \
    -P "$script"
  grep -q '^#define MBRTU_VERSION "9.8.7"$' "$work/build_commit.h" || echo "no version"
  sed -n 's/^#define MBRTU_COMMIT "\(.*\)"$/\1/p' "$work/build_commit.h"
}
expect() {
  local what="$1" dir="$2" wanted="$3" git="${4:-}" got
  got="$(commit_of "$dir" "$git")"
  if [ "$got" != "$wanted" ]; then
    echo "FAILED: $what: \"$got\", not \"$wanted\"" >&2
    failures=$((failures + 1))
  fi
}

mkdir "$work/plain"
expect "sources outside git" "$work/plain" "unknown commit"

repo="$work/repo"
git init -q "$repo"
echo one >"$repo/tracked"
git -C "$repo" add tracked
git -C "$repo" -c user.name=t -c user.email=t@example.invalid commit -q -m one
head="$(git -C "$repo" rev-parse HEAD)"
expect "a clean checkout" "$repo" "commit ${head:0:12}"
echo new >"$repo/untracked"
expect "an untracked file" "$repo" "commit ${head:0:12}"
before="$(stat -c %Y.%i "$work/build_commit.h")"
sleep 1.1
commit_of "$repo" >/dev/null
[ "$(stat -c %Y.%i "$work/build_commit.h")" = "$before" ] || {
  echo "FAILED: the same text rewrote the header" >&2
  failures=$((failures + 1))
}
echo two >"$repo/tracked"
expect "a changed tracked file" "$repo" "commit ${head:0:12} plus changes not committed"
mkdir "$repo/unpacked"
expect "sources unpacked inside another repository" "$repo/unpacked" "unknown commit"
expect "no git" "$repo" "unknown commit" /nonexistent/git

[ "$failures" = 0 ] || exit 1
echo "build commit: all cases named as expected"
