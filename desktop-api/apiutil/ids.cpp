/*
 * Judges identifiers by their form alone, without looking anything up.
 */
#include "desktop-api/apiutil/ids.h"

#include <algorithm>
#include <cctype>

#include "base/path_unescape.h"
#include "foundation/fileutil/file_ref.h"

namespace desktopapi::apiutil {

bool IsProjectIDValid(std::string_view id) { return foundation::fileutil::IsUUID(id); }

bool IsFileIDValid(std::string_view id) { return foundation::fileutil::IsUUID(id); }

bool IsBranchIDValid(std::string_view id) {
  if (id.empty()) return false;
  if (id == "master" || foundation::fileutil::IsUUID(id)) return true;
  if (id == "." || id == "..") return false;
  // A round trip finds ids not in escaped form: "with%2fslash" unescapes to "with/slash", which
  // escapes to "with%2Fslash" and so differs.
  base::Result<std::string> unescaped = base::PathUnescape(id);
  return unescaped && base::PathEscape(*unescaped) == id;
}

bool IsSHAValid(std::string_view sha) {
  if (sha == "HEAD") return true;
  // The cast matters because isxdigit is undefined for negative char values.
  return sha.size() == 40 &&
         std::all_of(sha.begin(), sha.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace desktopapi::apiutil
