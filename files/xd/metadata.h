// The working-copy metadata of an XD package on disk: its extended
// attributes, else the copy the XD plug-in keeps in the package's manifest.
#pragma once

#include <filesystem>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "files/fileapi/metadata.h"

namespace files::xd {

// The attributes' metadata when it is valid (the package is then not
// opened); else the manifest's plug-in metadata, valid or not; null and no
// error when the package has no manifest or no such metadata. A path that is
// no zip archive fails with "failed to read zip file", an undecodable
// manifest with "failed to read manifest".
[[nodiscard]] base::Result<std::shared_ptr<fileapi::Metadata>> ReadMetadata(const base::Context& ctx,
                                                                            const std::filesystem::path& path);

// Writes the metadata into the path's extended attributes; a failure is
// logged and returned as "failed to write metadata to xattrs: <cause>". A
// file system without user attributes is no failure. `tmp_dir` is not used:
// the manifest's copy is written only with the whole package.
[[nodiscard]] base::Error WriteMetadata(const base::Context& ctx, const std::filesystem::path& path,
                                        const fileapi::Metadata& metadata, const std::filesystem::path& tmp_dir);

}  // namespace files::xd
