/*
 * Assembles a blank document in memory, filling in the pages and the shared item before each is
 * moved into the file, since the local pointers are empty after that. Nothing is written to disk
 * here.
 */
#include "files/xd/new_file.h"

#include "base/json/value.h"
#include "base/version.h"
#include "files/varnel/varnelv3/file.h"

namespace files::xd {

namespace json = base::json;

std::shared_ptr<fileapi::File> NewFile(std::string_view name) {
  std::shared_ptr<fileapi::File> file = varnel::varnelv3::NewFile();
  file->SetName(name).SetType("xd");

  std::shared_ptr<fileapi::Page> pasteboard = file->NewPage();
  pasteboard->SetID("pasteboard").SetName("Pasteboard");
  // The empty children list is what makes the page blank; both hrefs point at the same resources
  // entry.
  pasteboard->SetData(json::Map{{"version", "1.5.0"},
                                {"children", json::List()},
                                {"resources", json::Map{{"href", "/resources/graphics/graphicContent.agc"}}},
                                {"artboards", json::Map{{"href", "/resources/graphics/graphicContent.agc"}}}});
  file->AddPage(std::move(pasteboard));

  std::shared_ptr<fileapi::Page> artboards = file->NewPage();
  artboards->SetID("artboards").SetName("Artboards");
  file->AddPage(std::move(artboards));

  std::shared_ptr<fileapi::SharedItem> file_data = file->NewSharedItem();
  file_data->SetID("file-data").SetName("File Data").SetType("file-data");
  // A list with one map of name and version, the version being that of the running build.
  file_data->SetData(json::Map{{"uxdesign#modifiedExternally",
                                json::List{json::Map{{"name", "Varnel"}, {"version", base::kVersion}}}}});
  file->AddSharedItem(std::move(file_data));
  return file;
}

}  // namespace files::xd
