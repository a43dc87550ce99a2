// The bundle identifier of the XD application.
#pragma once

#include <string_view>

namespace files::xd {

inline constexpr std::string_view kBundleID = "com.adobe.xd";

// True for XD's bundle identifier.
bool IsXDBundle(std::string_view bundle_id);

}  // namespace files::xd
