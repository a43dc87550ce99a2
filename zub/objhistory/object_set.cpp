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

namespace {

// The earlier set changed into that of `reads`: the objects of `gone` (the
// earlier versions of changed folders, and folders no longer there) out and
// those of `fresh` in; false, with the set half changed, when a key is not
// as the earlier set had it or comes twice.
bool ChangeSet(VarnelObjects& set, const ObjectSetReads& gone, const ObjectSetReads& reads,
               const std::vector<std::string_view>& fresh) {
  for (const auto& [name, folder] : gone) {
    for (const auto& [key, object] : folder.objects) {
      auto it = set.find(key);
      if (it == set.end() || it->second != object) return false;
      set.erase(it);
    }
  }
  for (const std::string_view name : fresh) {
    for (const auto& [key, object] : reads.find(name)->second.objects) {
      if (!set.emplace(key, object).second) return false;
    }
  }
  return true;
}

}  // namespace

void ObjectSetReusing(const base::Context& ctx, store::storeapi::Commit& commit,
                      const std::vector<std::string>& entries, ObjectSetReuse& reuse) {
  ObjectSetReads reads;
  std::vector<std::string_view> fresh;  // names of the folders read here
  // Folders whose id cannot be had are read, and not kept for later.
  std::map<std::string_view, std::vector<std::pair<std::string, std::shared_ptr<fileapi::VarnelObject>>>> unkept;
  store::storeapi::TreePtr tree = commit.Tree();
  for (const std::string& name : entries) {
    if (!name.ends_with(kFileSuffix)) continue;
    base::Result<std::string> sha = tree->EntrySHA(name);
    if (!sha) {
      unkept.emplace(name, FolderSet(ctx, commit, name));
      continue;
    }
    auto it = reuse.reads.find(name);
    if (it != reuse.reads.end() && it->second.sha == *sha) {
      reads.insert_or_assign(name, std::move(it->second));
      reuse.reads.erase(it);
    } else {
      reads.insert_or_assign(name, FolderObjects{*sha, FolderSet(ctx, commit, name)});
      fresh.push_back(name);
    }
  }
  if (!reuse.exact || !unkept.empty() || !ChangeSet(reuse.set, reuse.reads, reads, fresh)) {
    // The first of the folders, in the order of the entries, that gives a
    // key keeps it.
    reuse.set.clear();
    size_t given = 0;
    for (const std::string& name : entries) {
      if (!name.ends_with(kFileSuffix)) continue;
      auto read = reads.find(name);
      const auto* objects = read != reads.end() ? &read->second.objects : &unkept.find(name)->second;
      given += objects->size();
      for (const auto& [key, object] : *objects) reuse.set.emplace(key, object);
    }
    reuse.exact = unkept.empty() && given == reuse.set.size();
  }
  reuse.reads = std::move(reads);
}

}  // namespace zub::objhistory
