// Writing the document of the XD reader benchmark (a package of over 50 MB)
// into a package, against `zip -r -5` of the same entries exploded into a
// folder (and against zip with the methods we use: resource files stored).
// Each side runs in a child process; ours reads the document first,
// untimed, so its peak memory covers the document as well.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "files/fileapi/file.h"
#include "files/xd/reader.h"
#include "files/xd/writer.h"
#include "internal/shell.h"
#include "internal/timing.h"
#include "internal/xd_package.h"

namespace fs = std::filesystem;

int main() {
  const fs::path work = fs::temp_directory_path() / ("xd-write-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path pkg = bench::MakeBigXdPackage(VARNEL_SHARED_DIR, work, 52000000);
  if (pkg.empty()) return 1;
  std::printf("package read: %.1f MB\n", fs::file_size(pkg) / 1e6);

  const base::Context ctx = base::Context::Background();
  const fs::path written = work / "written.xd";
  auto write = [&](double& seconds) {
    auto file = files::xd::NewPathReader(pkg)->Read(ctx);
    if (!file) return 1;
    auto out = base::File::Create(written);
    if (!out) return 1;
    const auto start = std::chrono::steady_clock::now();
    base::Error err = files::xd::NewWriter(*file, &*out, written)->Write(ctx);
    err = base::First(std::move(err), out->Close());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return err ? 1 : 0;
  };
  const bench::ChildRun read_only = bench::MeasureChild([&] { return files::xd::NewPathReader(pkg)->Read(ctx) ? 0 : 1; });
  const bench::ChildRun ours = bench::MeasureTimedChild(write);
  if (!ours.ok || !read_only.ok) {
    std::printf("our run failed\n");
    return 1;
  }
  bench::Run("unzip -tq '" + written.string() + "' > /dev/null");
  // The reference zips exactly the entries we wrote.
  const fs::path exploded = work / "exploded";
  bench::Run("mkdir '" + exploded.string() + "' && cd '" + exploded.string() + "' && unzip -q '" + written.string() +
             "'");
  const std::string reference = "cd '" + exploded.string() + "' && zip -r -5 -q ../reference.xd .";
  const bench::ChildRun theirs = bench::MeasureChild([&] { return std::system(reference.c_str()) == 0 ? 0 : 1; });
  if (!theirs.ok) {
    std::printf("zip failed\n");
    return 1;
  }
  // zip -r -5 deflates the resource files too, which we store: the same
  // methods as ours, for a second ratio.
  const std::string matched = "cd '" + exploded.string() +
                              "' && zip -5 -q ../matched.xd mimetype META-INF/metadata.xml && "
                              "zip -r -5 -q ../matched.xd . -x 'resources/*' -x mimetype -x META-INF/metadata.xml && "
                              "zip -r -5 -q ../matched.xd resources/graphics && "
                              "zip -r -0 -q ../matched.xd resources -x 'resources/graphics/*'";
  const bench::ChildRun same = bench::MeasureChild([&] { return std::system(matched.c_str()) == 0 ? 0 : 1; });
  if (!same.ok) {
    std::printf("zip failed\n");
    return 1;
  }
  std::printf("written: ours %.1f MB, zip -r -5 %.1f MB, zip with our methods %.1f MB\n", fs::file_size(written) / 1e6,
              fs::file_size(work / "reference.xd") / 1e6, fs::file_size(work / "matched.xd") / 1e6);
  std::printf("write: ours %.2f s, zip -r -5 %.2f s: %.2fx; zip with our methods %.2f s: %.2fx\n", ours.seconds,
              theirs.seconds, ours.seconds / theirs.seconds, same.seconds, ours.seconds / same.seconds);
  std::printf("peak: ours %.0f MB (read alone %.0f MB, so the write adds %.0f MB), zip %.0f MB\n", ours.peak_kib / 1e3,
              read_only.peak_kib / 1e3, (ours.peak_kib - read_only.peak_kib) / 1e3, theirs.peak_kib / 1e3);
  fs::remove_all(work);
  return 0;
}
