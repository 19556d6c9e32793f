#!/usr/bin/env bash
# Set-up, build and one complete transport solve through the CPU unit.
# Arguments are passed to the demo program (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DVORN_BENCH=OFF -- vorn_demo
exec build/bin/vorn_demo "$@"
