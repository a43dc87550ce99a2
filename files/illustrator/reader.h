// Reads an .ai file (a PDF whose page carries Illustrator's private data)
// into a version 3 document: page "artboards" (one item per artboard, last
// first), page "layers" (one item per top-level layer), one resource per
// raster of a layer (replaced in its layer by a marker line), the shared
// items "file-data" (the rest of the private text) and "document-meta" (the
// metadata text), and the info from the PDF.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/reader.h"
#include "files/illustrator/node.h"

namespace files::illustrator {

// Private data compressed otherwise than with zlib (Illustrator 24 and later
// write Zstandard), which the reader does not inflate.
inline const base::Error ErrUnsupportedCompression = base::Error::New("unsupported private data compression");

// The line that stands in a layer's text for a raster stored as a resource:
// this prefix, the resource's SHA-1 and a line feed.
inline constexpr std::string_view kRasterMarker = "%VarnelRaster ";

// A reader of one path, read once. The file is opened inside Read.
std::shared_ptr<fileapi::Reader> NewPathReader(const std::filesystem::path& path);

// "x", "y", "width" and "height" of a bounds dictionary's "top", "bottom",
// "left" and "right"; "parse <key> bound" when one is not a number.
[[nodiscard]] base::Result<base::json::Map> buildObjectMeta(const Node& bounds);

// The title's text without one pair of surrounding double quotes (which the
// writer puts round it).
std::string stripSurroundingQuotes(std::string_view text);

}  // namespace files::illustrator
