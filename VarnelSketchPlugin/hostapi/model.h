// Sketch's model objects: documents' data, pages, layers, styles and the
// rest, each as its mutable or immutable class ("MSRectangleShape",
// "MSImmutableRectangleShape"). Properties are held the way a document's
// JSON entries hold them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace sketchplugin::hostapi {

class KeyedCoder;

class ModelObject {
 public:
  virtual ~ModelObject() = default;

  // The host class name ("MSPage", "MSImmutablePage").
  virtual std::string ClassName() const = 0;
  virtual bool IsImmutable() const = 0;

  // "do_objectID"; empty for objects without one.
  virtual std::string ObjectID() const = 0;
  // Gives the object a new id and returns it. Immutable objects keep theirs.
  virtual std::string GenerateObjectID() = 0;

  // A frozen copy of the object and everything below it.
  virtual std::shared_ptr<ModelObject> ImmutableModelObject() const = 0;
  // A mutable copy, detached from any document.
  virtual std::shared_ptr<ModelObject> NewMutableCounterpart() const = 0;

  // The properties as a document's JSON holds them. For a mutable object
  // this is the live map: changes show in the document (callers that change
  // it mark the document changed); for an immutable one a copy.
  virtual base::json::Map Properties() const = 0;

  // The child layers ("layers"), pages for document data ("pages").
  virtual std::vector<std::shared_ptr<ModelObject>> Children() const = 0;

  // "userInfo" (created on first use for mutable objects).
  virtual base::json::Map UserInfo() const = 0;

  // Encodes every property but "_class" under its key.
  virtual void EncodeWithCoder(KeyedCoder& coder) const = 0;
};

// A document's data (`MSDocumentData`).
class DocumentData {
 public:
  virtual ~DocumentData() = default;
  virtual std::shared_ptr<ModelObject> Root() const = 0;
  virtual std::vector<std::shared_ptr<ModelObject>> Pages() const = 0;
  // Searches every page, depth first.
  virtual std::shared_ptr<ModelObject> LayerWithID(std::string_view id) const = 0;
  // A symbol master of the document by its "symbolID".
  virtual std::shared_ptr<ModelObject> SymbolWithID(std::string_view symbol_id) const = 0;
  // The page that holds the layer; null when the layer is in none.
  virtual std::shared_ptr<ModelObject> ParentPage(const ModelObject& layer) const = 0;

};

}  // namespace sketchplugin::hostapi
