/*
 * Reads and writes the metadata that ties an XD package to its project. Reading tries the extended
 * attributes first and opens the zip archive only when they give no valid answer; writing touches
 * the attributes alone. Both run inside a tracing span that ends when the function returns.
 */
#include "files/xd/metadata.h"

#include "files/varnel/varnelv3/metadata.h"
#include "files/xd/internal/reader.h"
#include "files/xd/reader.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "foundation/zip/reader.h"

namespace files::xd {

base::Result<std::shared_ptr<fileapi::Metadata>> ReadMetadata(const base::Context& ctx,
                                                              const std::filesystem::path& path) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "file.xd.ReadMetadata");
  foundation::tracing::FinishOnExit finish(span);
  // An error, a null and an incomplete record are treated alike: each falls through to the
  // archive, and the attribute error is not reported.
  if (base::Result<std::shared_ptr<fileapi::Metadata>> attributes = varnelv3::ReadMetadataFromXattrs(path);
      attributes && *attributes != nullptr && (*attributes)->Valid()) {
    return attributes;
  }
  base::Result<std::unique_ptr<foundation::zip::ReadCloser>> archive = foundation::zip::OpenReader(path);
  if (!archive) return std::unexpected(base::Wrap(archive.error(), "failed to read zip file"));
  // Stays null, which is a success, when no entry is named "manifest".
  base::Result<std::shared_ptr<fileapi::Metadata>> found = nullptr;
  for (const foundation::zip::File& entry : (*archive)->File()) {
    if (entry.Name() != "manifest") continue;
    base::Result<base::json::Map> manifest = parseZippedJSONObject(zipFile(entry));
    // Errors from readEmbeddedMetadata pass through without the "failed to read manifest" prefix.
    found = manifest ? readEmbeddedMetadata(*manifest)
                     : std::unexpected(base::Wrap(manifest.error(), "failed to read manifest"));
    // The first manifest decides, even if it failed to decode.
    break;
  }
  // Only read from: a failure to close loses nothing.
  (void)(*archive)->Close();
  return found;
}

base::Error WriteMetadata(const base::Context& ctx, const std::filesystem::path& path,
                          const fileapi::Metadata& metadata, const std::filesystem::path& tmp_dir) {
  (void)tmp_dir;
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "file.xd.WriteMetadata");
  foundation::tracing::FinishOnExit finish(span);
  // Wrapping comes before the test below, so the log and the caller get the same message.
  base::Error err = base::Wrap(varnelv3::WriteXattrMetadata(path, metadata), "failed to write metadata to xattrs");
  if (err) foundation::logger::Default()->Error(err.Message());
  return err;
}

}  // namespace files::xd
