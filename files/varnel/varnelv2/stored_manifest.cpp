/*
 * Turns a document's manifest record and its folder listings into one StoredContents. The record
 * says what the document lists and in which order, and the folders say what exists; most results
 * are the two combined. A Reader fills the output in a fixed order: the names under "data" first,
 * then shared items and symbol dependencies, then libraries and pages, then resources. Later steps
 * look up what earlier ones stored, so the order matters. Only a failure to read the record ends
 * the read; failed listings are collected in Problems.
 */
#include "files/varnel/varnelv2/stored_manifest.h"

#include <unordered_map>

#include "files/varnel/varnelv2/layout.h"

namespace files::varnel::varnelv2 {
namespace {

using Contents = StoredContents;

base::Result<Manifest> ReadRecord(store::storeapi::Tree& tree, int64_t infoVersion) {
  if (infoVersion < 2) {
    // A failed check returns its error here and is not taken for a missing manifest.
    ASSIGN_OR_RETURN(bool exists, tree.EntryExists("manifest"));
    if (!exists) {
      Manifest record;
      // Creating SharedRefs matters as much as the colour id: ReadShared visits the shared folders
      // only when it is present, so even with empty lists the items in those folders are still
      // found.
      record.SharedRefs.emplace().ColorRefs = {{"colors"}};
      return record;
    }
  }
  ASSIGN_OR_RETURN(std::string bytes, tree.EntryBytes("manifest"));
  ASSIGN_OR_RETURN(Manifest record, DecodeManifest(bytes));
  // An old record that decodes but lacks "shared" gets the same fallback and keeps its other
  // members. From version 2 on, the absence stands and no shared items are read.
  if (infoVersion < 2 && !record.SharedRefs) record.SharedRefs.emplace().ColorRefs = {{"colors"}};
  return record;
}

// An object is a folder directly inside "data" or a shared folder. The
// built-in engine's tree lists the folder's whole subtree, whose entries below
// the objects ("data", "meta") are none.
bool IsObjectFolder(const store::storeapi::TreeEntry& entry) {
  // With a subtree listing, "P1" passes while "P1/data" is turned away by its slash.
  return entry.Type == store::storeapi::ObjectTree && entry.Name.find('/') == std::string::npos;
}

// Holds references to the tree and the output, so both must outlive it. The methods build on each
// other's results in out and are called in the order ReadStoredContents uses.
struct Reader {
  store::storeapi::Tree& tree;
  std::string_view fileID;
  Contents& out;
  std::unordered_map<std::string, size_t> dependency_at;  // id to index in out.Dependencies

  void Problem(base::Error err, std::string_view context) { out.Problems.push_back(base::Wrap(std::move(err), context)); }

  void AddDependency(const std::string& id, std::string_view objectType, std::string_view type,
                     const std::optional<std::vector<std::string>>& dependents) {
    // The first entry for an id wins. Collections are read before symbols, so an id found in both
    // stays a "shared-item".
    if (dependency_at.contains(id)) return;
    dependency_at.emplace(id, out.Dependencies.size());
    out.Dependencies.push_back({id, std::string(objectType), std::string(type), dependents});
  }

  // Finds a collection by linear search, null when there is none. The pointer goes stale once
  // out.Shared grows, so callers look it up again for each use.
  std::vector<std::string>* Collection(std::string_view type) {
    for (auto& [name, ids] : out.Shared) {
      if (name == type) return &ids;
    }
    return nullptr;
  }

  void IndexData() {
    base::Error err = tree.EachEntry("data", [&](const store::storeapi::TreeEntry& e) {
      if (IsObjectFolder(e)) out.DataEntries.insert(e.Name);
    });
    if (err) Problem(std::move(err), "error reading file data entries: " + std::string(fileID));
  }

  void ReadCollection(const std::string& type, const std::vector<SharedItemRef>& refs) {
    // The folder has the key that SharedRefTypeKey gives for the type, while out.Shared and the
    // dependencies use the type name itself.
    const std::string folder = "shared/" + std::string(SharedRefTypeKey(type));
    auto exists = tree.EntryExists(folder);
    if (!exists) {
      Problem(exists.error(), "error checking shared collection for file: " + std::string(fileID) + " - " + type);
      return;
    }
    if (!*exists) return;
    // The record lists a collection in the document's order (styles and
    // swatches as the designer arranged them): the folder's items take their
    // place in it, and items it does not list follow in the folder's order.
    std::unordered_map<std::string, size_t> listed_at;
    std::unordered_map<std::string, const std::optional<std::vector<std::string>>*> instances;
    for (const SharedItemRef& ref : refs) {
      // A repeated id keeps its first place and uses up no index, so places run without gaps: W3,
      // W1, gone, W3, W2 get 0, 1, 2 and 3. For the instances below, the last repeat wins.
      listed_at.emplace(ref.ID, listed_at.size());
      instances[ref.ID] = &ref.InstanceIDs;
    }
    std::vector<std::string> listed(listed_at.size()), unlisted;
    // Marks the places whose item was met in the folder. Listed ids without a folder stay unmarked
    // and are dropped when names is built.
    std::vector<bool> present(listed_at.size());
    base::Error err = tree.EachEntry(folder, [&](const store::storeapi::TreeEntry& e) {
      if (!IsObjectFolder(e)) return;
      if (auto at = listed_at.find(e.Name); at != listed_at.end() && !present[at->second]) {
        listed[at->second] = e.Name;
        present[at->second] = true;
      } else {
        unlisted.push_back(e.Name);
      }
    });
    std::vector<std::string> names;
    for (size_t i = 0; i < listed.size(); ++i) {
      if (present[i]) names.push_back(std::move(listed[i]));
    }
    names.insert(names.end(), unlisted.begin(), unlisted.end());
    for (const std::string& name : names) {
      std::vector<std::string>* ids = Collection(type);
      // The collection is made with its first item, so an empty folder leaves no entry. ReadPages
      // relies on this when it asks whether the document has a kind.
      if (ids == nullptr) ids = &out.Shared.emplace_back(type, std::vector<std::string>{}).second;
      ids->push_back(name);
      auto it = instances.find(name);
      // An item the record does not list gets null dependents, which differs from a listed item
      // with an empty list.
      AddDependency(name, "shared-item", type, it == instances.end() ? std::nullopt : *it->second);
    }
    // Reported last, so names gathered before the listing failed are still kept.
    if (err) Problem(std::move(err), "error reading shared data for file: " + std::string(fileID));
  }

