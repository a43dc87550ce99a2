// Reads git's configuration syntax into a Config.
#pragma once

#include <string>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/format/config/common.h"

namespace gitengine::plumbing::format::config {

// The payload of a syntax error: the line (from 1) and the fault, such as
// "expected '='". The error's text is "config: line <n>: <fault>".
struct SyntaxError {
  int Line;
  std::string Fault;
};

class Decoder {
 public:
  explicit Decoder(base::Reader& r) : r_(&r) {}
  // Reads the whole input into `config`: a header creates or continues its
  // section (or subsection), every variable is appended in file order. Fails
  // with a SyntaxError payload or the reader's error.
  [[nodiscard]] base::Error Decode(Config& config);

 private:
  base::Reader* r_;  // not owned
};

inline Decoder NewDecoder(base::Reader& r) { return Decoder(r); }

}  // namespace gitengine::plumbing::format::config
