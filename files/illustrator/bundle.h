// The bundle identifiers of the Illustrator application.
#pragma once

#include <string_view>

namespace files::illustrator {

inline constexpr std::string_view kBundleID = "com.adobe.illustrator";

// True for an Illustrator bundle identifier.
bool IsIllustratorBundle(std::string_view bundle_id);

}  // namespace files::illustrator
