#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job. Until the
# command-line program exists, the main job is the build itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
echo "varnel: built into build/"
