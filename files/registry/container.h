// The one place where the registry picks the code of a container version.
// Reading and writing of version 3 and the choice between versions belong to
// the own format's package; until it has them, these two calls stand in for
// its reader and writer and hand versions 1 and 2 to varnelv2.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "files/fileapi/file.h"
#include "store/storeapi/storeapi.h"

namespace files::registry {

// Reads "info" and, by its "version", the document: below 3 version 2, 3 not
// built yet, any other "unsupported file version: <version>". A missing
// "info" is fileapi::ErrObjectNotFound.
[[nodiscard]] base::Result<std::shared_ptr<fileapi::File>> ReadContainer(const base::Context& ctx,
                                                                         const store::storeapi::TreePtr& tree);
// Writes the document by its Version the same way.
[[nodiscard]] base::Error WriteContainer(const base::Context& ctx, const std::shared_ptr<fileapi::File>& file,
                                         const std::shared_ptr<store::storeapi::TreeWriter>& writer);

}  // namespace files::registry
