// Writing a document as a .sketch package with worker tasks: the same
// entries as the sequential writer (NewWriter), read and written by pools of
// workers (the pages four at a time, the layers of each page four at a time,
// and document.json's parts, meta.json, the resources and the assistants
// entry on a main pool of sixteen). "user.json" comes first, then the pages in
// the order they finish, then the rest in any order.
#pragma once

#include <memory>

#include "base/io.h"
#include "files/fileapi/file.h"
#include "files/fileapi/reader.h"

namespace files::sketch {

// As NewWriter. Write returns only once every task it started has ended,
// also when it fails or its context ends (then with the context's error and
// the stream unfinished).
std::shared_ptr<fileapi::Writer> NewConcurrentWriter(std::shared_ptr<fileapi::File> file, base::Writer* out);

}  // namespace files::sketch
