// Where a layer lies, and the prototyping link of a layer.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.h"

namespace zub::inspect {

// One layer of one file at one branch.
struct LayerDescriptor {
  std::string ProjectID;
  std::string FileID;
  std::string BranchID;
  std::string LayerID;
};
constexpr auto JSONFields(const LayerDescriptor*) {
  using base::json::Field;
  return base::json::Fields(Field{"projectId", &LayerDescriptor::ProjectID}, Field{"fileId", &LayerDescriptor::FileID},
                            Field{"branchId", &LayerDescriptor::BranchID},
                            Field{"layerId", &LayerDescriptor::LayerID});
}

struct LayerLink {
  std::optional<LayerDescriptor> Target;  // the destination artboard
  std::optional<double> Animation;        // the document's animation-type number
  std::optional<bool> Previous;           // a link back to the previous artboard
  bool FixPositionWhenScrolling = false;
};
constexpr auto JSONFields(const LayerLink*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field{"target", &LayerLink::Target, kOmitEmpty},
                            Field{"animation", &LayerLink::Animation, kOmitEmpty},
                            Field{"previous", &LayerLink::Previous, kOmitEmpty},
                            Field{"fixPositionWhenScrolling", &LayerLink::FixPositionWhenScrolling});
}

}  // namespace zub::inspect
