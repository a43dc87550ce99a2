/*
 * Archives host objects to JSON text or a coded tree, and decodes such trees back into host
 * objects. Each static call works on a coder of its own, so no state passes between calls.
 * Decoding first settles the graph's version and the host's, and the comparison of the two then
 * decides how every object is initialised.
 */
#include "VarnelSketchPlugin/archiving/sketch_coder.h"

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/logging/file_logging.h"

namespace sketchplugin::archiving {

SketchCoder::SketchCoder(hostapi::Host* host) : sdk::JSONCoder(host) {}

base::Result<std::string> SketchCoder::ArchivedDataWithRootObject(const sdk::GraphValue& root) {
  SketchCoder coder;
  // The base class has to be named here, because the static ArchiveRootObject of this class hides
  // the inherited one.
  auto tree = coder.sdk::JSONCoder::ArchiveRootObject(root, false, true);
  if (!tree) return std::unexpected(tree.error());
  return coder.Data();
}

base::Result<base::json::Value> SketchCoder::ArchiveRootObject(const sdk::GraphValue& root) {
  SketchCoder coder;
  return coder.sdk::JSONCoder::ArchiveRootObject(root, false, false);
}

base::Result<sdk::GraphValue> SketchCoder::UnarchiveGraphObject(const base::json::Value& graph,
                                                                std::optional<int64_t> build, hostapi::Host& host) {
  SketchCoder coder(&host);
  coder.propertyDecoder = "decodePropertiesUsingMigrationWithCoder:";
  coder.version = build.value_or(0);
  coder.archiveVersion = coder.version;
  auto header = host.MetadataForNewHeader();
  if (!header.IsMap()) return std::unexpected(base::Wrap(ErrArchiveHeader, "com.varnelapp.error.MSArchiveHeader"));
  const auto* current = header.AsMap().Find("version");
  if (current && current->IsInt()) coder.currentVersion = current->AsInt();
  if (current && current->IsDouble()) coder.currentVersion = static_cast<int64_t>(current->AsDouble());
  logging::Logger()->info("version {}, archiveVersion {}, currentVersion {}", coder.version, coder.archiveVersion,
                          coder.currentVersion);
  return coder.UnarchiveRootObjectWithJSON(graph);
}

std::shared_ptr<hostapi::ModelObject> SketchCoder::InstanciateObject(std::string_view class_name,
                                                                     hostapi::KeyedCoder& decoder) {
  // Equal versions need no migration. A graph of version 97 in a host at 146 takes the path below
  // instead.
  if (currentVersion == archiveVersion) return host()->InitWithUnarchiver(class_name, decoder);
  auto object = std::make_shared<DecodingObject>(DecodingObject{std::string(class_name)});
  // Objects nest, so the outer one is saved before it is replaced and put back afterwards. Stack
  // and current object hold weak references; the local shared pointer keeps this object alive
  // during the call.
  decoded_object_stack_.push_back(current_object_);
  current_object_ = object;
  auto initialised = host()->InitWithUnarchiverMigrating(class_name, decoder, archiveVersion, currentVersion);
  current_object_ = decoded_object_stack_.back();
  decoded_object_stack_.pop_back();
  return initialised;
}

}  // namespace sketchplugin::archiving
