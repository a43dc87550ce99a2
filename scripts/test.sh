#!/usr/bin/env bash
# Builds, then runs every test; ctest's summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest -j"$(nproc)" --output-on-failure "$@"
