#include "files/sketch/page_list.h"

#include <set>
#include <string>

#include "base/text.h"
#include "files/package/invalid.h"
#include "files/sketch/package.h"
#include "foundation/zip/reader.h"

namespace files::sketch {

namespace json = base::json;

base::Error CheckPageList(const std::filesystem::path& path) {
  base::Result<std::unique_ptr<foundation::zip::ReadCloser>> archive = OpenPackageArchive(path);
  if (!archive) return {};
  std::set<std::string, std::less<>> names;
  const foundation::zip::File* document = nullptr;
  for (const foundation::zip::File& entry : (*archive)->File()) {
    names.emplace(entry.Name());
    if (entry.Name() == kDocumentEntry) document = &entry;
  }
  base::Result<json::Map> object = std::unexpected(base::Error());
  if (document != nullptr) object = ReadJSONObject(*document);
  (void)(*archive)->Close();
  if (!object) return {};

  const json::Value* pages = object->Find("pages");
  const json::List* list = pages == nullptr ? nullptr : pages->IfList();
  if (list == nullptr || list->Empty()) return package::AtEntry(kDocumentEntry, "the document lists no pages");
  for (const json::Value& element : *list) {
    const json::Value* ref = element.Find("_ref");
    const std::string* text = ref == nullptr ? nullptr : ref->IfText();
    std::string id = text == nullptr ? std::string() : *text;
    if (id.starts_with("pages/")) id.erase(0, 6);
    const std::string entry = "pages/" + id + ".json";
    if (names.contains(entry)) continue;
    return package::AtEntry(
        entry, base::Errorf("document.json lists page {}, which the package does not hold", base::Quote(id)));
  }
  return {};
}

}  // namespace files::sketch
