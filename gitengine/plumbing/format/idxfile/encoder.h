// Writes a MemoryIndex as a pack index file.
#pragma once

#include <cstdint>

#include "base/io.h"
#include "gitengine/plumbing/format/idxfile/idxfile.h"

namespace gitengine::plumbing::format::idxfile {

class Encoder {
 public:
  // The destination is not owned.
  explicit Encoder(base::Writer* dest) : dest_(dest) {}

  // Writes the index, sets idx.IdxChecksum to the SHA-1 of the bytes before
  // it, and returns the bytes written (on failure: so far, with the error).
  [[nodiscard]] std::pair<int64_t, base::Error> Encode(MemoryIndex& idx);

 private:
  base::Writer* dest_;
};

}  // namespace gitengine::plumbing::format::idxfile
