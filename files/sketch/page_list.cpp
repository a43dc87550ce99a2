/*
 * Compares the page references in document.json with the page entries of the archive, in two walks
 * over the zip directory. The first walk parses document.json, and the second marks which listed
 * ids have an entry. Missing pages are reported before repeated ones, and an archive or document
 * that fails to read gives no error here. The ids are views into the parsed document, so that
 * object has to outlive them.
 */
#include "files/sketch/page_list.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "files/package/invalid.h"
#include "files/sketch/package.h"
#include "foundation/zip/reader.h"

namespace files::sketch {

namespace json = base::json;
namespace zip = foundation::zip;

namespace {

constexpr std::string_view kPagesPrefix = "pages/";
constexpr std::string_view kPageSuffix = ".json";

}  // namespace

base::Error CheckPageList(const std::filesystem::path& path) {
  // The directory is walked rather than held, and so are the pages' names:
  // a large package holds thousands.
  base::Result<std::unique_ptr<zip::DirectoryWalkCloser>> archive = zip::OpenDirectoryWalk(path);
  if (!archive) return {};
  // Of two document.json entries, the last.
  base::Result<json::Map> object = std::unexpected(base::Error());
  base::Error walked = (*archive)->ForEach([&](const zip::File& entry) -> base::Error {
    // A later document.json replaces an earlier result even when it fails to parse, and with no
    // such entry the initial error stays; both end in the empty return below.
    if (entry.Name() == kDocumentEntry) object = ReadJSONObject(entry);
    return {};
  });
  if (walked || !object) {
    (void)(*archive)->Close();
    return {};
  }

  const json::Value* pages = object->Find("pages");
  const json::List* list = pages == nullptr ? nullptr : pages->IfList();
  if (list == nullptr || list->Empty()) {
    (void)(*archive)->Close();
    return package::AtEntry(kDocumentEntry, "the document lists no pages");
  }
  // The listed ids, each the middle of its entry's name "pages/<id>.json",
  // found by one more walk.
  std::vector<std::string_view> ids;
  ids.reserve(list->Size());
  for (const json::Value& element : *list) {
    const json::Value* ref = element.Find("_ref");
    const std::string* text = ref == nullptr ? nullptr : ref->IfText();
    std::string_view id = text == nullptr ? std::string_view() : std::string_view(*text);
    if (id.starts_with(kPagesPrefix)) id.remove_prefix(kPagesPrefix.size());
    ids.push_back(id);
  }
  std::vector<uint32_t> by_id(ids.size());
  std::iota(by_id.begin(), by_id.end(), 0);
  // Sorting positions rather than ids keeps the list order for reporting: ids B, A, B give by_id 1
  // followed by 0 and 2, with the equal ids side by side.
  std::ranges::sort(by_id, {}, [&](uint32_t i) { return ids[i]; });
  std::vector<bool> held(ids.size());
  walked = (*archive)->ForEach([&](const zip::File& entry) -> base::Error {
    std::string_view name = entry.Name();
    if (!name.starts_with(kPagesPrefix) || !name.substr(kPagesPrefix.size()).ends_with(kPageSuffix)) return {};
    name = name.substr(kPagesPrefix.size(), name.size() - kPagesPrefix.size() - kPageSuffix.size());
    const auto [first, last] = std::ranges::equal_range(by_id, name, {}, [&](uint32_t i) { return ids[i]; });
    // A page listed twice has both its positions marked, so neither is taken for missing.
    for (auto it = first; it != last; ++it) held[*it] = true;
    return {};
  });
  (void)(*archive)->Close();
  // A walk that stopped early can leave marks unset, which would report present pages as missing.
  if (walked) return {};
  for (size_t i = 0; i < ids.size(); ++i) {
    if (held[i]) continue;
    return package::AtEntry(
        std::string(kPagesPrefix) + std::string(ids[i]) + std::string(kPageSuffix),
        base::Errorf("document.json lists page {}, which the package does not hold", base::Quote(ids[i])));
  }
  const auto twice = std::ranges::adjacent_find(by_id, {}, [&](uint32_t i) { return ids[i]; });
  if (twice != by_id.end()) {
    return package::AtEntry(kDocumentEntry, base::Errorf("the document lists page {} twice", base::Quote(ids[*twice])));
  }
  return {};
}

}  // namespace files::sketch
