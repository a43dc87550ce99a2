// The coder that the host's model objects are encoded into and decoded from:
// the keyed JSON coder plus the operations by which model classes talk to
// the host's own archiver (object ids, images, versions and migration, the
// object being decoded).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VarnelSketchPlugin/sdk/json_coder.h"

namespace sketchplugin::archiving {

inline const base::Error ErrArchiveHeader = base::Error::New("MSArchiveHeader returned non-dictionary");

// An object whose migrating initialisation is in progress.
struct DecodingObject {
  std::string class_name;
};

class SketchCoder : public sdk::JSONCoder {
 public:
  explicit SketchCoder(hostapi::Host* host = nullptr);

  // The compact JSON of an object.
  static base::Result<std::string> ArchivedDataWithRootObject(const sdk::GraphValue& root);
  // The coded tree of an object; nothing serialised.
  static base::Result<base::json::Value> ArchiveRootObject(const sdk::GraphValue& root);
  // Decodes a graph written at document version `build` (0 when none) with
  // the host's classes, migrating objects when the host's current document
  // version differs. Fails with ErrArchiveHeader when the host's header
  // metadata is no dictionary.
  static base::Result<sdk::GraphValue> UnarchiveGraphObject(const base::json::Value& graph,
                                                            std::optional<int64_t> build, hostapi::Host& host);

  bool archiveObjectIDs() const { return true; }
  std::set<std::string>& archivedImages() { return archived_images_; }
  bool omitDefaultValues() const { return false; }
  SketchCoder& archiver() { return *this; }
  SketchCoder& unarchiver() { return *this; }

  std::optional<std::vector<std::string>> actualSymbolIDs;
  std::string propertyDecoder;
  int64_t version = 0;
  int64_t archiveVersion = 0;
  int64_t currentVersion = 0;

  bool UnarchiveNumberKeysAsStrings() const override { return currentVersion >= 43; }

  // The objects under migration, outermost first (weak: they belong to the
  // initialisation that runs them), and the innermost one.
  const std::vector<std::weak_ptr<DecodingObject>>& decodedObjectStack() const { return decoded_object_stack_; }
  std::shared_ptr<DecodingObject> currentObject() const { return current_object_.lock(); }
  void setCurrentObject(std::weak_ptr<DecodingObject> object) { current_object_ = std::move(object); }

 protected:
  // Through the migrating initialiser when the graph's version is not the
  // host's, keeping the object current meanwhile; else plainly.
  std::shared_ptr<hostapi::ModelObject> InstanciateObject(std::string_view class_name,
                                                          hostapi::KeyedCoder& decoder) override;

 private:
  std::set<std::string> archived_images_;
  std::vector<std::weak_ptr<DecodingObject>> decoded_object_stack_;
  std::weak_ptr<DecodingObject> current_object_;
};

}  // namespace sketchplugin::archiving
