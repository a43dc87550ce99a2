// The XD application: its bundle identifiers, the one to address, and the
// version of the installed copy.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace files::xd {

inline constexpr std::string_view kBundleID = "com.adobe.xd";

// XD's bundle identifiers.
const std::set<std::string, std::less<>>& BundleIDs();

// True for one of XD's bundle identifiers.
bool IsXDBundle(std::string_view bundle_id);

// "com.adobe.xd" when USE_XD_VARIANT is "stable"; else the first of the
// preferred identifiers that is XD's, else "com.adobe.xd".
std::string FindBundleIDOrStable(const std::vector<std::string>& bundle_ids);

// The short version of the installed XD, from the Info.plist of the bundle
// found for "com.adobe.xd" ("failed to read xd plist file" when there is none
// or it cannot be read; "failed to parse info plist version" when it is not
// an XML property list). Empty when the list names no version.
[[nodiscard]] base::Result<std::string> GetAppVersion();

// "CFBundleShortVersionString" of an XML property list when it is a text,
// else empty; anything but an XML property list fails with "failed to
// unmarshal plist xml".
[[nodiscard]] base::Result<std::string> parseInfoPlistVersion(std::string_view bytes);

}  // namespace files::xd
