/*
 * Makes one pass over the arguments and carries a single bit from each to the next: whether the
 * coming one is the token's value.
 */
#include "foundation/logger/filter.h"

#include <string_view>

namespace foundation::logger {

std::string FilteredCommandLine(std::span<const std::string> args) {
  constexpr std::string_view kFlag = "--user-token";
  std::string out;
  bool value_next = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i > 0) out += ' ';
    if (value_next) {
      out += "[filtered]";
    } else if (arg.starts_with(kFlag) && arg.size() > kFlag.size() && arg[kFlag.size()] == '=') {
      out += "--user-token=[filtered]";
    } else {
      out += arg;
    }
    // A flag standing in value position counts as the value, so after "--user-token --user-token"
    // the argument "tail" is shown again.
    value_next = !value_next && arg == kFlag;
  }
  return out;
}

}  // namespace foundation::logger
