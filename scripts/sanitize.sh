#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (g++, the sanitize
# preset: build/sanitize) and runs every test through CTest. Undefined behaviour is built not to
# recover, so it fails the test that meets it, as does any leak or bad access.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh sanitize
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
ctest --preset sanitize -j"$(nproc)"
