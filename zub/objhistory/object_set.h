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

// What one commit's object set took, for the next commit's: the folders
// read, by name, the set, and whether the set is exactly their union with no
// key given twice (then the next set is this one changed where folders
// changed).
struct ObjectSetReuse {
  ObjectSetReads reads;
  VarnelObjects set;
  bool exact = false;
};

// ObjectSet of `commit` into `reuse.set`, reading only the folders whose id
// is not among those of `reuse.reads` (an earlier commit's, whose reused
// folders are moved over), and changing the earlier set only where folders
// changed when it is exact.
void ObjectSetReusing(const base::Context& ctx, store::storeapi::Commit& commit,
                      const std::vector<std::string>& entries, ObjectSetReuse& reuse);

// "f:<file id>", and "f:<file id>,ot:<type>,o:<id>".
std::string FileKey(std::string_view file_id);
std::string ObjectKey(std::string_view file_id, std::string_view object_type, std::string_view id);

}  // namespace zub::objhistory
