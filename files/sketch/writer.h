// Writing a document of the file model as a .sketch package: user.json, one
// entry per page, document.json, meta.json, the images and fonts, and the
// assistants entry, in that order. The layer list state that reading moved
// into user preferences goes back into the layers, the other view state into
// user.json; members that reading stripped because they held their default
// value get that default back.
#pragma once

#include <filesystem>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "files/fileapi/file.h"
#include "files/fileapi/reader.h"

namespace files::sketch {

inline const base::Error ErrNoZipWriter = base::Error::New("error writing file - no zip writer set");

// A writer of `file` into `out` (not owned; never seeked). Sets the
// document's serializer to the Sketch serializer; nothing is written until
// Write. A null `out` gives a writer whose Write fails with ErrNoZipWriter.
//
// Write changes the document's data maps in place: pages gain "layers" and
// their restored keys, layers their restored keys and list state; symbol
// masters without a text "do_objectID" gain one, and so do font references
// that have none but the name of their font file. Objects that cannot be read are
// logged, left out and reported once after the last entry; they do not fail
// the write. Any other failure ends Write with the stream unfinished.
std::shared_ptr<fileapi::Writer> NewWriter(std::shared_ptr<fileapi::File> file, base::Writer* out);

// Writes `file` as the package at `path` through NewWriter. The package is
// written to a new file beside `path` and renamed over it only once it is
// complete, keeping the mode and extended attributes of a package that was
// there: after a failure `path` is as it was before.
[[nodiscard]] base::Error WriteToPath(const base::Context& ctx, std::shared_ptr<fileapi::File> file,
                                      const std::filesystem::path& path);

}  // namespace files::sketch
