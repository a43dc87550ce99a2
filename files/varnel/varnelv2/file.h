// Documents of the own format in versions 1 and 2: made new in memory, or
// opened from a stored tree and read on demand.
#pragma once

#include <memory>

#include "base/error.h"
#include "files/fileapi/file.h"
#include "store/storeapi/storeapi.h"

namespace files::varnel::varnelv2 {

inline const base::Error ErrNoSerializer = base::Error::New("no serializer set");
inline const base::Error ErrDataNotMap = base::Error::New("data is not a map");
inline const base::Error ErrDataNotSlice = base::Error::New("data is not a slice");

// A new, empty document: a fresh id, the name "Untitled", version 2, an
// empty manifest, no serializer.
std::shared_ptr<fileapi::File> NewFile();

// Opens the document stored in `tree`, reading only its "info" entry; the
// manifest, objects, resources and user preferences are read when first
// needed, through the tree, which the document keeps. A missing or
// undecodable "info" fails with the context "failed to read file info".
[[nodiscard]] base::Result<std::shared_ptr<fileapi::File>> FromTree(store::storeapi::TreePtr tree);

}  // namespace files::varnel::varnelv2
