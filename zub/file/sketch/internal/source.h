// Where a stored document is read from: a commit's tree below the document's
// folder, or the folder on disk. Paths are relative to the document's folder
// and joined with "/". Both may be read from several tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/storeapi/storeapi.h"

namespace zub::file::sketch::internal {

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<std::string> ReadBytes(std::string_view path) = 0;
  virtual base::Result<bool> PathExists(std::string_view path) = 0;
  virtual base::Result<std::vector<std::string>> EntriesAtPath(std::string_view path) = 0;
  // Whether `err` of ReadBytes says the entry is not stored. Only a tree
  // tells so: on disk a missing object is a failure like any other.
  virtual bool IsMissing(const base::Error& err) const = 0;
};

// The tree of the document's folder; names starting with "." are not listed.
std::unique_ptr<Source> NewTreeSource(store::storeapi::TreePtr tree);
// The folder; every name is listed, sorted.
std::unique_ptr<Source> NewFolderSource(std::string folder);

}  // namespace zub::file::sketch::internal
