#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the fuzz preset: build/fuzz) and runs each for a
# bounded time. FUZZ_SECONDS sets the time per target (default 60). Each run starts from a scratch copy of
# fuzz/corpus/<target>, so the repository is never written; a finding fails the script and its
# input is kept in the scratch directory that the script names.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"

bash scripts/install-deps.sh fuzz
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

scratch="$(mktemp -d "${TMPDIR:-/tmp}/mbrtu-fuzz.XXXXXX")"
status=0
for name in settings hex; do
  corpus="$scratch/$name"
  cp -r "fuzz/corpus/$name" "$corpus"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=("-dict=fuzz/$name.dict")
  echo "fuzzing $name for ${seconds} s"
  # -timeout makes a hang a finding; the corpus directory takes the new inputs.
  if ./build/fuzz/fuzz/${name}_fuzzer "$corpus" "${dict[@]}" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$scratch/$name-" \
      >"$scratch/$name.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$scratch/$name.log"
    echo "corpus: $(find "fuzz/corpus/$name" -type f | wc -l) seeds," \
      "$(find "$corpus" -type f | wc -l) after the run"
  else
    status=1
    tail -n 60 "$scratch/$name.log"
    echo "FINDING in $name: inputs and log kept in $scratch" >&2
  fi
done
if ((status == 0)); then rm -rf "$scratch"; fi
exit "$status"
