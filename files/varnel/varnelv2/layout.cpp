#include "files/varnel/varnelv2/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "store/internal/tree_path.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string path;
  for (std::string_view p : parts) {
    if (!path.empty()) path += '/';
    path += p;
  }
  return store::internal::CleanTreePath(path);
}

void SortByID(auto& refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
}

SharedItemRef SharedRef(const ManifestSource& source, const std::string& id) {
  SharedItemRef ref{.ID = id, .InstanceIDs = std::nullopt};
  if (source.Instances) {
    if (std::vector<std::string>* deps = source.Instances(id)) {
      std::sort(deps->begin(), deps->end());
      ref.InstanceIDs = *deps;
    }
  }
  return ref;
}

}  // namespace

std::string_view SharedRefTypeKey(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> kFolders = {
      {"font", "fonts"},         {"image", "images"},         {"colors", "colors"},
      {"swatch", "swatches"},    {"symbol", "symbols"},       {"gradient", "gradients"},
      {"assistant", "assistants"}, {"text-style", "text-styles"}, {"layer-style", "layer-styles"},
      {"assistants-settings", "assistants-settings"}};
  auto it = kFolders.find(type);
  return it == kFolders.end() ? type : std::string_view(it->second);
}

std::string PathToDataObjectID(std::string_view id) { return Join({"data", id}); }
std::string PathToResourceName(std::string_view name) { return Join({"resources", name}); }
std::string PathToSharedObjectID(std::string_view type, std::string_view id) {
  return Join({"shared", SharedRefTypeKey(type), id});
}

base::Result<std::string> ObjectEntryPath(std::string_view objectType, std::string_view type, std::string_view id,
                                          std::string_view leaf) {
  RETURN_IF_ERROR(CheckPathSegment("object id", id));
  if (objectType != "shared-item") return Join({"data", id, leaf});
  RETURN_IF_ERROR(CheckPathSegment("shared collection", SharedRefTypeKey(type)));
  return Join({"shared", SharedRefTypeKey(type), id, leaf});
}

std::string_view ResourceKeyFromName(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

BuiltManifest BuildManifest(const ManifestSource& source) {
  BuiltManifest built;
  Manifest& record = built.Record;
  record.ColorSpace = source.ColorSpace;
  record.SharedRefs.emplace();
  SharedRefs& shared = *record.SharedRefs;

  // Pages come before libraries, so a symbol found on a page is listed once,
  // there, and left out of the library that holds it too.
  std::unordered_set<std::string> seen;
  for (const ManifestSource::Page& page : source.Pages) {
    if (page.Library) {
      LibraryRef lib;
      lib.ID = page.ID;
      for (const ManifestSource::Item& item : page.Items) {
        if (!seen.insert(item.ID).second) continue;
        lib.SymbolRefs.push_back({item.ID});
        record.SymbolRefs.push_back(SharedRef(source, item.ID));
      }
      auto refs = [&](std::string_view kind) {
        auto it = page.Shared.find(kind);
        return it == page.Shared.end() ? std::vector<ItemRef>{} : it->second;
      };
      lib.TextStyleRefs = refs("text-style");
      lib.LayerStyleRefs = refs("layer-style");
      lib.SwatchRefs = refs("swatch");
      record.LibraryRefs.push_back(std::move(lib));
      continue;
    }
    PageRef ref;
    ref.ID = page.ID;
    ref.Items.reserve(page.Items.size());
    for (const ManifestSource::Item& item : page.Items) {
      ref.Items.push_back({item.ID});
      if (item.Type == "symbol" && seen.insert(item.ID).second) record.SymbolRefs.push_back(SharedRef(source, item.ID));
    }
    record.PageRefs.push_back(std::move(ref));
  }

  for (const auto& [type, ids] : source.Shared) {
    if (type == "colors") {
      shared.ColorRefs.clear();
      for (const std::string& id : ids) shared.ColorRefs.push_back({id});
      SortByID(shared.ColorRefs);
      continue;
    }
    std::vector<SharedItemRef>* list = type == "symbol" ? &record.SymbolRefs : SharedRefList(shared, type);
    if (list == nullptr) {
      built.UnknownCollections.push_back(type);
      continue;
    }
    list->clear();
    for (const std::string& id : ids) list->push_back(SharedRef(source, id));
    SortByID(*list);
  }
  SortByID(record.SymbolRefs);
  for (SharedItemRef& ref : record.SymbolRefs) {
    if (ref.InstanceIDs) std::sort(ref.InstanceIDs->begin(), ref.InstanceIDs->end());
  }
  return built;
}

std::string UserPrefsPath(std::string_view dir, std::string_view fileID) {
  return (std::filesystem::path(dir) / (std::string(fileID) + ".json")).string();
}

base::Result<json::Map> ReadUserPrefs(std::string_view dir, std::string_view fileID) {
  RETURN_IF_ERROR(CheckPathSegment("file id", fileID));
  auto bytes = base::ReadFile(UserPrefsPath(dir, fileID));
  if (!bytes) {
    if (base::ErrnoOf(bytes.error()) == ENOENT) return json::Map();
    return std::unexpected(bytes.error());
  }
  ASSIGN_OR_RETURN(json::FirstValue first, json::DecodeFirst(*bytes));
  const json::Map* map = first.value.IfMap();
  if (map == nullptr) return std::unexpected(base::Error::New("user preferences are not a JSON object"));
  return *map;
}

base::Error WriteUserPrefs(std::string_view dir, std::string_view fileID, const json::Map& prefs) {
  RETURN_IF_ERROR(CheckPathSegment("file id", fileID));
  ASSIGN_OR_RETURN(std::string bytes, json::Encode(json::Value(prefs)));
  std::error_code ec;
  std::filesystem::path folder(dir);
  // Each missing folder is made with 0755 before the umask, as mkdir -p does.
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return base::ErrnoError("mkdir " + it->string(), errno);
  }
  const std::string path = UserPrefsPath(dir, fileID);
  // A new name in the same folder, so that the rename replaces the file in
  // one step and a reader never sees half of it.
  const std::string tmp = path + "." + NewID() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return base::ErrnoError("creating " + tmp, errno);
  base::Error err;
  for (size_t done = 0; !err && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = base::ErrnoError("writing " + tmp, errno);
    else done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = base::ErrnoError("syncing " + tmp, errno);
  if (::close(fd) != 0 && !err) err = base::ErrnoError("closing " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = base::ErrnoError("renaming " + tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace files::varnel::varnelv2
