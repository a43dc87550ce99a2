/*
 * Routes a document to the code for its container version, inside a tracing span for each call.
 * Reading learns the number from the tree's "info" entry before it hands the tree on; writing
 * takes it from the document in memory. Both compare the number in the same order, so a version
 * refused here in one direction is refused in the other with the same error.
 */
#include "files/registry/container.h"

#include <string>

#include "base/json/decode.h"
#include "files/fileapi/types.h"
#include "files/registry/kinds.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/writer.h"
#include "foundation/tracing/tracing.h"

namespace files::registry {

namespace {

constexpr std::string_view kVersion3 = "the own format's version 3";

base::Result<int64_t> InfoVersion(const store::storeapi::TreePtr& tree) {
  base::Result<bool> exists = tree->EntryExists("info");
  if (!exists) return std::unexpected(base::Wrap(exists.error(), "error reading file info"));
  // Returned bare, unlike the failures around it, so that a tree without the entry is told apart
  // from one that could not be read.
  if (!*exists) return std::unexpected(fileapi::ErrObjectNotFound);
  base::Result<std::string> bytes = tree->EntryBytes("info");
  if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "error reading file info"));
  base::Result<base::json::Value> info = base::json::Decode(*bytes, {.keep_integers = true});
  if (!info) return std::unexpected(base::Wrap(info.error(), "error unmarshalling file info"));
  const base::json::Value* version = info->Find("version");
  // An absent or null version counts as 0, which falls in the below-3 branch of ReadContainer.
  if (version == nullptr || version->IsNull()) return 0;
  if (!version->IsNumber()) {
    return std::unexpected(base::Wrap(base::Error::New("version is not a number"), "error unmarshalling file info"));
  }
  return static_cast<int64_t>(version->AsNumber());
}

}  // namespace

base::Result<std::shared_ptr<fileapi::File>> ReadContainer(const base::Context& ctx,
                                                           const store::storeapi::TreePtr& tree) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "files.varnel.Read");
  foundation::tracing::FinishOnExit finish(span);
  ASSIGN_OR_RETURN(int64_t version, InfoVersion(tree));
  if (version < 3) return varnel::varnelv2::FromTree(tree);
  if (version == 3) return std::unexpected(NotBuiltYet(kVersion3));
  // Reached from 4 up: 4 gives "unsupported file version: 4", which IsVersionError recognises.
  return std::unexpected(NewVersionError(std::to_string(version)));
}

base::Error WriteContainer(const base::Context& ctx, const std::shared_ptr<fileapi::File>& file,
                           const std::shared_ptr<store::storeapi::TreeWriter>& writer) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "files.varnel.Write");
  foundation::tracing::FinishOnExit finish(span);
  const int64_t version = file->Version();
  if (version < 3) return varnel::varnelv2::NewWriter(file, writer).Write();
  if (version == 3) return NotBuiltYet(kVersion3);
  return NewVersionError(std::to_string(version));
}

}  // namespace files::registry
