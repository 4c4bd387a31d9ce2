#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (g++, build/sanitize)
# and runs every test through CTest. Undefined behaviour is built not to recover, so it fails
# the test that meets it, as does any leak or bad access.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMBRTU_SANITIZE=ON \
  -DMBRTU_WERROR=ON >/dev/null
cmake --build build/sanitize -j2
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
ctest --test-dir build/sanitize -j2 --output-on-failure
