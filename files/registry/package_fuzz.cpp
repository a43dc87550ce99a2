// Reads arbitrary bytes as a Sketch, an XD and an Illustrator document to be
// stored, page-list check included: any input must give a document or an
// error, never a crash or an unbounded allocation. Its seeds beside those in
// testdata are damaged corpus documents, which the test fuzz.package_seeds
// writes with testutil/python/damage_packages.py.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "files/registry/registry.h"
#include "files/sketch/page_list.h"

namespace {

// One folder for the run's inputs, removed at exit. The removal is
// registered after the path is made, so that it runs before the path's own
// destructor: handlers run in the reverse order of their registration.
const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "package_fuzz.XXXXXX").string();
    return std::filesystem::path(mkdtemp(pattern.data()));
  }();
  static const int removal = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  (void)removal;
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* ext : {".sketch", ".xd", ".ai"}) {
    const std::filesystem::path path = Folder() / (std::string("input") + ext);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)files::sketch::CheckPageList(path);
    (void)files::registry::NewStoringPathReader(path)->Read(base::Context::Background());
  }
  return 0;
}
