// The process-wide pool of buffered readers that the commit, tag and tree
// decoders share, so that decoding many objects allocates no buffers.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace gitengine::plumbing::object::internal {

// A pooled 4096-byte buffered reader pointed at a stream; given back to the
// pool when destroyed, on every way out. `src` must outlive it.
class PooledReader {
 public:
  explicit PooledReader(base::Reader* src);
  ~PooledReader();
  PooledReader(const PooledReader&) = delete;
  PooledReader& operator=(const PooledReader&) = delete;
  base::BufferedReader& operator*() { return *reader_; }
  base::BufferedReader* operator->() { return reader_.get(); }

 private:
  std::unique_ptr<base::BufferedReader> reader_;
};

// Appends the bytes up to and including the next `delim` to `out`. Returns
// true when the delimiter was found, false when the stream ended after at
// least one byte, ErrEOF when it had none left; other failures as read.
base::Result<bool> ReadDelimited(base::BufferedSource& r, char delim, std::string& out);

}  // namespace gitengine::plumbing::object::internal
