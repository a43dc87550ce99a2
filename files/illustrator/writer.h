// Writes a version 3 document of an .ai file back as a PDF (through the
// small PDF writer) whose page carries the rebuilt private text: the stored
// file data with the working-copy metadata, the artboard entries, the layers
// and their rasters put back in. The text is stored uncompressed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/fileapi/file.h"
#include "files/fileapi/reader.h"
#include "files/illustrator/pdf_writer.h"

namespace files::illustrator {

// A marker of the stored text that the writer inserts after (or before) is
// missing; the message names it.
inline const base::Error ErrMarkerNotFound = base::Error::New("marker not found");

// The private text goes into blocks of this many bytes.
inline constexpr size_t kDataBlockSize = 65536;

// Writes `file` once onto the PDF writer's output. Write leaves the complete
// file there; Close closes the PDF writer (and its output).
std::shared_ptr<fileapi::Writer> NewWriter(std::shared_ptr<fileapi::File> file,
                                           std::shared_ptr<pdfWriter> pdf_writer);

// The blocks of the private text: cut into kDataBlockSize bytes, or, when
// `compressed`, the text before its "%!PS-Adobe" line in a block of its own
// and the rest after kZlibMarker as a zlib stream, cut the same way.
[[nodiscard]] base::Result<std::vector<std::string>> aiDataBlocks(std::string_view text, bool compressed);

// The rebuilt private text of the document.
[[nodiscard]] base::Result<std::string> aiDocumentDataWithLayers(fileapi::File& file);

}  // namespace files::illustrator
