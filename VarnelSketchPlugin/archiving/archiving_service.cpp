/*
 * Converts host model objects to archives and back, and raw digest bytes to hex text and back. The
 * archiving methods for model objects first pass them through NormalizedModelObject, then
 * SketchCoder produces either archived data or a JSON graph. Unarchiving runs the other way: it
 * registers host classes in a process-wide map, decodes the graph, and hands back a mutable
 * object.
 */
#include "VarnelSketchPlugin/archiving/archiving_service.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

#include "VarnelSketchPlugin/archiving/sketch_classes.h"
#include "VarnelSketchPlugin/archiving/sketch_coder.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/hostapi/runtime.h"
#include "VarnelSketchPlugin/logging/file_logging.h"

namespace sketchplugin::archiving {

base::Result<std::string> SketchArchivingService::ArchiveModelObjectGraph(const sdk::GraphValue& object) {
  return SketchCoder::ArchivedDataWithRootObject(object);
}

// An object without an ID is given one in place, so the caller's own object changes too. The
// immutable form is taken afterwards and so is made from an object that already has its ID. Null
// passes through as null.
std::shared_ptr<hostapi::ModelObject> SketchArchivingService::NormalizedModelObject(
    const std::shared_ptr<hostapi::ModelObject>& object) {
  if (!object) return nullptr;
  if (object->ObjectID().empty()) object->GenerateObjectID();
  return object->ImmutableModelObject();
}

base::Result<std::string> SketchArchivingService::ArchiveModelObject(const std::shared_ptr<hostapi::ModelObject>& object) {
  return SketchCoder::ArchivedDataWithRootObject(sdk::GraphValue::Of(NormalizedModelObject(object)));
}

base::Result<base::json::Value> SketchArchivingService::ArchiveDataGraphFromObject(
    const std::shared_ptr<hostapi::ModelObject>& object) {
  return SketchCoder::ArchiveRootObject(sdk::GraphValue::Of(NormalizedModelObject(object)));
}

base::Result<base::json::Value> SketchArchivingService::ArchiveNonModelObject(const sdk::GraphValue& value) {
  return SketchCoder::ArchiveRootObject(value);
}

base::Result<std::shared_ptr<hostapi::ModelObject>> SketchArchivingService::UnarchiveModelObjectFromObjectGraph(
    const base::json::Value& graph, std::string_view application_version, std::optional<int64_t> build,
    hostapi::Host& host) {
  // The view need not end in a null character, hence the string copy. Parsing stops at the first
  // character that does not fit, so "52.3.1" gives 52.3, and text with no leading number gives 0.
  double version = std::strtod(std::string(application_version).c_str(), nullptr);
  // Must come before decoding, so that the class names in the graph can resolve to the host's
  // classes.
  DefineReplacementClasses(version, host);
  logging::Logger()->info("begin unarchive. appversion {:.6f}, build {}", version,
                          build ? std::to_string(*build) : std::string("(null)"));
  auto root = SketchCoder::UnarchiveGraphObject(graph, build, host);
  if (!root) return std::unexpected(root.error());
  // A graph whose root is not an object is a success holding null, not an error; callers have to
  // check for both.
  if (root->kind != sdk::GraphValue::Kind::kObject || !root->object) return nullptr;
  return root->object->NewMutableCounterpart();
}

void SketchArchivingService::DefineReplacementClasses(double /*application_version*/, hostapi::Host& host) {
  // The class map is process-wide: one filling at a time.
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto& runtime = host.ClassRuntime();
  auto unarchiver = runtime.ClassNamed("MSKeyedUnarchiver");
  if (!unarchiver) unarchiver = runtime.ClassNamed("MSUnarchiver");
  // Hosts without this hook leave the coder's class map as it was.
  if (!unarchiver || !unarchiver->RespondsTo("defineReplacementClasses")) return;
  unarchiver->DefineReplacementClasses();
  auto lookup = unarchiver;
  // The name lookup may live on a separate helper class, so the class that defined the
  // replacements is not necessarily the one asked for them.
  if (!lookup->RespondsTo("classForClassName:")) lookup = runtime.ClassNamed("MSKeyedUnarchiveHelper");
  if (!lookup) return;
  for (auto name : AllSketchClasses()) {
    auto cls = lookup->ClassForClassName(name);
    // Names the host does not know are skipped, and their existing mapping, if there is one,
    // stays.
    if (!cls) continue;
    // The factory is stored under the archived name but creates the class the host returned, whose
    // name may differ. It owns a copy of that name because it outlives this loop.
    sdk::JSONCoder::SetClassForClassName(
        [class_name = std::string(cls->Name())](sdk::JSONCoder& coder) {
          return coder.InstantiateHostClass(class_name);
        },
        name);
  }
}

std::string SketchInternalsUtils::SHA1DataFromByteString(std::string_view text) {
  std::string bytes;
  bytes.reserve((text.size() + 1) / 2);
  // Each pair of hex digits becomes one byte: "0aff" gives 0x0a, 0xff. With an odd length the last
  // digit stands alone, so "abc" gives 0xab, 0x0c.
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string pair(text.substr(i, 2));
    bytes.push_back(static_cast<char>(std::strtoul(pair.c_str(), nullptr, 16) & 0xff));
  }
  return bytes;
}

std::string SketchInternalsUtils::ByteStringFromSHA1(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // The unsigned type keeps the shift within 0 to 15; a negative char would index outside the
  // digit table. Byte 0xaf becomes "af", always in lower case.
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xf]);
  }
  return text;
}

}  // namespace sketchplugin::archiving
