/*
 * Compares a bundle identifier with a table of known ones, exactly and case-sensitively; a new
 * identifier needs just a table entry.
 */
#include "files/illustrator/bundle.h"

#include <array>

namespace files::illustrator {

namespace {

constexpr std::array<std::string_view, 1> kBundleIDs = {kBundleID};

}  // namespace

bool IsIllustratorBundle(std::string_view bundle_id) {
  for (std::string_view id : kBundleIDs) {
    if (id == bundle_id) return true;
  }
  return false;
}

}  // namespace files::illustrator
