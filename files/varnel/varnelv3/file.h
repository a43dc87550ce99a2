// Documents of the own format in version 3 (the form XD and Illustrator
// documents are kept in): made new in memory, or opened from a stored tree
// and read on demand.
#pragma once

#include <memory>

#include "base/error.h"
#include "files/fileapi/file.h"
#include "foundation/fileutil/path_segment.h"
#include "store/storeapi/storeapi.h"

namespace files::varnel::varnelv3 {

inline const base::Error ErrNoSerializer = base::Error::New("no serializer set");
inline const base::Error ErrDataNotMap = base::Error::New("data is not a map");
inline const base::Error ErrDataNotSlice = base::Error::New("data is not a slice");
// An id, collection key or resource id that would not be one entry name of
// its folder: refused before it becomes part of a tree path, on reading as on
// writing.
inline const base::Error& ErrUnsafePathSegment = foundation::fileutil::ErrUnsafePathSegment;

// A new, empty document: a fresh id, the name "Untitled", version 3, no
// manifest until the first addition or lookup (which reads nothing), no
// serializer.
std::shared_ptr<fileapi::File> NewFile();

// Opens the document stored in `tree`, reading only its "info" entry; the
// manifest, objects, resources and user preferences are read when first
// needed, through the tree, which the document keeps. A missing or
// undecodable "info" fails with the context "failed to read file info".
// Additions to such a document read the stored manifest first, so that what
// is stored and what is added are both kept.
[[nodiscard]] base::Result<std::shared_ptr<fileapi::File>> FromTree(store::storeapi::TreePtr tree);

}  // namespace files::varnel::varnelv3
