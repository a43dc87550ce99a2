#!/usr/bin/env bash
# Builds every layer, program, test and fuzz target with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-sanitize/ and runs the whole suite
# there; any finding, leaks included, fails its test.
#   VARNEL_JOBS                   build and test jobs (all cores by default)
#   VARNEL_SANITIZE_FUZZ_SECONDS  seconds per fuzz target (3 by default: the
#                                 sanitizers slow each run, the plain suite fuzzes longer)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="${VARNEL_JOBS:-$(nproc)}"
# Cache hits across checkouts in other folders (CI clones anew): paths are
# taken relative to the checkout and the build folder is left out of the
# key of objects with debug information; the plain and the sanitized trees
# together outgrow the default five gigabytes.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-25G}"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=ON -DVARNEL_BUILD_BENCH=OFF > /dev/null
cmake --build build-sanitize -j"$jobs"

# AddressSanitizer makes stack frames several times larger: deep recursions
# that fit in 8 MiB (a delta chain at the reader's cap) need more here.
ulimit -s 65536
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export VARNEL_FUZZ_SECONDS="${VARNEL_SANITIZE_FUZZ_SECONDS:-3}"
cd build-sanitize
ctest -j"$jobs" --output-on-failure "$@"
