// Reading a stored design document from a commit into the older object
// model, with the reading hooks of its type.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "files/file/varnel/model.h"
#include "files/file/varnel/reader.h"
#include "store/storeapi/storeapi.h"

namespace files::file {

// The document "<file id>.varnel" of a commit's tree, read with the default
// processor of its type. Span "file.ReadFileFromCommit".
[[nodiscard]] base::Result<varnel::FilePtr> ReadFileFromCommit(const base::Context& ctx, std::string_view file_id,
                                                               const store::storeapi::TreePtr& commit_tree);
// The same with the given processor (null: the default of the type).
[[nodiscard]] base::Result<varnel::FilePtr> ReadFileFromCommitWithProcessor(
    const base::Context& ctx, std::string_view file_id, const store::storeapi::TreePtr& commit_tree,
    std::shared_ptr<varnel::Processor> processor);
// A document's own tree: "xd" and "sketch" documents with the given
// processor, or the one of their type when none is given; every other type
// without processor. Span "file.ReadFileFromTree".
[[nodiscard]] base::Result<varnel::FilePtr> ReadFileFromTreeWithProcessor(const base::Context& ctx,
                                                                          const store::storeapi::TreePtr& tree,
                                                                          std::shared_ptr<varnel::Processor> processor);

}  // namespace files::file
