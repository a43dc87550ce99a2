// Writing version 3 documents of type "xd" back as .xd packages that XD
// opens: the pasteboard and artboards as graphic content, the shared items as
// the interactions entry and the resources document, the resources as files
// of "resources/", the XMP metadata and, last, the manifest. A document
// written for previews (branch "previews") also gets the preview artboard.
#pragma once

#include <filesystem>
#include <memory>

#include "base/io.h"
#include "files/fileapi/file.h"
#include "files/fileapi/reader.h"

namespace files::xd {

// A writer of `file` onto `stream` (not owned, never closed). `path` is the
// package's own path (empty when there is none): the plug-in metadata names
// it, and linked-element references are made relative to its folder. Sets
// the document's serializer to the JSON serializer. Write writes the whole
// package and closes the archive, so the caller does not call Close after
// it; writing changes the document's data in place.
std::shared_ptr<fileapi::Writer> NewWriter(std::shared_ptr<fileapi::File> file, base::Writer* stream,
                                           const std::filesystem::path& path);

}  // namespace files::xd
