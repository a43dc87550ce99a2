#!/bin/sh
# Writes cmake/hot_symbols.txt: the functions that the programs run at start
# and in the listings, which the linker places together at the front of the
# programs' code (varnel_program). A command touches a few thousand
# functions spread over 20 MB of code, and each page it touches counts in
# its resident memory; placed together they fill far fewer pages.
#
# Usage: scripts/hot_symbols.sh BUILD_DIR STORE PROJECT_ID
# STORE holds the project PROJECT_ID with a history on master and a few
# branches. Needs valgrind. Names that later vanish from the code are
# skipped by the linker; regenerate when the hot paths change.
set -eu
build=$(cd "$1" && pwd)
store=$2
project=$3
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'HOME="$work/home" "$build/varnel-cli/varneld" stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir "$work/home"

profile() {
  HOME="$work/home" RAVEN_DSN= APP_ENV= VARNELD_BIN_PATH="$build/varnel-cli/varneld" \
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/profile.%p" "$@" >/dev/null 2>&1
}
cli="$build/varnel-cli/varnel-cli --store $store --user-id u1 --user-name U --user-email u@example.com"
profile $cli --help
profile $cli commits list --project-id "$project" --branch-id master
profile $cli branches list --project-id "$project"
# Through the service: the client, and the start that finds the service.
HOME="$work/home" "$build/varnel-cli/varneld" start -d --user-id u1 --user-name U --user-email u@example.com \
  --store-path "$store" >/dev/null
profile $cli --varneld commits list --project-id "$project" --branch-id master
profile "$build/varnel-cli/varneld" start -d --user-id u1 --user-name U --user-email u@example.com \
  --store-path "$store"

# Each function once, by its linker name, that the programs define (not the
# shared C library's); callgrind's recursion marks dropped.
nm --defined-only "$build/varnel-cli/varnel-cli" "$build/varnel-cli/varneld" | awk 'NF == 3 { print $3 }' |
  LC_ALL=C sort -u > "$work/defined"
cat "$work"/profile.* | sed -n -E 's/^c?fn=\([0-9]+\) (.+)$/\1/p' | sed -E "s/'[0-9]+$//" | LC_ALL=C sort -u |
  LC_ALL=C comm -12 - "$work/defined" > "$root/cmake/hot_symbols.txt"
wc -l "$root/cmake/hot_symbols.txt"
