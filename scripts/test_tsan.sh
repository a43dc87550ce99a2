#!/usr/bin/env bash
# Builds the layers whose work runs on several tasks at once (the service, the
# plug-in messaging and the operations) with ThreadSanitizer into build-tsan/
# and runs their tests there; any data race fails its test.
#   VARNEL_JOBS   build and test jobs (all cores by default)
#   extra arguments go to ctest (-R <regex> narrows the run)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="${VARNEL_JOBS:-$(nproc)}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-25G}"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNEL_TSAN=ON -DVARNEL_BUILD_BENCH=OFF > /dev/null
# Only what the three labels run: their test programs and the two programs the
# service's tests start as children.
cmake --build build-tsan -j"$jobs" --target varnel_varneld_tests varnel_plugin_tests varnel_desktop-api_tests \
  varneld varnel-cli

# The programs run as children report into the test's output too. The tool
# makes the service start several times slower: a detached start waits longer
# for its record.
export VARNELD_TEST_RECORD_MS="${VARNELD_TEST_RECORD_MS:-60000}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
cd build-tsan
ctest -j"$jobs" --output-on-failure -L '^(varneld|plugin|desktop-api)$' "$@"
