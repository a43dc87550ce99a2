// The programs' reading of a document's PDF: the module beside the program
// is opened on the first read and stays open for the process.
#include <dlfcn.h>

#include <fmt/format.h>

#include <system_error>

#include "files/illustrator/pdf/read.h"

namespace files::illustrator::pdf {

namespace {

base::Error Unavailable(const std::filesystem::path& file, std::string_view why) {
  return base::Error::WithPayload(fmt::format("loading the PDF reader: {}", why), ModuleUnavailable{file});
}

base::Result<const Module*> Open() {
  std::error_code ec;
  // The link names the running program's own file, so the module is found beside it whatever the
  // working directory is.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Unavailable({}, fmt::format("finding the program's folder: {}", ec.message())));
  const std::filesystem::path file = self.parent_path() / kModuleFile;
  // RTLD_NOW resolves function symbols here, so a missing one is reported as an error now instead
  // of ending the process in the middle of a read. The handle stays open because the table that
  // entry returns lies inside the module.
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::unexpected(Unavailable(file, dlerror()));
  auto entry = reinterpret_cast<const Module* (*)()>(dlsym(lib, kModuleEntry));
  if (entry == nullptr)
    return std::unexpected(Unavailable(file, fmt::format("{} lacks {}", file.string(), kModuleEntry)));
  const Module* module = entry();
  if (module == nullptr || module->version != kModuleVersion || module->read == nullptr) {
    return std::unexpected(Unavailable(file, fmt::format("{} is of another build", file.string())));
  }
  return module;
}

}  // namespace

base::Error Read(const std::filesystem::path& path, Document& out) {
  // Open runs once, even when threads arrive together, and its result is kept: after a failure,
  // later calls return the same error without trying the module again.
  static const base::Result<const Module*> module = Open();
  if (!module) return module.error();
  (*module)->read(path.c_str(), &out);
  return {};
}

}  // namespace files::illustrator::pdf