  void ReadShared() {
    out.Shared.emplace_back("colors", std::vector<std::string>{});
    const Manifest& record = out.Record;
    if (record.SharedRefs) {
      // SharedRefList needs a mutable record, so it works on a copy and out.Record stays as read.
      SharedRefs refs = *record.SharedRefs;
      for (const ItemRef& color : refs.ColorRefs) {
        // An id that is not one entry name could reach another entry.
        if (CheckPathSegment("colour id", color.ID)) continue;
        auto exists = tree.EntryExists("shared/colors/" + color.ID);
        if (exists && *exists) Collection("colors")->push_back(color.ID);
      }
      for (const char* type : {"gradient", "image", "layer-style", "text-style", "font", "assistant",
                               "assistants-settings", "swatch"}) {
        ReadCollection(type, *SharedRefList(refs, type));
      }
    }
    for (const SharedItemRef& ref : record.SymbolRefs) {
      // Symbols live among the layers, so their existence is checked against the index of "data".
      // This is why IndexData runs first.
      if (out.DataEntries.contains(ref.ID)) AddDependency(ref.ID, "layer", "symbol", ref.InstanceIDs);
    }
  }

  // Libraries come before pages because a page leaves out each symbol that some library claims,
  // and that set must be complete by then.
  void ReadPages() {
    std::unordered_set<std::string> librarySymbols;
    std::unordered_map<std::string, size_t> libraryAt;
    for (const LibraryRef& ref : out.Record.LibraryRefs) {
      // A library listed twice shares one entry: the second listing adds to the first, and
      // LibraryOrder records the index again.
      auto [it, added] = libraryAt.emplace(ref.ID, out.Libraries.size());
      if (added) out.Libraries.push_back({ref.ID, {}, {}});
      Contents::Library& lib = out.Libraries[it->second];
      // Starts from the symbols already stored, so a later listing of the same library adds only
      // new ones.
      std::unordered_set<std::string> taken(lib.Symbols.begin(), lib.Symbols.end());
      for (const ItemRef& symbol : ref.SymbolRefs) {
        if (!out.DataEntries.contains(symbol.ID) || !taken.insert(symbol.ID).second) continue;
        librarySymbols.insert(symbol.ID);
        lib.Symbols.push_back(symbol.ID);
      }
      auto keep = [&](std::string_view kind, const std::vector<ItemRef>& refs) {
        // Only the presence of the collection is checked, not the single ids: a text style that is
        // not in the folder is kept as long as the document has some text style.
        if (refs.empty() || Collection(kind) == nullptr) return;
        std::vector<std::string>& list = lib.Shared[std::string(kind)];
        std::unordered_set<std::string> had(list.begin(), list.end());
        for (const ItemRef& r : refs) {
          if (had.insert(r.ID).second) list.push_back(r.ID);
        }
      };
      keep("text-style", ref.TextStyleRefs);
      keep("layer-style", ref.LayerStyleRefs);
      keep("swatch", ref.SwatchRefs);
      out.LibraryOrder.push_back(it->second);
    }
    const std::vector<PageRef>& pages = out.Record.PageRefs;
    for (size_t i = 0; i < pages.size(); ++i) {
      if (!out.DataEntries.contains(pages[i].ID)) continue;
      // Position is the index in the record, not in out.Pages: if the first listed page has no
      // data, the second is stored at index 0 with Position 1.
      Contents::Page page{pages[i].ID, i, {}};
      // Made anew for each page, so an item is dropped when repeated within a page but may appear
      // on several pages.
      std::unordered_set<std::string> taken;
      for (const ItemRef& item : pages[i].Items) {
        if (!out.DataEntries.contains(item.ID) || librarySymbols.contains(item.ID)) continue;
        if (taken.insert(item.ID).second) page.Items.push_back(item.ID);
      }
      out.Pages.push_back(std::move(page));
    }
  }

  void ReadResources() {
    auto exists = tree.EntryExists("resources");
    if (!exists) {
      Problem(exists.error(), "error checking resources: %s");
      return;
    }
    if (!*exists) return;
    base::Error err =
        tree.EachEntry("resources", [&](const store::storeapi::TreeEntry& e) { out.ResourceNames.push_back(e.Name); });
    if (err) Problem(std::move(err), "error reading resources for file: " + std::string(fileID));
  }
};

}  // namespace

base::Result<StoredContents> ReadStoredContents(store::storeapi::Tree& tree, std::string_view fileID,
                                                int64_t infoVersion) {
  StoredContents out;
  auto record = ReadRecord(tree, infoVersion);
  if (!record) return std::unexpected(record.error());
  out.Record = std::move(*record);
  Reader reader{tree, fileID, out, {}};
  reader.IndexData();
  reader.ReadShared();
  reader.ReadPages();
  reader.ReadResources();
  return out;
}

}  // namespace files::varnel::varnelv2
