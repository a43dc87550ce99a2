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
#
# The list goes in groups by the commands that ran each function, the
# in-process listings first: a function the branches listing runs comes
# before every one it does not, and so on for the commits listing, --help
# and the service road. Each command's functions then lie in few runs, and
# the code that only the service road needs (most of the RPC framework,
# whose files the linker moves whole) stays out of the listings' pages.
set -eu
build=$(cd "$1" && pwd)
store=$2
project=$3
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'HOME="$work/home" "$build/varnel-cli/varneld" stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir "$work/home"

# profile GROUP COMMAND...: GROUP is the command's place in the list.
profile() {
  group=$1
  shift
  HOME="$work/home" RAVEN_DSN= APP_ENV= VARNELD_BIN_PATH="$build/varnel-cli/varneld" \
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/profile.$group.%p" "$@" >/dev/null 2>&1
}
cli="$build/varnel-cli/varnel-cli --store $store --user-id u1 --user-name U --user-email u@example.com"
profile 1 $cli branches list --project-id "$project"
profile 2 $cli commits list --project-id "$project" --branch-id master
profile 3 $cli --help
# Through the service: the client, and the start that finds the service.
HOME="$work/home" "$build/varnel-cli/varneld" start -d --user-id u1 --user-name U --user-email u@example.com \
  --store-path "$store" >/dev/null
profile 4 $cli --varneld commits list --project-id "$project" --branch-id master
profile 5 "$build/varnel-cli/varneld" start -d --user-id u1 --user-name U --user-email u@example.com \
  --store-path "$store"

# Each function once, by its linker name, that the programs define (not the
# shared C library's); callgrind's recursion marks dropped. Its key is the
# groups that ran it ("124"): sorted by key, the functions of group 1 come
# first, and among the rest those of group 2, and so on.
nm --defined-only "$build/varnel-cli/varnel-cli" "$build/varnel-cli/varneld" | awk 'NF == 3 { print $3 }' |
  LC_ALL=C sort -u > "$work/defined"
for group in 1 2 3 4 5; do
  cat "$work"/profile.$group.* | sed -n -E 's/^c?fn=\([0-9]+\) (.+)$/\1/p' | sed -E "s/'[0-9]+$//" |
    LC_ALL=C sort -u | LC_ALL=C comm -12 - "$work/defined" | sed "s/^/$group /"
done | awk '{ key[$2] = key[$2] $1 } END { for (name in key) print key[name], name }' | LC_ALL=C sort |
  cut -d' ' -f2 > "$root/cmake/hot_symbols.txt"
wc -l "$root/cmake/hot_symbols.txt"
