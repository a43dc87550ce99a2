// The working-copy metadata record kept inside a Sketch document:
// document.json → "userInfo" → the plug-in key → "metadata".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/metadata.h"

namespace files::sketch {

// The record when "userInfo", the plug-in key's value and "metadata" are all
// maps; nothing otherwise.
std::optional<base::json::Map> MetadataInDocument(const base::json::Map& document);
// Sets the plug-in key of the document's "userInfo" (made when it is not a
// map) to a new map whose only member is "metadata": `record`. Other members
// of "userInfo" stay.
void SetMetadataInDocument(const base::json::Map& document, const base::json::Map& record);

// The record in the document.json of the package at `path`; nothing when the
// package has no document.json or no record. "failed to read zip file" when
// the package is not an archive; a document.json that is not JSON fails with
// the decoder's error.
base::Result<std::optional<base::json::Map>> ReadMetadataFromPackage(const std::filesystem::path& path);

// Rewrites the package at `path` with `record` in its document.json. The new
// copy is built in a fresh folder inside `tmp_dir` (named after the record's
// "fileTreeSha" and random digits), given the package's mode and extended
// attributes, and renamed over the package, so that the path holds the old
// or the new package at every moment; on failure the package is untouched and
// the temporary folder is removed. Entries keep their order and names; images
// are stored, everything else deflated. ErrNotSketchDocument when the
// package has no document.json.
[[nodiscard]] base::Error WriteMetadataIntoPackage(const std::filesystem::path& path, const base::json::Map& record,
                                                   const std::filesystem::path& tmp_dir);

// The working-copy metadata of the package at `path`: the file's metadata
// attributes when they hold a valid record (the package is then not opened),
// else the record in its document.json; null when neither holds one. In the
// span "file.sketch.ReadMetadata".
base::Result<std::shared_ptr<fileapi::Metadata>> ReadMetadata(const base::Context& ctx,
                                                              const std::filesystem::path& path);

// Puts `metadata` into the package's document.json (WriteMetadataIntoPackage)
// and, as far as the file system allows, into its metadata attributes; a
// failure of the attributes does not fail the call. In the span
// "file.sketch.WriteMetadata".
[[nodiscard]] base::Error WriteMetadata(const base::Context& ctx, const std::filesystem::path& path,
                                        const fileapi::Metadata& metadata, const std::filesystem::path& tmp_dir);

}  // namespace files::sketch
