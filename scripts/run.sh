#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: a new project in a
# store of its own, a Sketch file of the corpus saved into it and committed,
# the project's files and commits listed, and the file exported back into a
# .sketch that unzip checks; then the same export once more through the
# background service, which is stopped at the end.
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
# The token travels in the environment, where other users cannot read it.
export HOME="$work/home" VARNEL_APPLICATIONS_PATH="$work/apps" VARNELD_USER_TOKEN=t
"$cli" --version
"$cli" system app-path com.bohemiancoding.sketch3
user=(--store "$work/store" --user-id u1 --user-name "Main Road" --user-email main@example.com)
project=0c9a3d2e-4b5f-4e61-9a7b-8c9d0e1f2a3b
"$cli" "${user[@]}" projects init "$project"
doc="${VARNEL_SHARED_DIR:-../shared}/corpus/sketch/Geranium--icon.sketch"
file=5b8e2c1a-7d3f-4a6e-9c0b-1f2e3d4c5b6a
"$cli" "${user[@]}" files save "$doc" --project-id "$project" --branch-id master --file-id "$file" \
  --name Geranium --read-metadata=false
"$cli" "${user[@]}" files commit "$file" --project-id "$project" --branch-id master --message "First version"
"$cli" "${user[@]}" files list --project-id "$project"
"$cli" "${user[@]}" commits list --project-id "$project" --branch-id master
"$cli" "${user[@]}" files export --project-id "$project" "$file" "$work/out.sketch"
unzip -tq "$work/out.sketch"
stop_service() { build/varnel-cli/varneld stop > /dev/null 2>&1 || true; rm -rf "$work"; }
trap stop_service EXIT
"$cli" "${user[@]}" --varneld files export --project-id "$project" "$file" "$work/out2.sketch"
unzip -tq "$work/out2.sketch"
