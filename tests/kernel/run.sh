#!/usr/bin/env bash
# The kernel stage (docs/kernel-stage.md; tests/kernel/stage.py, whose head says what each of its
# modules does):
#   tests/kernel/run.sh [HOST_BUILD [ARM32_BUILD [ARM64_BUILD [MIPSEL_BUILD]]]]
# (build/host, build/arm32, build/arm64 and build/mipsel by default; MBRTU_KERNEL_BOARDS=imx6q,raspi2b
# for some boards only; only the builds the boards chosen run are needed).
set -euo pipefail
exec python3 -B "$(dirname "$0")/stage.py" "$@"
