// Where the parts of a stored document live in its tree, the building of the
// manifest record from a document's contents.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "foundation/fileutil/path_segment.h"
#include "files/varnel/internal/user_prefs.h"
#include "files/varnel/varnelv2/records.h"

namespace files::varnel::varnelv2 {

// An id, collection type or resource name that would not be one entry name
// of its folder ("", ".", "..", or holding "/" or a NUL byte) is refused by
// the project-wide check, with the kind ("object id", "resource name"...) and
// the quoted text. Every id taken from a document passes it before it becomes
// part of a tree path, so that it can never address another entry.
inline const base::Error& ErrUnsafePathSegment = foundation::fileutil::ErrUnsafePathSegment;
using foundation::fileutil::CheckPathSegment;

// The folder under "shared" of a collection type: "text-style" gives
// "text-styles"; a type without a plural is its own folder.
std::string_view SharedRefTypeKey(std::string_view type);

// Paths of the layout, joined with "/" and cleaned (so an empty id vanishes).
std::string PathToDataObjectID(std::string_view id);
std::string PathToResourceName(std::string_view name);
std::string PathToSharedObjectID(std::string_view type, std::string_view id);

// The path of an object's entry `leaf` ("data" or "meta"): data/{id}/{leaf},
// or shared/{folder}/{id}/{leaf} for object type "shared-item". Refused with
// ErrUnsafePathSegment unless the id, and a shared item's folder, is one safe
// path segment, so that no id from a document reaches another entry.
[[nodiscard]] base::Result<std::string> ObjectEntryPath(std::string_view objectType, std::string_view type,
                                                        std::string_view id, std::string_view leaf);

// The key of a resource read from a tree: its name without the extension
// (from the last "." on); a name without a dot is its own key.
std::string_view ResourceKeyFromName(std::string_view name);

// What the manifest record is built from, gathered from the document model.
struct ManifestSource {
  struct Item {
    std::string ID;
    std::string Type;  // "symbol" items also enter the top-level symbol list
  };
  struct Page {
    std::string ID;
    bool Library = false;
    std::vector<Item> Items;
    // A library's own reference lists under "text-style", "layer-style" and
    // "swatch", in their stored order.
    std::map<std::string, std::vector<ItemRef>, std::less<>> Shared;
  };
  int64_t ColorSpace = 0;
  // Hands `each` the pages one at a time, plain pages in order, then
  // libraries in order; EncodeManifest asks twice. A page handed over is
  // `each`'s for the call only, so that no list of every page's items is
  // gathered.
  std::function<void(const std::function<void(const Page&)>& each)> EachPage;
  // Collection type to the ids of its items, in list order.
  std::map<std::string, std::vector<std::string>, std::less<>> Shared;
  // The dependents of the dependency record with that id, or null when there
  // is no record or its dependents were never set. The builder sorts the list
  // it is given in place.
  std::function<std::vector<std::string>*(const std::string& id)> Instances;
};

// The encoded manifest record of a document, symbols and shared lists sorted
// by id, handed to `out` a piece of about 64 KiB at a time. The references
// of the pages are encoded as the pages are handed over, so that the record
// is never held whole. The collection types the record has no list for are
// skipped and given back, for the caller to log; the first failure of `out`
// ends the encoding.
[[nodiscard]] base::Result<std::vector<std::string>> EncodeManifest(
    const ManifestSource& source, const std::function<base::Error(std::string_view)>& out);

// The user-preference file beside the tree (files/varnel/internal).
using internal::ReadUserPrefs;
using internal::UserPrefsPath;
using internal::WriteUserPrefs;

}  // namespace files::varnel::varnelv2
