// The objects that the history of a commit covers: of every stored document
// at the root of its tree, the file, its pages, every page's items (library
// pages' too) and its shared items. Older containers' library pages and
// "file-data" item are left out; resources are never part of the set.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "files/fileapi/object.h"
#include "store/storeapi/storeapi.h"

namespace zub::objhistory {

// Objects by their object key.
using VarnelObjects = std::map<std::string, std::shared_ptr<files::fileapi::VarnelObject>, std::less<>>;

// The object set of `commit`, whose root entries are `entries`. A document
// that cannot be read, or whose manifest cannot, is left out.
VarnelObjects ObjectSet(const base::Context& ctx, store::storeapi::Commit& commit,
                        const std::vector<std::string>& entries);

// The objects each document folder gave, by folder name, with the folder's
// id: a folder of the same id gives the same objects.
struct FolderObjects {
  std::string sha;
  std::vector<std::pair<std::string, std::shared_ptr<files::fileapi::VarnelObject>>> objects;  // in set order
};
using ObjectSetReads = std::map<std::string, FolderObjects, std::less<>>;

// ObjectSet, reading only the folders whose id is not among `known`'s (the
// reads of an earlier commit, whose reused folders are moved out); `reads`
// gets this commit's.
VarnelObjects ObjectSetReusing(const base::Context& ctx, store::storeapi::Commit& commit,
                               const std::vector<std::string>& entries, ObjectSetReads& known,
                               ObjectSetReads& reads);

// "f:<file id>", and "f:<file id>,ot:<type>,o:<id>".
std::string FileKey(std::string_view file_id);
std::string ObjectKey(std::string_view file_id, std::string_view object_type, std::string_view id);

}  // namespace zub::objhistory
