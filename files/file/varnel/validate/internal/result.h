// The outcome of one check of a stored document, the same record for every
// container version: the error texts it found, in order.
#pragma once

#include <string>
#include <vector>

namespace files::file::varnel::validate::internal {

struct CheckResult {
  std::vector<std::string> errors;

  bool Ok() const { return errors.empty(); }
  const std::vector<std::string>& Errors() const { return errors; }
};

}  // namespace files::file::varnel::validate::internal
