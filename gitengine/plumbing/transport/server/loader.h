// Opens the repository that an endpoint names on this machine, for serving
// it: the endpoint's path is the repository folder itself (a ".git" folder
// or a bare repository), never a working tree.
#pragma once

#include <memory>

#include "base/error.h"
#include "gitengine/plumbing/transport/endpoint.h"
#include "gitengine/utils/fs/fs.h"

namespace gitengine::storage {
class Storer;
}

namespace gitengine::plumbing::transport::server {

class Loader {
 public:
  virtual ~Loader() = default;
  // The storage of the repository at the endpoint's path: "repository not
  // found" when the folder holds no "config".
  virtual base::Result<std::unique_ptr<storage::Storer>> Load(const Endpoint& ep) = 0;
};

// Looks endpoint paths up inside `base`; they cannot leave it.
std::unique_ptr<Loader> NewFilesystemLoader(utils::fs::Filesystem base);

// Over the operating system's files: absolute paths as they are, relative
// ones from the working folder.
Loader& DefaultLoader();

}  // namespace gitengine::plumbing::transport::server
