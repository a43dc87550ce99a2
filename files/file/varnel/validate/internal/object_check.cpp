/*
 * Compares the objects a manifest lists with the entries a stored tree holds and reports the
 * differences as error lines. Expect records what should exist; the Scan methods walk the tree,
 * record what does exist and report paths nobody expected; ReportMissing then looks the other way.
 * Expect calls therefore belong before the scans, and the scans before ReportMissing. The two
 * sides meet on the path text, such as "data/A", so both must spell it alike.
 */
#include "files/file/varnel/validate/internal/object_check.h"

#include <charconv>

#include "base/json/decode.h"
#include "files/varnel/internal/stored_record.h"
#include "files/varnel/varnelv2/records.h"

namespace files::file::varnel::validate::internal {

namespace json = base::json;

namespace {

std::string WithCause(std::string_view text, const base::Error& cause) {
  return std::string(text) + ": " + cause.Message();
}

// A member as the lenient record decoding finds it: the exact key, else the
// first key in byte order that equals it without regard to case.
const json::Value* FindFolded(const json::Map& map, std::string_view key) {
  if (const json::Value* v = map.Find(key)) return v;
  for (const json::Map::Entry& e : map) {
    if (files::varnel::internal::EqualFold(e.key, key)) return &e.value;
  }
  return nullptr;
}

}  // namespace

std::string Describe(const ManifestObject& o) {
  return "type:" + (o.typ.empty() ? std::string("unknown") : o.typ) + ", id:" + o.id + ", path:" + o.path;
}

// The result points into this object, and null means that an error was already added. NullEntry
// decodes the text kept here, so this has to succeed first.
const std::string* ObjectCheck::ReadManifest() {
  auto exists = tree_.EntryExists("manifest");
  if (!exists) {
    Error(WithCause("data: error checking for manifest", exists.error()));
    return nullptr;
  }
  if (!*exists) {
    Error("data: manifest doesn't exist");
    return nullptr;
  }
  auto bytes = tree_.EntryBytes("manifest");
  if (!bytes) {
    Error(WithCause("data: error reading manifest", bytes.error()));
    return nullptr;
  }
  manifest_ = std::move(*bytes);
  return &manifest_;
}

void ObjectCheck::ManifestUndecodable(const base::Error& cause) {
  Error(WithCause("data: error unmarshalling manifest", cause));
}

bool ObjectCheck::NullEntry(const std::vector<std::string>& steps) {
  // Decoded once and kept for later calls; text that does not decode is replaced by a default
  // value.
  if (!raw_) raw_ = json::Decode(manifest_).value_or(json::Value());
  const json::Value* v = &*raw_;
  // Steps are map keys or list indexes. For pages, 0, layers, 1 the walk ends at the second layer
  // of the first page, and a null there is reported as "pages.0.layers.1". A step that leads
  // nowhere is not a null entry.
  for (const std::string& step : steps) {
    if (const json::Map* m = v->IfMap()) {
      v = FindFolded(*m, step);
    } else if (const json::List* l = v->IfList()) {
      size_t i = 0;
      // The step must be a decimal number: from_chars leaves `i` at 0 when it finds no digits.
      std::from_chars(step.data(), step.data() + step.size(), i);
      v = i < l->Size() ? &(*l)[i] : nullptr;
    } else {
      v = nullptr;
    }
    if (v == nullptr) return false;
  }
  if (!v->IsNull()) return false;
  std::string place;
  for (const std::string& step : steps) place += (place.empty() ? "" : ".") + step;
  Error("data: manifest entry is null - " + place);
  return true;
}

void ObjectCheck::Expect(std::string id, std::string typ, std::string path) {
  expected_ids_.insert(id);
  // The map holds the index into `expected_`. A second object with the same path replaces the
  // first in its old position, so a path is reported missing at most once.
  auto [it, added] = expected_paths_.try_emplace(path, expected_.size());
  if (added) {
    expected_.push_back(ManifestObject{std::move(id), std::move(typ), std::move(path)});
  } else {
    expected_[it->second] = ManifestObject{std::move(id), std::move(typ), std::move(path)};
  }
}

void ObjectCheck::ScanObject(store::storeapi::Tree& folder, std::string name, std::string path, bool with_causes) {
  // Built before `name` is moved into the record below.
  const std::string data_path = name + "/data", meta_path = name + "/meta";
  ManifestObject o{std::move(name), "unknown", std::move(path)};
  // Recorded even if data or meta turns out to be absent, so that an incomplete object is not
  // reported as missing too.
  stored_paths_.insert(o.path);
  const auto lookup_failed = [&](std::string_view what, const base::Error& cause) {
    const std::string text = "data: error checking for object " + std::string(what) + " - " + Describe(o);
    Error(with_causes ? WithCause(text, cause) : text);
  };
  auto data = folder.EntryExists(data_path);
  if (!data) {
    lookup_failed("data", data.error());
  } else if (!*data) {
    Error("data: object data doesn't exist - " + Describe(o));
  }
  auto meta = folder.EntryExists(meta_path);
  if (!meta) {
    lookup_failed("meta", meta.error());
  } else if (!*meta) {
    Error("data: object meta doesn't exist - " + Describe(o));
  } else if (auto bytes = folder.EntryBytes(meta_path); !bytes) {
    Error(WithCause("data: error reading object meta - " + Describe(o), bytes.error()));
  } else if (auto record = files::varnel::varnelv2::DecodeObjectMeta(*bytes); !record) {
    Error(WithCause("data: error unmarshalling object meta - " + Describe(o), record.error()));
  } else {
    o.typ = record->Type;
  }
  // Comes last so that the line can show the type from the meta record; without a readable one it
  // says "unknown".
  if (!expected_paths_.contains(o.path)) Error("data: extra object - " + Describe(o));
}

std::optional<std::vector<std::string>> ObjectCheck::ListTopFolder(const std::string& dir) {
  auto exists = tree_.EntryExists(dir);
  if (!exists) {
    Error(WithCause("data: error checking for " + dir + " dir", exists.error()));
    return std::nullopt;
  }
  // An absent folder counts as empty, unlike a failed lookup, which gives no list at all.
  if (!*exists) return std::vector<std::string>{};
  auto names = tree_.Entries(dir);
  if (!names) {
    Error(WithCause("data: error reading " + dir + " dir", names.error()));
    return std::nullopt;
  }
  return std::move(*names);
}

void ObjectCheck::ScanFolder(const std::string& dir, std::vector<std::string>& names, bool with_causes) {
  // Looked up in a view of the folder: from the document's root every lookup
  // would read the folder's tree again, and it holds every object.
  const store::storeapi::TreePtr folder = tree_.TreeAt(dir);
  for (std::string& name : names) {
    std::string path = dir + "/" + name;
    ScanObject(*folder, std::move(name), std::move(path), with_causes);
  }
}

void ObjectCheck::ScanData() {
  if (auto names = ListTopFolder("data")) ScanFolder("data", *names, true);
}

void ObjectCheck::ScanResources() {
  auto names = ListTopFolder("resources");
  if (!names) return;
  for (std::string& name : *names) {
    // Resources are single entries without data and meta parts, so the path alone is compared.
    ManifestObject o{std::move(name), "resource", ""};
    o.path = "resources/" + o.id;
    stored_paths_.insert(o.path);
    if (!expected_paths_.contains(o.path)) Error("data: extra object - " + Describe(o));
  }
}

void ObjectCheck::ScanShared() {
  auto collections = ListTopFolder("shared");
  if (!collections) return;
  for (const std::string& collection : *collections) {
    const std::string dir = "shared/" + collection;
    auto names = tree_.Entries(dir);
    if (!names) {
      Error(WithCause("data: error reading shared collection dir - " + dir, names.error()));
      // One unreadable collection does not keep the others from being scanned.
      continue;
    }
    ScanFolder(dir, *names, false);
  }
}

void ObjectCheck::ReportMissing(bool skip_colors) {
  for (const ManifestObject& o : expected_) {
    if (stored_paths_.contains(o.path)) continue;
    // Both type and id must be "colors"; a missing "colors-1" of that type is still reported.
    if (skip_colors && o.typ == "colors" && o.id == "colors") continue;
    Error("data: missing object - " + Describe(o));
  }
}

}  // namespace files::file::varnel::validate::internal
