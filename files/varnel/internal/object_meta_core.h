// What the meta holders of every format version share: the record, made on
// first need, its cached encoding, and the setters that mark it changed and,
// for the id and the type, the owner's document's manifest.
//
// `Derived` is the version's meta holder: it gives Record() (the record,
// made with the version's defaults when there is none yet), Map(), Bytes()
// and the application file version. `Record` is the version's stored meta
// record, `Object` its lazy object (ID, SetIDField, Doc).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.h"
#include "files/fileapi/object.h"

namespace files::varnel::internal {

template <class Derived, class Record, class Object>
class ObjectMetaCore : public fileapi::ObjectMeta {
 public:
  explicit ObjectMetaCore(std::weak_ptr<Object> owner, std::optional<Record> record = std::nullopt)
      : o_(std::move(owner)), meta_(std::move(record)) {}

  std::string ID() override { return Self().Record().ID; }
  std::string Name() override { return Self().Record().Name; }
  std::string Type() override { return Self().Record().Type; }
  int64_t Version() override { return Self().Record().Version; }
  base::json::Map Meta() override { return Self().Record().Meta; }
  bool Dirty() override { return dirty_; }

  ObjectMetaCore& SetExtra(base::json::Map extra) override {
    Self().Record().Meta = std::move(extra);
    Changed();
    return *this;
  }
  // Also the owner's id; marks the document's manifest dirty.
  ObjectMetaCore& SetID(std::string_view id) override {
    Self().Record().ID = id;
    if (std::shared_ptr<Object> owner = o_.lock()) owner->SetIDField(std::string(id));
    Changed();
    ManifestChanged();
    return *this;
  }
  ObjectMetaCore& SetName(std::string_view name) override {
    Self().Record().Name = name;
    Changed();
    return *this;
  }
  // Marks the document's manifest dirty.
  ObjectMetaCore& SetType(std::string_view type) override {
    Self().Record().Type = type;
    Changed();
    ManifestChanged();
    return *this;
  }
  ObjectMetaCore& SetVersion(int64_t version) override {
    Self().Record().Version = version;
    Changed();
    return *this;
  }

  void SetOwner(std::weak_ptr<Object> owner) { o_ = std::move(owner); }

 protected:
  Derived& Self() { return static_cast<Derived&>(*this); }
  // The encoding is made again on the next Bytes.
  void Changed() {
    dirty_ = true;
    bytes_.reset();
  }
  void ManifestChanged() {
    std::shared_ptr<Object> owner = o_.lock();
    auto doc = owner ? owner->Doc() : nullptr;
    if (doc && doc->LoadedManifest()) doc->LoadedManifest()->MarkDirty();
  }

  std::weak_ptr<Object> o_;
  std::optional<Record> meta_;
  std::optional<std::string> bytes_;
  bool dirty_ = false;
};

}  // namespace files::varnel::internal
