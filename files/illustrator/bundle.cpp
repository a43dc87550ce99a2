#include "files/illustrator/bundle.h"

namespace files::illustrator {

bool IsIllustratorBundle(std::string_view bundle_id) { return bundle_id == kBundleID; }

}  // namespace files::illustrator
