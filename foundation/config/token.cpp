/*
 * Builds the environment entry that carries the token and reads it back, with a non-empty flag
 * taking precedence.
 */
#include "foundation/config/token.h"

#include <cstdlib>

namespace foundation::config {

std::string UserTokenEnvEntry(std::string_view token) {
  std::string entry(kUserTokenEnv);
  entry += '=';
  entry += token;
  return entry;
}

std::string UserToken(std::string_view flag_value) {
  if (!flag_value.empty()) return std::string(flag_value);
  // getenv needs a terminated string, which a string_view does not promise.
  const char* env = std::getenv(std::string(kUserTokenEnv).c_str());
  return env ? env : "";
}

}  // namespace foundation::config
