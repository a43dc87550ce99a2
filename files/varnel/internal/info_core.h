// What the info holders of every format version share: the record with its
// cached encoding and the fields that both versions keep as they are given.
// A version's holder gives its Map() and the application file versions,
// which each version keeps its own way. `InfoRecord` is the version's
// stored info record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/record.h"
#include "files/fileapi/file.h"

namespace files::varnel::internal {

template <class InfoRecord>
class InfoCore : public fileapi::Info {
 public:
  using RecordType = InfoRecord;

  explicit InfoCore(InfoRecord info) : info_(std::move(info)) {}

  std::string ID() override { return info_.ID; }
  std::string Name() override { return info_.Name; }
  std::string Type() override { return info_.Type; }
  std::string OriginalID() override { return info_.OriginalID; }
  int64_t Version() override { return info_.Version; }
  std::string AppVersion() override { return info_.AppVersion; }
  // Encoded once, and again after every change.
  base::Result<std::string> Bytes() override {
    if (bytes_ && !dirty_) return *bytes_;
    ASSIGN_OR_RETURN(std::string bytes, base::json::EncodeRecord(info_));
    bytes_ = bytes;
    return bytes;
  }
  bool Dirty() override { return dirty_; }

  InfoCore& SetAppVersion(std::string_view version) override {
    info_.AppVersion = version;
    return Changed();
  }
  InfoCore& SetID(std::string_view id) override {
    info_.ID = id;
    return Changed();
  }
  InfoCore& SetName(std::string_view name) override {
    info_.Name = name;
    return Changed();
  }
  InfoCore& SetOriginalID(std::string_view id) override {
    info_.OriginalID = id;
    return Changed();
  }
  InfoCore& SetType(std::string_view type) override {
    info_.Type = type;
    return Changed();
  }
  InfoCore& SetVersion(int64_t version) override {
    info_.Version = version;
    return Changed();
  }

  const InfoRecord& Record() const { return info_; }

 protected:
  InfoCore& Changed() {
    dirty_ = true;
    return *this;
  }

  std::optional<std::string> bytes_;
  InfoRecord info_;
  bool dirty_ = false;
};

}  // namespace files::varnel::internal
