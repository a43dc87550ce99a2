/*
 * Builds a fake application bundle whose command-line tool is a shell script, and steers that
 * script through marker files beside it. Tests create markers to change what a run does and read
 * the calls.N files to see how the tool was run. Nothing is kept in memory but the tool's path.
 */
#include "testutil/sketch/app.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "testutil/testutil.h"

namespace testutil::sketch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTool = R"(#!/bin/sh
dir=$(dirname "$0")
n=1
while [ -e "$dir/calls.$n" ]; do n=$((n + 1)); done
: > "$dir/calls.$n.tmp"
for a in "$@"; do printf '%s\0' "$a" >> "$dir/calls.$n.tmp"; done
mv "$dir/calls.$n.tmp" "$dir/calls.$n"
[ -e "$dir/fail.$n" ] && { echo boom >&2; exit 1; }
[ -e "$dir/hang.$n" ] && exec sleep 600
[ -e "$dir/keep" ] && [ "$1" = export ] && cp "$3" "$dir/kept.$n"
out=; items=; scales=1
for a in "$@"; do
  case "$a" in
    --output=*) out=${a#--output=} ;;
    --items=*) items=${a#--items=} ;;
    --scales=*) scales=${a#--scales=} ;;
  esac
done
items=${items#\"}; items=${items%\"}
IFS=,
for id in $items; do
  [ -z "$id" ] || [ -e "$dir/skip.$id" ] && continue
  if [ -e "$dir/names.$id" ]; then
    while read -r name; do printf '\211PNG\r\n\032\n' > "$out/$name"; done < "$dir/names.$id"
  else
    for scale in $scales; do
      scale=${scale# }; suffix=
      [ "$scale" != 1 ] && suffix="@${scale}x"
      printf '\211PNG\r\n\032\n' > "$out/$id$suffix.png"
    done
  fi
done
exit 0
)";

}  // namespace

StandInSketch::StandInSketch(const fs::path& dir) {
  // The variable is set for the whole process and later removed, not restored, so only one of
  // these objects should live at a time.
  setenv("VARNEL_APPLICATIONS_PATH", (dir / "Applications").c_str(), 1);
  const fs::path app = dir / "Applications/Sketch.app";
  WriteFileOrDie(app / "Contents/Info.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                 "<key>CFBundleIdentifier</key><string>com.bohemiancoding.sketch3</string>\n"
                 "<key>CFBundleExecutable</key><string>Sketch</string>\n"
                 "<key>CFBundleVersion</key><string>120</string>\n</dict>\n</plist>\n");
  WriteFileOrDie(app / "Contents/MacOS/Sketch", "#!/bin/sh\nexec sleep 600\n");
  chmod((app / "Contents/MacOS/Sketch").c_str(), 0755);
  tool_ = app / "Contents/Resources/sketchtool/bin/sketchtool";
  WriteFileOrDie(tool_, kTool);
  chmod(tool_.c_str(), 0755);
}

StandInSketch::~StandInSketch() { unsetenv("VARNEL_APPLICATIONS_PATH"); }

std::vector<std::vector<std::string>> StandInSketch::Calls() const {
  std::vector<std::vector<std::string>> calls;
  for (int n = 1; fs::exists(tool_.parent_path() / ("calls." + std::to_string(n))); ++n) {
    const std::string raw = ReadFileOrDie(tool_.parent_path() / ("calls." + std::to_string(n)));
    std::vector<std::string> args;
    // Every argument ends with a NUL: "a\0b\0" gives "a" from 0 to 1 and "b" from 2 to 3, then
    // start is 4, the size, and the loop ends. Empty arguments are kept.
    for (size_t start = 0; start < raw.size();) {
      const size_t end = raw.find('\0', start);
      args.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    calls.push_back(std::move(args));
  }
  return calls;
}

void StandInSketch::ClearCalls() const {
  // Numbering starts at 1 again afterwards, while fail and hang markers stay and apply to the new
  // runs.
  for (int n = 1; fs::remove(tool_.parent_path() / ("calls." + std::to_string(n))); ++n) {
  }
}

void StandInSketch::Mark(std::string_view what, int run) const {
  WriteFileOrDie(tool_.parent_path() / (std::string(what) + "." + std::to_string(run)), "");
}

void StandInSketch::Keep() const { WriteFileOrDie(tool_.parent_path() / "keep", ""); }

std::filesystem::path StandInSketch::Kept(int run) const { return tool_.parent_path() / ("kept." + std::to_string(run)); }

void StandInSketch::Names(std::string_view id, const std::vector<std::string>& names) const {
  std::string lines;
  // The last name needs its line break too, because the script's read loop would drop an
  // unfinished line. An empty list makes the tool write nothing for the id.
  for (const std::string& name : names) lines += name + "\n";
  WriteFileOrDie(tool_.parent_path() / ("names." + std::string(id)), lines);
}

void StandInSketch::Skip(std::string_view id) const {
  WriteFileOrDie(tool_.parent_path() / ("skip." + std::string(id)), "");
}

}  // namespace testutil::sketch
