#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest; then runs them again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and fuzzes the decoders (FUZZ_SECONDS each,
# 60 by default).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release -DMBRTU_WERROR=ON >/dev/null
cmake --build build/host -j"$(nproc)"
ctest --test-dir build/host -j"$(nproc)" --output-on-failure
bash scripts/sanitize.sh
bash scripts/fuzz.sh
