// Writes index files of version 2.
#pragma once

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/format/index/index.h"

namespace gitengine::plumbing::format::index {

class Encoder {
 public:
  explicit Encoder(base::Writer& w) : w_(&w) {}
  // Sorts the entries in place (by name in byte order, then by stage) and
  // writes the header, the entries and the checksum; the extensions are not
  // written. An index of another version, an entry with extended flags or a
  // time before 1970 fails with nothing written; otherwise the writer's
  // failure is returned.
  [[nodiscard]] base::Error Encode(Index& idx);

 private:
  base::Writer* w_;  // not owned
};

inline Encoder NewEncoder(base::Writer& w) { return Encoder(w); }

}  // namespace gitengine::plumbing::format::index
