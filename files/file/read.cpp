/*
 * Finds a document's folder in a commit, reads its info to learn the type, and hands the tree to
 * the varnel reader with a fitting processor. The functions form a chain, each filling in one
 * thing and calling the next, so the choice by type is made in one place for all callers.
 */
#include "files/file/read.h"

#include <string>

#include "files/file/xd/processor.h"
#include "files/sketch/legacysketch/processor.h"
#include "foundation/tracing/tracing.h"

namespace files::file {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;

base::Result<varnel::FilePtr> ReadFileFromCommit(const base::Context& ctx, std::string_view file_id,
                                                 const store::storeapi::TreePtr& commit_tree) {
  return ReadFileFromCommitWithProcessor(ctx, file_id, commit_tree, nullptr);
}

base::Result<varnel::FilePtr> ReadFileFromCommitWithProcessor(const base::Context& ctx, std::string_view file_id,
                                                              const store::storeapi::TreePtr& commit_tree,
                                                              std::shared_ptr<varnel::Processor> processor) {
  auto [span, span_ctx] = StartSpan(ctx, "file.ReadFileFromCommit");
  FinishOnExit finish(span);
  // The id "doc-1" leads to the folder "doc-1.varnel". A missing folder is not handled here; it
  // comes back as an error of the reading that follows.
  return ReadFileFromTreeWithProcessor(span_ctx, commit_tree->TreeAt(std::string(file_id) + ".varnel"),
                                       std::move(processor));
}

base::Result<varnel::FilePtr> ReadFileFromTreeWithProcessor(const base::Context& ctx,
                                                            const store::storeapi::TreePtr& tree,
                                                            std::shared_ptr<varnel::Processor> processor) {
  auto [span, span_ctx] = StartSpan(ctx, "file.ReadFileFromTree");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(varnel::Info info, varnel::ReadInfo(tree));
  if (info.Type == "xd") {
    // Made anew for each read, so no processor state passes between documents.
    if (!processor) processor = std::make_shared<xd::Processor>();
    return varnel::ReadFileWithProcessor(tree, std::move(processor));
  }
  if (info.Type == "sketch") {
    if (!processor) processor = std::make_shared<sketch::legacysketch::Processor>();
    return varnel::ReadFileWithProcessor(tree, std::move(processor));
  }
  // A processor given by the caller is dropped here without an error.
  return varnel::ReadFile(tree);
}

}  // namespace files::file
