// Reading a stored document's manifest record together with the listings of
// its folders: what the document model turns into pages, libraries, shared
// items, resources and dependency records. Only the record and the folder
// listings are read; no object's data or meta entry is touched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "files/varnel/varnelv2/records.h"
#include "store/storeapi/storeapi.h"

namespace files::varnel::varnelv2 {

struct StoredContents {
  struct Dependency {
    std::string ID;
    std::string ObjectType;  // "layer" for symbols, "shared-item" for shared items
    std::string Type;
    std::optional<std::vector<std::string>> Dependents;  // null when never listed
  };
  struct Library {
    std::string ID;
    std::vector<std::string> Symbols;
    // "text-style", "layer-style" and "swatch" reference ids, kept only when
    // the document has a collection of that kind.
    std::map<std::string, std::vector<std::string>, std::less<>> Shared;
  };
  struct Page {
    std::string ID;
    size_t Position;  // in the stored page list; pages without data leave gaps
    std::vector<std::string> Items;
  };

  Manifest Record;
  std::unordered_set<std::string> DataEntries;  // names directly under "data"
  // Collection type and its item ids, in reading order ("colors" first).
  std::vector<std::pair<std::string, std::vector<std::string>>> Shared;
  std::vector<Dependency> Dependencies;  // in the order they were made
  std::vector<Library> Libraries;        // each library once
  std::vector<size_t> LibraryOrder;      // indexes into Libraries, as listed
  std::vector<Page> Pages;
  std::vector<std::string> ResourceNames;  // entries of "resources"
  // Failures that did not stop the read, for the caller to log.
  std::vector<base::Error> Problems;
};

// Reads the record and the listings. A document of version 2 or more whose
// "manifest" is missing or does not decode fails. One below 2 without a
// "manifest" reads as an empty record whose colours are the single id
// "colors"; when its "manifest" exists but cannot be read or decoded, that is
// an error too, so that no later write replaces it with an empty one. The
// failure is the tree's or the decoder's, unwrapped. The "file-data" item is
// not listed: the model makes it from Record.ColorSpace.
[[nodiscard]] base::Result<StoredContents> ReadStoredContents(store::storeapi::Tree& tree, std::string_view fileID,
                                                          int64_t infoVersion);

}  // namespace files::varnel::varnelv2
