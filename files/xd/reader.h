// Reading .xd packages into version 3 documents: the pasteboard and the
// artboards become pages and page items, the document library, symbols,
// swatches, clip paths, gradients, file data and interactions shared items,
// the package's other files resources named by the SHA-1 of their bytes, and
// the references between them dependencies.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/metadata.h"
#include "files/fileapi/reader.h"

namespace files::xd {

// A reader of the package at `path` around a new document with the JSON
// serializer. Nothing is opened before Read; each reader serves one Read.
// WithRefHelper and WithSerializer return this very reader.
std::shared_ptr<fileapi::Reader> NewPathReader(const std::filesystem::path& path);

// The working-copy metadata that the XD plug-in keeps in a decoded manifest
// (its "uxdesign#docPluginMetadata"); null and no error when it holds none.
// Undecodable text fails with "failed to read manifest plugin metadata".
[[nodiscard]] base::Result<std::shared_ptr<fileapi::Metadata>> readEmbeddedMetadata(const base::json::Map& manifest);

}  // namespace files::xd
