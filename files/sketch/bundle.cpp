/*
 * Looks up variant names and bundle identifiers in one small table, comparing both exactly, so
 * that detection and the environment override agree on which variants exist.
 */
#include "files/sketch/bundle.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace files::sketch {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kVariants = {{
    {"stable", kStableBundleID},
    {"beta", "com.bohemiancoding.sketch3.beta"},
    {"private", "com.bohemiancoding.sketch3.private"},
}};

}  // namespace

bool IsSketchBundle(std::string_view bundle_id) {
  for (const auto& [variant, id] : kVariants) {
    if (id == bundle_id) return true;
  }
  return false;
}

std::string FindBundleIDOrStable(std::span<const std::string> candidates) {
  // A value that names no variant, such as "Beta" with a capital, is passed over and the
  // candidates decide as if it were unset.
  if (const char* chosen = std::getenv("USE_SKETCH_VARIANT")) {
    for (const auto& [variant, id] : kVariants) {
      if (variant == chosen) return std::string(id);
    }
  }
  for (const std::string& candidate : candidates) {
    if (IsSketchBundle(candidate)) return candidate;
  }
  return std::string(kStableBundleID);
}

}  // namespace files::sketch
