#!/usr/bin/env bash
# The service stage (docs/service-stage.md; tests/service/stage.py says what each module does):
#   tests/service/run.sh [PACKAGE]   (the amd64 package in build/packages by default)
set -euo pipefail
exec python3 -B "$(dirname "$0")/stage.py" "$@"
