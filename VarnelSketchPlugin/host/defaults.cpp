/*
 * Translates between property list nodes and JSON values, and builds key look-ups and changes on
 * that. A look-up goes through the own domain and then the added suites, while a change loads,
 * edits and stores the own domain only. Changes hold mu_ from load to store; look-ups take just
 * suites_mu_, and only to copy the suite list.
 */
#include "VarnelSketchPlugin/host/defaults.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/file.h"
#include "base/fs.h"

namespace sketchplugin::host {

namespace {

// Frees a whole node tree, so only a root may be held in a PlistPtr; children belong to their
// container.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// Copies a node and everything below it, leaving the node with its owner. Kinds without a case
// here, such as dates and raw data, come out as a default Value.
base::json::Value FromPlist(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return static_cast<int64_t>(v);
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return v;
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      std::string text = s ? s : "";
      // The library hands out an allocated copy of the string, which is the caller's to free once
      // text holds its own.
      std::free(s);
      return text;
    }
    case PLIST_ARRAY: {
      base::json::List list;
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) list.Append(FromPlist(plist_array_get_item(node, i)));
      return list;
    }
    case PLIST_DICT: {
      base::json::Map map;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // A null key marks the end of the dictionary. Each key is an allocated copy to free,
        // whereas the item still belongs to the dictionary.
        if (!key) break;
        map.Set(key, FromPlist(item));
        std::free(key);
      }
      std::free(it);
      return map;
    }
    default:
      return base::json::Value();
  }
}

// Builds a tree that the caller must free. Appending or setting an item passes it to its
// container, so freeing the root is enough.
plist_t ToPlist(const base::json::Value& value) {
  switch (value.Kind()) {
    case base::json::ValueKind::kBool: return plist_new_bool(value.AsBool());
    case base::json::ValueKind::kInt: return plist_new_uint(static_cast<uint64_t>(value.AsInt()));
    case base::json::ValueKind::kDouble: return plist_new_real(value.AsDouble());
    case base::json::ValueKind::kText: return plist_new_string(value.AsText().c_str());
    case base::json::ValueKind::kList: {
      plist_t array = plist_new_array();
      for (const auto& item : value.AsList()) plist_array_append_item(array, ToPlist(item));
      return array;
    }
    case base::json::ValueKind::kMap: {
      plist_t dict = plist_new_dict();
      for (const auto& [key, item] : value.AsMap()) plist_dict_set_item(dict, std::string(key).c_str(), ToPlist(item));
      return dict;
    }
    // Property lists have no null, so a value of any other kind is written as empty text and reads
    // back as text.
    default: return plist_new_string("");
  }
}

}  // namespace

PlistDefaults::PlistDefaults(std::string domain) : domain_(std::move(domain)) {}

std::filesystem::path PlistDefaults::Path() const { return PathOf(domain_); }

std::filesystem::path PlistDefaults::PathOf(std::string_view domain) {
  // HOME is read on each call, so a changed environment takes effect at once. Without it the path
  // starts at the root: /Library/Preferences/<domain>.plist.
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / "Library" / "Preferences" / (std::string(domain) + ".plist");
}

base::Result<base::json::Map> PlistDefaults::Load() const { return LoadDomain(domain_); }

base::Result<base::json::Map> PlistDefaults::LoadDomain(std::string_view domain) {
  const auto path = PathOf(domain);
  auto data = base::ReadFile(path);
  if (!data) return base::json::Map();  // no file yet: no settings
  plist_t root = nullptr;
  // Both encodings are accepted on reading, but Store writes XML, so a binary file turns into XML
  // with its first change.
  if (plist_is_binary(data->data(), static_cast<uint32_t>(data->size()))) {
    plist_from_bin(data->data(), static_cast<uint32_t>(data->size()), &root);
  } else {
    plist_from_xml(data->data(), static_cast<uint32_t>(data->size()), &root);
  }
  // Ownership is taken before the check so that the error return frees the tree too; a null root
  // is simply not freed.
  PlistPtr owned(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) {
    return std::unexpected(base::Error::New("not a property list dictionary: " + path.string()));
  }
  return FromPlist(root).AsMap();
}

base::Error PlistDefaults::Store(const base::json::Map& values) {
  PlistPtr dict(ToPlist(values));
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(dict.get(), &xml, &len);
  std::string text(xml ? xml : "", len);
  plist_to_xml_free(xml);
  // The Preferences directory may not exist before the first change.
  if (auto err = base::MkdirAll(Path().parent_path(), 0755)) return err;
  return base::WriteFileByRename(Path(), text);
}

// The first domain that holds the key wins, the own one before the suites in the order they were
// added. A domain whose file is damaged is passed over, not reported.
std::optional<base::json::Value> PlistDefaults::ObjectForKey(std::string_view key) const {
  std::vector<std::string> domains{domain_};
  {
    // The list is copied so that no file is read with the lock held.
    std::lock_guard lock(suites_mu_);
    domains.insert(domains.end(), suites_.begin(), suites_.end());
  }
  for (const auto& domain : domains) {
    auto values = LoadDomain(domain);
    if (!values) continue;
    if (const auto* value = values->Find(key)) return *value;
  }
  return std::nullopt;
}

void PlistDefaults::AddSuiteNamed(std::string_view domain) {
  std::lock_guard lock(suites_mu_);
  // A repeated suite keeps its first place in the search order.
  if (domain == domain_ || std::ranges::find(suites_, domain) != suites_.end()) return;
  suites_.emplace_back(domain);
}

base::Error PlistDefaults::SetObjectForKey(std::string_view key, const base::json::Value& value) {
  // Held across load and store; otherwise two setters could start from the same map and the later
  // store would drop the other's key.
  std::lock_guard lock(mu_);
  auto values = Load();
  if (!values) return values.error();  // a damaged file is not overwritten
  values->Set(key, value.Clone());
  return Store(*values);
}

base::Error PlistDefaults::RemoveObjectForKey(std::string_view key) {
  std::lock_guard lock(mu_);
  auto values = Load();
  if (!values) return values.error();
  // An absent key counts as success and writes nothing. A suite may still supply a value for the
  // key afterwards.
  if (!values->Erase(key)) return {};
  return Store(*values);
}

}  // namespace sketchplugin::host
