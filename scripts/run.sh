#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job. The command-line
# program's commands that need the version store come with later work; for
# now the job runs the program itself: its version, the look-up of an
# application bundle in a stand-in applications folder, and a new project in
# a store of its own, listed and checked for changes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cli=build/varnel-cli/varnel-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/apps/Sketch.app/Contents/MacOS"
cat > "$work/apps/Sketch.app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.bohemiancoding.sketch3</string></dict></plist>
PLIST
HOME="$work/home" "$cli" --version
HOME="$work/home" VARNEL_APPLICATIONS_PATH="$work/apps" "$cli" system app-path com.bohemiancoding.sketch3
user=(--store "$work/store" --user-id u1 --user-name "Main Road" --user-email main@example.com --user-token t)
project=0c9a3d2e-4b5f-4e61-9a7b-8c9d0e1f2a3b
HOME="$work/home" "$cli" "${user[@]}" projects init "$project"
HOME="$work/home" "$cli" "${user[@]}" files list --project-id "$project"
HOME="$work/home" "$cli" "${user[@]}" projects has-changes "$project"
