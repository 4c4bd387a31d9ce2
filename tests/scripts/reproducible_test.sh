#!/usr/bin/env bash
# Checks that the packages can be rebuilt bit for bit: builds them with scripts/package.sh in two
# fresh clones of the commit checked out (HEAD as the test starts), in different directories,
# one after the other, the second under another umask, time zone and locale, sharing no build,
# and compares each .deb of the one with the other's byte for byte. Every file must be stamped
# with the commit's time.
# It tests the commit: changes and files not committed are not in it, and are listed when there
# are some.
# Usage: reproducible_test.sh [PRESET...]   (package.sh's presets that make packages: host arm32
# arm64 mipsel by default; the host one is built without its tests)
set -euo pipefail
root="$(git -C "$(dirname "$0")" rev-parse --show-toplevel)"
presets=("$@")
((${#presets[@]})) || presets=(host arm32 arm64 mipsel)

# The commit as the test starts: both clones check it out, whatever is committed meanwhile.
commit="$(git -C "$root" rev-parse HEAD)"
uncommitted="$(git -C "$root" status --porcelain)"
if [ -n "$uncommitted" ]; then
  echo "reproducible packages: changes not committed are left out, ${commit:0:12} is tested:"
  echo "$uncommitted"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
first="$work/one/mbrtu"
second="$work/a/different/place/mbrtu"

# Clones the commit into $1 and makes its packages there; the rest of the arguments go in front
# of package.sh (an environment to run it in).
package_in() {
  local clone="$1"
  shift
  git clone --quiet --no-local --no-checkout "$root" "$clone"
  git -C "$clone" checkout --quiet --detach "$commit"
  if [[ " ${presets[*]} " == *" host "* ]]; then
    (cd "$clone" && cmake --preset host -DBUILD_TESTING=OFF >/dev/null)
  fi
  (cd "$clone" && env -u SOURCE_DATE_EPOCH "$@" bash scripts/package.sh "${presets[@]}" >/dev/null)
}

started=$SECONDS
package_in "$first"
(umask 077 && package_in "$second" TZ=Pacific/Kiritimati LC_ALL=C.UTF-8)

failures=0
commit_time="$(TZ=UTC0 date -d "@$(git -C "$root" log -1 --format=%ct "$commit")" '+%F %T')"
count=0
for package in "$first"/build/packages/*.deb; do
  name="${package##*/}"
  count=$((count + 1))
  if ! cmp "$package" "$second/build/packages/$name"; then
    echo "FAILED: $name differs between the two builds" >&2
    failures=$((failures + 1))
  fi
  for built in "$package" "$second/build/packages/$name"; do
    [ -f "$built" ] || continue
    stamps="$(dpkg-deb --fsys-tarfile "$built" | TZ=UTC0 tar -tv --full-time |
      awk '{print $4, $5}' | sort -u)"
    if [ "$stamps" != "$commit_time" ]; then
      echo "FAILED: $built: files stamped $(tr '\n' ' ' <<<"$stamps")not $commit_time, the commit's" >&2
      failures=$((failures + 1))
    fi
  done
done
second_count="$(find "$second/build/packages" -name '*.deb' | wc -l)"
if [ "$count" = 0 ] || [ "$count" != "$second_count" ]; then
  echo "FAILED: $count packages from the first build, $second_count from the second" >&2
  failures=$((failures + 1))
fi
[ "$failures" = 0 ] || exit 1
echo "reproducible packages: $count identical .debs from two clones of ${commit:0:12}" \
  "($((SECONDS - started)) s)"
