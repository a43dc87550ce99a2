// Reads an .ai file (a PDF whose page carries Illustrator's private data)
// into a version 3 document: page "artboards" (one item per artboard, last
// first), page "layers" (one item per top-level layer), one resource per
// raster of a layer (replaced in its layer by a marker line), the shared
// items "file-data" (the rest of the private text) and "document-meta" (the
// metadata text), and the info from the PDF.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/reader.h"
#include "files/illustrator/node.h"

namespace files::illustrator {

// The payload (base::As) of the failure to read private data compressed
// otherwise than with zlib (Illustrator 24 and later write Zstandard), which
// the reader does not inflate. The failure's own text names the compression:
// it is the innermost cause, the one that a command's error line shows.
struct UnsupportedCompression {
  std::string Name;  // "Zstandard", or "unknown"
};

// The shared items that keep the PDF around the private data: "pdf-info"
// holds, as JSON, the information dictionary's text entries but the title
// ("info"), the first page's boxes ("boxes": name to four numbers) and the
// private data's stream type ("streamType"); "pdf-metadata" holds the
// catalog's XMP packet byte for byte. The writer puts both back.
inline constexpr std::string_view kPDFInfoID = "pdf-info";
inline constexpr std::string_view kPDFMetadataID = "pdf-metadata";

// What stands before Illustrator's zlib stream in compressed private data,
// and the line that the compressed part starts with.
inline constexpr std::string_view kZlibMarker = "%AI12_CompressedData";
inline constexpr std::string_view kPostScriptStart = "%!PS-Adobe";

// The line that stands in a layer's text for a raster stored as a resource:
// this prefix, the resource's SHA-1 and a line feed.
inline constexpr std::string_view kRasterMarker = "%VarnelRaster ";

// A reader of one path, read once. The file is opened inside Read.
std::shared_ptr<fileapi::Reader> NewPathReader(const std::filesystem::path& path);

// "x", "y", "width" and "height" of a bounds dictionary's "top", "bottom",
// "left" and "right"; "parse <key> bound" when one is not a number.
[[nodiscard]] base::Result<base::json::Map> buildObjectMeta(const Node& bounds);

// "x", "y", "width" and "height" of an artboard dictionary's corners
// ("PositionPoint1" the top left, "PositionPoint2" the bottom right, y up),
// with y growing downwards as the listing shows it; none without both.
std::optional<base::json::Map> artboardBounds(const Node& artboard);
// The same of an artboard item's stored text (one artboard dictionary), for
// items stored without bounds.
std::optional<base::json::Map> artboardBoundsOfText(std::string_view text);

// The title's text without one pair of surrounding double quotes (which the
// writer puts round it).
std::string stripSurroundingQuotes(std::string_view text);

}  // namespace files::illustrator
