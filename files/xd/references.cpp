/*
 * Finds the clip path and gradient references in a shape's style and turns references into message
 * text. StyleReferences returns pointers into the shape's own members, so the reader's
 * extractDependencies can rewrite a reference in place. ReferenceText describes one reference, and
 * CountedReferences joins such texts into a shortened list.
 */
#include "files/xd/internal/references.h"

#include <fmt/format.h>

#include <algorithm>

#include "files/xd/internal/members.h"

namespace files::xd::internal {

namespace json = base::json;

namespace {

// How many references a message names before it only counts the rest.
constexpr size_t kNamedReferences = 3;

}  // namespace

std::vector<StyleReference> StyleReferences(const json::Map& shape) {
  std::vector<StyleReference> found;
  // Maps share their members, so the pointers found through this local value still lead into the
  // caller's shape after it is gone.
  const json::Value object(shape);
  if (json::Value* ref = object.FindPath({"style", "clipPath", "ref"}); ref != nullptr && ref->IsText()) {
    found.push_back({"clipPath", ref});
  }
  if (const std::string* fill = TextAt(shape, {"style", "fill", "type"}); fill != nullptr && *fill == "gradient") {
    if (json::Value* ref = object.FindPath({"style", "fill", "gradient", "ref"}); ref != nullptr && ref->IsText()) {
      found.push_back({"gradient", ref});
    }
  }
  return found;
}

std::string_view KindOfType(std::string_view type) { return type == "clipPath" ? "clip path" : type; }

std::string ReferenceText(std::string_view kind, std::string_view ref, std::string_view root) {
  return fmt::format("{} {} (in {})", kind, ref, root);
}

std::string CountedReferences(const std::vector<std::string>& references) {
  const size_t named = std::min(references.size(), kNamedReferences);
  std::string out = fmt::format("{} reference{}: ", references.size(), references.size() == 1 ? "" : "s");
  for (size_t i = 0; i < named; ++i) {
    // Three references end in "a, b and c"; five give "a, b, c and 2 more".
    if (i > 0) out += i + 1 == named && named == references.size() ? " and " : ", ";
    out += references[i];
  }
  if (named < references.size()) out += fmt::format(" and {} more", references.size() - named);
  return out;
}

}  // namespace files::xd::internal
