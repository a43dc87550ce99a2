// Moves the host's model objects to and from coded graphs, and converts
// SHA-1 digests between bytes and hexadecimal text for image resources.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VarnelSketchPlugin/sdk/json_coder.h"
#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::hostapi {
class Host;
class ModelObject;
}  // namespace sketchplugin::hostapi

namespace sketchplugin::archiving {

class SketchArchivingService {
 public:
  // The compact JSON of an object as it is.
  static base::Result<std::string> ArchiveModelObjectGraph(const sdk::GraphValue& object);
  // Gives an object without an id a new one; its immutable form.
  static std::shared_ptr<hostapi::ModelObject> NormalizedModelObject(const std::shared_ptr<hostapi::ModelObject>& object);
  // The compact JSON of the normalised object.
  static base::Result<std::string> ArchiveModelObject(const std::shared_ptr<hostapi::ModelObject>& object);
  // The coded graph of the normalised object.
  static base::Result<base::json::Value> ArchiveDataGraphFromObject(const std::shared_ptr<hostapi::ModelObject>& object);
  // The coded graph of any codable value (byte data, for example).
  static base::Result<base::json::Value> ArchiveNonModelObject(const sdk::GraphValue& value);

  // Decodes a graph that Sketch `application_version` wrote at document
  // version `build` into a mutable host object; null when nothing decoded.
  static base::Result<std::shared_ptr<hostapi::ModelObject>> UnarchiveModelObjectFromObjectGraph(
      const base::json::Value& graph, std::string_view application_version, std::optional<int64_t> build,
      hostapi::Host& host);

  // Registers the host's class for each name of AllSketchClasses() in the
  // coder's class table. The table is filled once per process, under a lock
  // that every decode passes, so no decode sees it half-filled; what it
  // holds does not depend on the version. A host without an unarchiver
  // class registers nothing (and a later call tries again).
  static void DefineReplacementClasses(double application_version, hostapi::Host& host);
};

class SketchInternalsUtils {
 public:
  // The bytes the hexadecimal text spells, two characters at a time as
  // strtoul reads them (a pair without a leading digit gives 0), a final odd
  // character alone; upper and lower case alike.
  static std::string SHA1DataFromByteString(std::string_view text);
  // Two lower-case hexadecimal digits per byte.
  static std::string ByteStringFromSHA1(std::string_view bytes);
};

}  // namespace sketchplugin::archiving
