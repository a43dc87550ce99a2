/*
 * Turns an endpoint's path into open repository storage. Load makes a relative path absolute if
 * its flag is set, narrows the base file system to that folder, and looks for "config" there
 * before creating the storage. NewFilesystemLoader looks paths up in the caller's base, while
 * DefaultLoader shares one instance rooted at "/".
 */
#include "gitengine/plumbing/transport/server/loader.h"

#include <filesystem>

#include "gitengine/plumbing/transport/transport.h"
#include "gitengine/storage/filesystem/storage.h"

namespace gitengine::plumbing::transport::server {
namespace {

class FilesystemLoader : public Loader {
 public:
  FilesystemLoader(utils::fs::Filesystem base, bool relative_from_working_folder)
      : base_(std::move(base)), relative_from_working_folder_(relative_from_working_folder) {}

  base::Result<std::unique_ptr<storage::Storer>> Load(const Endpoint& ep) override {
    std::string path = ep.Path;
    if (relative_from_working_folder_ && !std::filesystem::path(path).is_absolute()) {
      std::error_code ec;
      std::filesystem::path abs = std::filesystem::absolute(path, ec);
      if (ec) return std::unexpected(base::Errorf("{}: {}", path, ec.message()));
      path = abs.string();
    }
    ASSIGN_OR_RETURN(utils::fs::Filesystem view, base_.Chroot(path));
    auto config = view.Stat("config");
    if (!config) {
      // Only a missing "config" means there is no repository; other failures, such as denied
      // access, keep their own error.
      if (utils::fs::IsNotExist(config.error())) return std::unexpected(ErrRepositoryNotFound);
      return std::unexpected(config.error());
    }
    return std::unique_ptr<storage::Storer>(storage::filesystem::NewStorage(std::move(view)));
  }

 private:
  utils::fs::Filesystem base_;
  bool relative_from_working_folder_;
};

}  // namespace

std::unique_ptr<Loader> NewFilesystemLoader(utils::fs::Filesystem base) {
  return std::make_unique<FilesystemLoader>(std::move(base), false);
}

Loader& DefaultLoader() {
  // Never deleted, so the reference stays valid while other static objects are destroyed.
  static auto* loader = new FilesystemLoader(utils::fs::Filesystem("/"), true);
  return *loader;
}

}  // namespace gitengine::plumbing::transport::server
