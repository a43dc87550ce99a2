// Reading a Sketch document's archived object graph (the coder's tree) by
// key paths written in the form of old documents, and walking its pages and
// layers. Before Sketch 39 every model list is an "MSImmutableArray" object
// with its elements under "array_do"; later lists are plain, and the paths
// drop that segment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace sketchplugin::codec {

// The plug-in's own entry in documents' and pages' "userInfo".
inline constexpr std::string_view kPluginUserInfoKey =
    "com.varnelapp.sketchplugin.1685a5c9-5230-4d37-963c-5efa0f361065";

// The elements of a model list in either form: plain, or wrapped under
// "array_do"; none for any other value.
std::vector<base::json::Value> ModelListElements(const base::json::Value& value);

class SketchObjectGraphUtils {
 public:
  // `sketch_version`: the host's short version ("96.1").
  explicit SketchObjectGraphUtils(std::string sketch_version);

  const std::string& SketchVersion() const { return sketch_version_; }

  // The path for the host's version: without "array_do" segments from 39 on.
  std::string ResolveKeyPath(std::string_view key_path) const;

  // The value at the resolved path, none when nothing (or null) is there or
  // a segment meets a value that has no members (logged). A path through
  // lists gives a list of each element's value, without the nulls.
  std::optional<base::json::Value> SafeValueForKeyPath(std::string_view key_path, const base::json::Value& object) const;

  // "pages.array_do" of a document.
  std::optional<base::json::Value> Pages(const base::json::Value& document) const;
  // Calls `block` for each page in order until it sets the stop flag.
  void EnumeratePages(const base::json::Value& document,
                      const std::function<void(const base::json::Value& page, size_t index, bool& stop)>& block) const;

  // "layers.array_do" of a layer or page; none when absent.
  std::optional<base::json::Value> Layers(const base::json::Value& layer) const;
  // Each direct child in order; with `recurse`, each child's own layers right
  // after it, depth first.
  void EnumerateLayers(const base::json::Value& layer, bool recurse,
                       const std::function<void(const base::json::Value& layer)>& block) const;
  void EnumerateLayers(const base::json::Value& layer,
                       const std::function<void(const base::json::Value& layer)>& block) const {
    EnumerateLayers(layer, true, block);
  }

  // A model list in the host's form: wrapped before 39, the list itself later.
  base::json::Value CreateSketchArrayFromArray(const base::json::List& list) const;

  // Image references, as taking documents apart and putting them together
  // visit them. The visitor answers whether it took the reference.
  using ImageVisitor = std::function<bool(const base::json::Value& image)>;
  // Those a layer holds itself: its fills' images, its own image, any map
  // inside its "overrides" (one the visitor does not take is searched
  // further), and the values of override values named "...image".
  void VisitLayerImages(const base::json::Value& layer, const ImageVisitor& visit) const;
  // The image assets, every layer below every page, and the document-level
  // symbols of old documents with their layers (read as they are stored).
  void VisitDocumentImages(const base::json::Value& document, const ImageVisitor& visit) const;

 private:
  bool HasPlainArrays() const;

  std::string sketch_version_;
};

}  // namespace sketchplugin::codec
