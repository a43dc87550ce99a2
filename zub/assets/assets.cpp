/*
 * Entry points that refuse documents of other types and hand the rest to the sketch namespace.
 * Read and Export take the same steps: start a span, check the type, then pass the span's context
 * on with the work. Both dereference doc unchecked, so it must not be null.
 */
#include "zub/assets/assets.h"

#include "files/fileapi/file.h"
#include "foundation/tracing/tracing.h"

namespace zub::assets {

namespace {

base::Error CheckType(files::fileapi::File& doc) {
  const std::string type = doc.Type();
  if (type != "sketch") return base::Errorf("assets not supported for file type {}", type);
  return {};
}

}  // namespace

base::Result<std::vector<assetapi::Asset>> Read(const base::Context& ctx,
                                                const std::shared_ptr<files::fileapi::File>& doc,
                                                const ExportOptions& options) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "assets.Read");
  // Declared before the type check, so that the early return for a refused type finishes the span
  // too.
  foundation::tracing::FinishOnExit finish(span);
  RETURN_IF_ERROR(CheckType(*doc));
  return sketch::Read(span_ctx, *doc, options);
}

base::Result<std::vector<assetapi::Asset>> Export(const base::Context& ctx,
                                                  const std::shared_ptr<files::fileapi::File>& doc,
                                                  const std::filesystem::path& destination,
                                                  const ExportOptions& options) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "assets.Export");
  foundation::tracing::FinishOnExit finish(span);
  RETURN_IF_ERROR(CheckType(*doc));
  return sketch::Export(span_ctx, doc, destination, options);
}

}  // namespace zub::assets
