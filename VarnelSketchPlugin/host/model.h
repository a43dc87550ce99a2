// Model objects of the stand-in over the JSON maps of an open .sketch: a
// mutable object is a view of the document's own map, an immutable one owns
// a frozen copy.
#pragma once

#include <memory>
#include <string>

#include "VarnelSketchPlugin/hostapi/model.h"
#include "files/sketch/package.h"

namespace sketchplugin::host {

class JsonModelObject : public hostapi::ModelObject {
 public:
  JsonModelObject(base::json::Map properties, bool immutable);

  std::string ClassName() const override;
  bool IsImmutable() const override { return immutable_; }
  std::string ObjectID() const override;
  std::string GenerateObjectID() override;
  std::shared_ptr<hostapi::ModelObject> ImmutableModelObject() const override;
  std::shared_ptr<hostapi::ModelObject> NewMutableCounterpart() const override;
  base::json::Map Properties() const override;
  std::vector<std::shared_ptr<hostapi::ModelObject>> Children() const override;
  base::json::Map UserInfo() const override;
  void EncodeWithCoder(hostapi::KeyedCoder& coder) const override;

  // The map itself, also for an immutable object (read only by convention).
  const base::json::Map& Map() const { return properties_; }

 private:
  base::json::Map properties_;
  bool immutable_;
};

// A new object id as the host makes them: an upper-case UUID.
std::string NewObjectID();

// The data of one open document: the package's document.json as root, its
// page entries as the pages.
class StandInDocumentData : public hostapi::DocumentData {
 public:
  // Shares the package's maps: edits through the objects are what a save writes.
  explicit StandInDocumentData(files::sketch::Package* package);

  std::shared_ptr<hostapi::ModelObject> Root() const override;
  std::vector<std::shared_ptr<hostapi::ModelObject>> Pages() const override;
  std::shared_ptr<hostapi::ModelObject> LayerWithID(std::string_view id) const override;
  std::shared_ptr<hostapi::ModelObject> SymbolWithID(std::string_view symbol_id) const override;
  std::shared_ptr<hostapi::ModelObject> ParentPage(const hostapi::ModelObject& layer) const override;

 private:
  files::sketch::Package* package_;  // owned by the document
};

}  // namespace sketchplugin::host
