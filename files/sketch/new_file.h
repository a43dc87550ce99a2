// New, empty Sketch documents in the version 1 and 2 model.
#pragma once

#include <memory>

#include "files/fileapi/file.h"

namespace files::sketch {

// A new document (fresh id, name "Untitled", own-format version 2) of type
// "sketch" with the application version "52.1", document version "112" and
// compatibility version "99", and the plain JSON serializer; no pages, no
// metadata, no user preferences.
std::shared_ptr<fileapi::File> NewFile();

// NewFile with one page named "Page 1" whose data is NewSketchPage of the
// page's id.
std::shared_ptr<fileapi::File> NewFileWithDefaultPage();

}  // namespace files::sketch
