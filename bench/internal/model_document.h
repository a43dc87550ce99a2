// For benchmarks: a large document built in the model as a reader builds
// one, pages of layers with their data, serialized as JSON when written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/json/value.h"
#include "files/fileapi/file.h"
#include "files/serializer/json.h"

namespace bench {

inline base::json::Value LayerData(const std::string& id, int n) {
  return base::json::Map{{"do_objectID", id}, {"frame", base::json::Map{{"x", n * 3}, {"y", n * 7}}}};
}

// `pages` pages ("page-000"...) of `items_per_page` layers ("layer-000-000"...).
inline std::shared_ptr<files::fileapi::File> ModelDocument(
    const std::function<std::shared_ptr<files::fileapi::File>()>& new_file, std::string_view type, int pages,
    int items_per_page) {
  auto file = new_file();
  file->SetType(type).SetSerializer(std::make_shared<files::serializer::JSONSerializer>());
  for (int p = 0; p < pages; ++p) {
    auto page = file->NewPage();
    const std::string page_id = fmt::format("page-{:03}", p);
    page->SetID(page_id).SetName(page_id).SetData(LayerData(page_id, p));
    for (int i = 0; i < items_per_page; ++i) {
      auto item = file->NewPageItem();
      const std::string id = fmt::format("layer-{:03}-{:03}", p, i);
      item->SetID(id).SetName(id).SetData(LayerData(id, p * items_per_page + i));
      page->AddItem(std::move(item));
    }
    file->AddPage(std::move(page));
  }
  return file;
}

}  // namespace bench
