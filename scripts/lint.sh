#!/usr/bin/env bash
# The style checks, first in scripts/test.sh: clang-format (.clang-format) in check mode on every
# C and C++ source, shellcheck (.shellcheckrc) on every shell script, the build tree left out.
# Names each file that differs and each finding; any of them fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

sources=()
scripts=()
while IFS= read -r -d '' file; do
  case $file in
    *.c | *.cpp | *.h) sources+=("$file") ;;
    *.sh) scripts+=("$file") ;;
    # A script without a suffix is known by its first line (.ci/run).
    *) [[ ${file##*/} == *.* ]] || ! head -n 1 "$file" | grep -qE '^#!.*\b(ba|da)?sh\b' ||
      scripts+=("$file") ;;
  esac
done < <(find . \( -path ./build -o -path ./.git \) -prune -o -type f -print0 | sort -z)

status=0
echo "lint: clang-format on ${#sources[@]} C and C++ sources"
clang-format --dry-run --Werror "${sources[@]}" || status=1
echo "lint: shellcheck on ${#scripts[@]} shell scripts"
shellcheck "${scripts[@]}" || status=1
if ((status)); then
  echo "lint: style faults above (clang-format -i FILE rewrites a source in the style)" >&2
fi
exit "$status"
