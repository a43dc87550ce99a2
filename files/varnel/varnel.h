// The one entry point for stored documents of the own format, whatever their
// version: the reader looks at the stored "info" entry and opens the tree
// with the model of that version; the writer hands a document to the writer
// of its version. Everything that reads documents out of a commit tree or a
// ".varnel" folder, and everything that stores documents, goes through here.
//
//   auto doc = varnel::NewReader(commit->TreeAt(path))->Read(ctx);
//   base::Error err = varnel::NewWriter(*doc, tree_builder)->Write(ctx);
//
// Versions 0, 1 and 2 are read and written by varnelv2 (a document of version
// 0 is stored as version 2), version 3 by varnelv3; any other version fails
// with "unsupported file version: <n>".
#pragma once

#include <memory>

#include "files/fileapi/file.h"
#include "files/fileapi/reader.h"
#include "store/storeapi/storeapi.h"

namespace files::varnel {

// A reader of the document whose entries ("info", "manifest", ...) lie at
// the root of `tree`. Read reads only "info"; the rest is read on demand
// through the tree, which the document keeps. No "info" entry gives
// fileapi::ErrObjectNotFound itself; an "info" that is not JSON or whose
// "version" is not an integer fails with the context "error unmarshalling
// file info". WithSerializer and WithRefHelper give changed copies (the
// serializer is set on the documents read; the reference helper is kept for
// the interface only).
std::shared_ptr<fileapi::Reader> NewReader(store::storeapi::TreePtr tree);

// A writer of `file` into `tree_writer` (a repository's tree builder or a
// folder tree writer); only its WriteBlob is used. A failed write may leave
// the entries written so far in the target: the caller discards it. Without
// a tree writer, Write fails with "no writer implementation". WithSerializer
// and WithRefHelper set the value on the document itself and give a copy of
// the writer; Close does nothing.
std::shared_ptr<fileapi::Writer> NewWriter(std::shared_ptr<fileapi::File> file,
                                           std::shared_ptr<store::storeapi::TreeWriter> tree_writer);
// NewWriter into the tree writer that the document's objects wrote their
// content out to as it was read (fileapi::Object's WriteOutData): those
// entries are left as they were written.
std::shared_ptr<fileapi::Writer> NewWriterKeepingWrittenOut(std::shared_ptr<fileapi::File> file,
                                                            std::shared_ptr<store::storeapi::TreeWriter> tree_writer);

}  // namespace files::varnel
