// Writes an in-store Sketch document as a .sketch archive that Sketch and its
// command-line tool open: "user.json", one "pages/<id>.json" per page in
// manifest order, "document.json" and "meta.json" rebuilt from the per-object
// model, the resources under "images/" or "fonts/" and the assistants part of
// "workspace/". Entries carry no modification time.
//
// Writing changes the document in memory: pages get their "layers" and
// defaults, artboards defaults, symbol masters without a text "do_objectID"
// a new one, fonts a new "do_objectID", the assistants settings their
// "dependencies".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "zub/file/sketch/file.h"

namespace foundation::zip {
class Writer;
}

namespace zub::file::sketch {

// "meta.json"'s compatibility version of a document version: 92 for 92, 93
// for 93 to 101, 99 for 102 to 116 as listed, 93 for any other.
int64_t SketchCompatibilityVersion(int64_t document_version);

class SketchFileWriter {
 public:
  std::string Out;  // the archive's path
  std::shared_ptr<sketch::File> File;

  // A partly written archive stays in place on failure. Values of another
  // type than the writer reads (a foreign symbol's library id that is no
  // text...) fail the write. Ids and resource names become entry names:
  // one that is not a single safe path segment fails before Out is touched.
  [[nodiscard]] base::Error WriteFile();

 private:
  struct PageRefs;

  [[nodiscard]] base::Error CheckNames() const;
  [[nodiscard]] base::Error writeUser(foundation::zip::Writer& zw);
  [[nodiscard]] base::Error writePages(foundation::zip::Writer& zw, PageRefs& refs);
  [[nodiscard]] base::Error writeDocument(foundation::zip::Writer& zw, const PageRefs& refs);
  [[nodiscard]] base::Error writeMeta(foundation::zip::Writer& zw, const PageRefs& refs);
  [[nodiscard]] base::Error writeResources(foundation::zip::Writer& zw);
  [[nodiscard]] base::Error writeWorkspace(foundation::zip::Writer& zw);
  base::Result<base::json::Map> buildLegacyForeignSymbol(const Object& object, const base::json::Map& link) const;
};

}  // namespace zub::file::sketch
