#include "zub/objhistory/object_set.h"

#include "files/fileapi/file.h"
#include "files/fileapi/ref.h"
#include "files/registry/registry.h"
#include "files/varnelref/ref.h"

namespace zub::objhistory {

namespace fileapi = files::fileapi;

namespace {

constexpr std::string_view kFileSuffix = ".varnel";
constexpr std::string_view kLibraryPageType = "library";
constexpr std::string_view kFileDataID = "file-data";

}  // namespace

std::string FileKey(std::string_view file_id) {
  return files::varnelref::ObjectKey(files::varnelref::Ref{.FileID = std::string(file_id)});
}

std::string ObjectKey(std::string_view file_id, std::string_view object_type, std::string_view id) {
  if (object_type == fileapi::kObjectTypeFile) return FileKey(id);
  return files::varnelref::ObjectKey(files::varnelref::Ref{
      .FileID = std::string(file_id), .ObjectID = std::string(id), .ObjectType = std::string(object_type)});
}

// The objects of one document folder, in the set's order; none when the
// document or its manifest cannot be read.
std::vector<std::pair<std::string, std::shared_ptr<fileapi::VarnelObject>>> FolderSet(const base::Context& ctx,
                                                                                     store::storeapi::Commit& commit,
                                                                                     const std::string& name) {
  std::vector<std::pair<std::string, std::shared_ptr<fileapi::VarnelObject>>> out;
  base::Result<std::shared_ptr<fileapi::File>> file = files::registry::ReadFromTree(ctx, commit.TreeAt(name));
  if (!file || *file == nullptr) return out;
  base::Result<std::shared_ptr<fileapi::Manifest>> manifest = (*file)->Manifest();
  if (!manifest || *manifest == nullptr) return out;
  const bool older = (*file)->Version() < 3;
  out.emplace_back(fileapi::RefKey(**file), *file);
  const std::vector<std::shared_ptr<fileapi::Page>> pages = (*manifest)->Pages();
  for (const auto& page : pages) {
    if (older && page->Type() == kLibraryPageType) continue;
    out.emplace_back(fileapi::RefKey(*page), page);
  }
  for (const auto& page : pages) {
    for (const auto& item : page->Items()) out.emplace_back(fileapi::RefKey(*item), item);
  }
  for (const auto& [type, items] : (*manifest)->Shared()) {
    for (const auto& item : items) {
      if (older && item->ID() == kFileDataID) continue;
      out.emplace_back(fileapi::RefKey(*item), item);
    }
  }
  return out;
}

VarnelObjects ObjectSet(const base::Context& ctx, store::storeapi::Commit& commit,
                        const std::vector<std::string>& entries) {
  VarnelObjects set;
  for (const std::string& name : entries) {
    if (!name.ends_with(kFileSuffix)) continue;
    for (auto& [key, object] : FolderSet(ctx, commit, name)) set.emplace(std::move(key), std::move(object));
  }
  return set;
}

VarnelObjects ObjectSetReusing(const base::Context& ctx, store::storeapi::Commit& commit,
                               const std::vector<std::string>& entries, ObjectSetReads& known,
                               ObjectSetReads& reads) {
  VarnelObjects set;
  store::storeapi::TreePtr tree = commit.Tree();
  for (const std::string& name : entries) {
    if (!name.ends_with(kFileSuffix)) continue;
    // A folder whose id cannot be had is read, and not kept for later.
    base::Result<std::string> sha = tree->EntrySHA(name);
    const FolderObjects* folder = nullptr;
    if (sha) {
      auto it = known.find(name);
      if (it != known.end() && it->second.sha == *sha) {
        folder = &reads.insert_or_assign(name, std::move(it->second)).first->second;
        known.erase(it);
      } else {
        folder = &reads.insert_or_assign(name, FolderObjects{*sha, FolderSet(ctx, commit, name)}).first->second;
      }
      for (const auto& [key, object] : folder->objects) set.emplace(key, object);
    } else {
      for (auto& [key, object] : FolderSet(ctx, commit, name)) set.emplace(std::move(key), std::move(object));
    }
  }
  return set;
}

}  // namespace zub::objhistory
