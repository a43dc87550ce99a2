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

VarnelObjects ObjectSet(const base::Context& ctx, store::storeapi::Commit& commit,
                        const std::vector<std::string>& entries) {
  VarnelObjects set;
  for (const std::string& name : entries) {
    if (!name.ends_with(kFileSuffix)) continue;
    base::Result<std::shared_ptr<fileapi::File>> file = files::registry::ReadFromTree(ctx, commit.TreeAt(name));
    if (!file || *file == nullptr) continue;
    base::Result<std::shared_ptr<fileapi::Manifest>> manifest = (*file)->Manifest();
    if (!manifest || *manifest == nullptr) continue;
    const bool older = (*file)->Version() < 3;
    set.emplace(fileapi::RefKey(**file), *file);
    const std::vector<std::shared_ptr<fileapi::Page>> pages = (*manifest)->Pages();
    for (const auto& page : pages) {
      if (older && page->Type() == kLibraryPageType) continue;
      set.emplace(fileapi::RefKey(*page), page);
    }
    for (const auto& page : pages) {
      for (const auto& item : page->Items()) set.emplace(fileapi::RefKey(*item), item);
    }
    for (const auto& [type, items] : (*manifest)->Shared()) {
      for (const auto& item : items) {
        if (older && item->ID() == kFileDataID) continue;
        set.emplace(fileapi::RefKey(*item), item);
      }
    }
  }
  return set;
}

}  // namespace zub::objhistory
