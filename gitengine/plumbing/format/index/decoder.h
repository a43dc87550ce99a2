// Reads index files of versions 2, 3 and 4.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/format/index/index.h"

namespace gitengine::plumbing::format::index {

namespace internal {
class Source;
}

class Decoder {
 public:
  explicit Decoder(base::Reader& r);
  Decoder(Decoder&&) noexcept;
  ~Decoder();

  // Fills `idx` in place: the header, every entry, the known extensions
  // ("TREE", "REUC", "EOIE"), skipping optional unknown ones, then checks
  // the trailing checksum. On failure `idx` holds what was read so far and
  // must not be used.
  [[nodiscard]] base::Error Decode(Index& idx);

 private:
  std::unique_ptr<internal::Source> src_;
};

inline Decoder NewDecoder(base::Reader& r) { return Decoder(r); }

}  // namespace gitengine::plumbing::format::index
