/*
 * Builds tree paths from ids and collection types, and encodes the manifest record of a document.
 * The path functions share one join that also cleans the result; ObjectEntryPath checks its
 * segments before joining. EncodeManifest goes through the pages twice: first to gather libraries
 * and symbols, then, after the shared collections have filled their lists, to encode one page
 * reference at a time. The source must therefore hand over the same pages in the same order both
 * times. Encoded bytes leave through the callback, while the return value carries the skipped
 * collection types.
 */
#include "files/varnel/varnelv2/layout.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_set>

#include "base/json/encode.h"
#include "base/json/record.h"
#include "store/internal/tree_path.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;

// An empty part still adds its separator, so "data" and "" give "data/", which cleaning reduces to
// "data".
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string path;
  for (std::string_view p : parts) {
    if (!path.empty()) path += '/';
    path += p;
  }
  return store::internal::CleanTreePath(path);
}

// Ids compare byte by byte, and entries with equal ids keep their relative order, so the same
// input gives the same record.
void SortByID(auto& refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
}

// An absent dependency list leaves InstanceIDs unset, which is encoded as null; a list that is
// present but empty is encoded as []. The sort works through the pointer and so also reorders the
// source's own list.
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

// A known type yields a view into the static table, valid for the whole program. An unknown type
// yields the argument itself, so that result lives only as long as the caller's string.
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
  // The check has to come before Join, whose cleaning could otherwise fold an id of ".." into a
  // path to a different entry.
  RETURN_IF_ERROR(CheckPathSegment("object id", id));
  if (objectType != "shared-item") return Join({"data", id, leaf});
  // The folder is checked after the mapping because an unmapped type becomes the folder name
  // unchanged.
  RETURN_IF_ERROR(CheckPathSegment("shared collection", SharedRefTypeKey(type)));
  return Join({"shared", SharedRefTypeKey(type), id, leaf});
}

// The result is a view into the name. Only the last dot counts, and a name that starts with its
// only dot gives an empty key.
std::string_view ResourceKeyFromName(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

base::Result<std::vector<std::string>> EncodeManifest(const ManifestSource& source,
                                                      const std::function<base::Error(std::string_view)>& out) {
  // Everything but the page references, which are encoded as the pages come.
  Manifest record;
  record.ColorSpace = source.ColorSpace;
  // Set even when there are no shared items, so that an empty document still gets a "shared"
  // member with its lists.
  record.SharedRefs.emplace();
  SharedRefs& shared = *record.SharedRefs;
  std::vector<std::string> unknown;
  // A source without EachPage counts as a document without pages.
  const auto each_page = [&](const std::function<void(const ManifestSource::Page&)>& each) {
    if (source.EachPage) source.EachPage(each);
  };

  // Pages come before libraries, so a symbol found on a page is listed once,
  // there, and left out of the library that holds it too.
  std::unordered_set<std::string> seen;
  each_page([&](const ManifestSource::Page& page) {
    if (page.Library) {
      LibraryRef lib;
      lib.ID = page.ID;
      for (const ManifestSource::Item& item : page.Items) {
        // An id already met on a page, or in an earlier library, is dropped from this library.
        // Item types are not consulted here: everything in a library is taken as a symbol.
        if (!seen.insert(item.ID).second) continue;
        lib.SymbolRefs.push_back({item.ID});
        record.SymbolRefs.push_back(SharedRef(source, item.ID));
      }
      // The lists are copied, since the page is lent for this call only. A kind the library lacks
      // gives an empty list.
      auto refs = [&](std::string_view kind) {
        auto it = page.Shared.find(kind);
        return it == page.Shared.end() ? std::vector<ItemRef>{} : it->second;
      };
      lib.TextStyleRefs = refs("text-style");
      lib.LayerStyleRefs = refs("layer-style");
      lib.SwatchRefs = refs("swatch");
      record.LibraryRefs.push_back(std::move(lib));
      return;
    }
    for (const ManifestSource::Item& item : page.Items) {
      // The type is tested first, so a plain layer never enters the seen set and cannot hide a
      // library symbol with the same id.
      if (item.Type == "symbol" && seen.insert(item.ID).second) record.SymbolRefs.push_back(SharedRef(source, item.ID));
    }
  });

  for (const auto& [type, ids] : source.Shared) {
    // Colours are handled apart because their references hold an id only, with no instances, and
    // because they are sorted.
    if (type == "colors") {
      shared.ColorRefs.clear();
      for (const std::string& id : ids) shared.ColorRefs.push_back({id});
      SortByID(shared.ColorRefs);
      continue;
    }
    std::vector<SharedItemRef>* list = type == "symbol" ? &record.SymbolRefs : SharedRefList(shared, type);
    if (list == nullptr) {
      unknown.push_back(type);
      continue;
    }
    // In the collection's order, which is the document's: the order of
    // styles, swatches and assets is the designer's.
    list->clear();
    // The list was just cleared, so a "symbol" collection replaces the symbols gathered from pages
    // and libraries in the top-level list. The libraries keep their own.
    for (const std::string& id : ids) list->push_back(SharedRef(source, id));
  }
  // Symbols arrive in page and library order, S1 before S0 for instance, and are sorted once all
  // sources have been merged.
  SortByID(record.SymbolRefs);
  for (SharedItemRef& ref : record.SymbolRefs) {
    if (ref.InstanceIDs) std::sort(ref.InstanceIDs->begin(), ref.InstanceIDs->end());
  }

  // The record's members in their declared order, the page references in
  // place of its empty page list, handed on in pieces as they are encoded.
  std::string text;
  json::Encoder enc(text);
  // From here on the encoder hands over full pieces by itself; what is left in the text at the end
  // is passed on below.
  enc.DrainTo(out, json::kEncodePiece);
  enc.BeginMap();
  std::apply(
      [&](const auto&... field) {
        const auto one = [&](const auto& f) {
          const auto& value = record.*(f.member);
          enc.Key(f.key);
          // The page list is recognised by its member type at compile time, and every other member
          // is encoded whole.
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, json::NullableList<PageRef>>) {
            enc.BeginList();
            // Second walk over the pages. Each reference is built, encoded and dropped before the
            // next page is asked for.
            each_page([&](const ManifestSource::Page& page) {
              if (page.Library) return;
              PageRef ref;
              ref.ID = page.ID;
              ref.Items.reserve(page.Items.size());
              for (const ManifestSource::Item& item : page.Items) ref.Items.push_back({item.ID});
              json::EncodeInto(enc, ref);
            });
            enc.EndList();
          } else {
            json::EncodeInto(enc, value);
          }
        };
        (one(field), ...);
      },
      JSONFields(static_cast<const Manifest*>(nullptr)));
  enc.EndMap();
  // Checked before the remainder is handed over, so that after a failed piece the callback is not
  // called again.
  if (enc.Err()) return std::unexpected(enc.Err());
  if (!text.empty()) RETURN_IF_ERROR(out(text));
  return unknown;
}

}  // namespace files::varnel::varnelv2
