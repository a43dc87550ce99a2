// The bundle identifiers of the Sketch application's variants.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace files::sketch {

inline constexpr std::string_view kStableBundleID = "com.bohemiancoding.sketch3";

// True for the stable, beta and private variants' identifiers.
bool IsSketchBundle(std::string_view bundle_id);

// The Sketch variant to work with: the one USE_SKETCH_VARIANT names exactly
// ("stable", "beta", "private"), else the first Sketch bundle among the
// candidates, else the stable variant.
std::string FindBundleIDOrStable(std::span<const std::string> candidates);

}  // namespace files::sketch
