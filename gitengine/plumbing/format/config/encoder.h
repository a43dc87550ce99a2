// Writes a Config in one fixed layout that git reads back to the same names
// and values.
#pragma once

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/format/config/common.h"

namespace gitengine::plumbing::format::config {

// A subsection name holding a line break or a NUL byte, or a value holding a
// NUL byte: git's syntax has no way to write them.
inline const base::Error ErrUnwritableName = base::Error::New("config: subsection name cannot be written");
inline const base::Error ErrUnwritableValue = base::Error::New("config: value cannot be written");

class Encoder {
 public:
  explicit Encoder(base::Writer& w) : w_(&w) {}
  // Each section with options gets "[name]" and its options; each subsection
  // "[name \"sub\"]" and its options, even when it has none. Values that git
  // would read differently unquoted are quoted and escaped. Nothing is written
  // when some name or value cannot be; otherwise the writer's error.
  [[nodiscard]] base::Error Encode(const Config& config);

 private:
  base::Writer* w_;  // not owned
};

inline Encoder NewEncoder(base::Writer& w) { return Encoder(w); }

}  // namespace gitengine::plumbing::format::config
