// Reads a pack index file into a MemoryIndex.
#pragma once

#include "base/io.h"
#include "gitengine/plumbing/format/idxfile/idxfile.h"

namespace gitengine::plumbing::format::idxfile {

class Decoder {
 public:
  // The source is not owned.
  explicit Decoder(base::Reader* source) : source_(source) {}

  // Fills `idx` from the stream. Fails with ErrMalformedIdxFile (bad magic, a
  // fanout table that decreases), ErrUnsupportedVersion, ErrIdxChecksumMismatch
  // when the file's own checksum is wrong, or the read error of a short file.
  // On failure `idx` is unusable.
  [[nodiscard]] base::Error Decode(MemoryIndex& idx);

 private:
  base::Reader* source_;
};

}  // namespace gitengine::plumbing::format::idxfile
