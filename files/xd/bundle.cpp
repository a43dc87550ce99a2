#include "files/xd/bundle.h"

namespace files::xd {

bool IsXDBundle(std::string_view bundle_id) { return bundle_id == kBundleID; }

}  // namespace files::xd
