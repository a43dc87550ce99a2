// Reading an .xd package of over 50 MB (a corpus package's artboards and
// resource files repeated) into the file model, against `unzip -p` of each
// entry piped into python3's json.load (JSON entries) or sha1sum (resource
// files). Each side runs in a child process so that its peak memory is its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "files/fileapi/file.h"
#include "files/xd/reader.h"
#include "internal/timing.h"
#include "internal/xd_package.h"

namespace fs = std::filesystem;

int main() {
  const fs::path work = fs::temp_directory_path() / ("xd-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path pkg = bench::MakeBigXdPackage(VARNEL_SHARED_DIR, work, 52000000);
  if (pkg.empty()) return 1;
  const double mb = fs::file_size(pkg) / 1e6;
  std::printf("package: %.1f MB\n", mb);

  const base::Context ctx = base::Context::Background();
  const bench::ChildRun ours = bench::MeasureChild([&] { return files::xd::NewPathReader(pkg)->Read(ctx) ? 0 : 1; });
  const std::string p = "'" + pkg.string() + "'";
  const std::string reference =
      "set -e; for e in $(zipinfo -1 " + p + "); do case \"$e\" in "
      "manifest|artwork/*|resources/graphics/*|interactions/*) unzip -p " + p +
      " \"$e\" | /usr/bin/python3 -c 'import json,sys; json.load(sys.stdin)';; "
      "resources/*) unzip -p " + p + " \"$e\" | sha1sum > /dev/null;; esac; done";
  const bench::ChildRun theirs = bench::MeasureChild([&] { return std::system(reference.c_str()) == 0 ? 0 : 1; });
  fs::remove_all(work);
  if (!ours.ok || !theirs.ok) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("read: ours %.2f s, unzip -p | python3 json.load / sha1sum %.2f s: %.2fx; our peak %.0f MB (%.2fx the package)\n",
              ours.seconds, theirs.seconds, ours.seconds / theirs.seconds, ours.peak_kib / 1e3,
              ours.peak_kib / 1e3 / mb);
  return 0;
}
