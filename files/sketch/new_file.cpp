/*
 * Builds blank Sketch documents in two layers: the variant with a page starts from the empty one,
 * so both carry the same versions and serializer.
 */
#include "files/sketch/new_file.h"

#include <string>

#include "files/fileapi/object.h"
#include "files/serializer/json.h"
#include "files/sketch/constants.h"
#include "files/varnel/varnelv2/file.h"

namespace files::sketch {

std::shared_ptr<fileapi::File> NewFile() {
  std::shared_ptr<fileapi::File> file = varnel::varnelv2::NewFile();
  file->Info()
      ->SetType(kDocumentType)
      .SetAppVersion(kNewAppVersion)
      .SetAppFileVersion(std::to_string(kNewDocumentVersion))
      .SetAppCompatFileVersion(std::to_string(kNewCompatibilityVersion));
  file->SetSerializer(std::make_shared<serializer::JSONSerializer>());
  return file;
}

std::shared_ptr<fileapi::File> NewFileWithDefaultPage() {
  std::shared_ptr<fileapi::File> file = NewFile();
  std::shared_ptr<fileapi::Page> page = file->NewPage();
  // The data takes the id the page already has, and the name goes into both places, so model and
  // data agree.
  page->SetName(kFirstPageName).SetData(NewSketchPage(page->ID(), kFirstPageName));
  file->AddPage(page);
  return file;
}

}  // namespace files::sketch
