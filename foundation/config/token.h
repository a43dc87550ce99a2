// How the user's access token reaches the service's start command and its
// detached copy: through their environment, never their arguments, which any
// local user can read with ps.
#pragma once

#include <string>
#include <string_view>

namespace foundation::config {

inline constexpr std::string_view kUserTokenEnv = "VARNELD_USER_TOKEN";

// The "NAME=value" entry that hands `token` on.
std::string UserTokenEnvEntry(std::string_view token);

// The value of "--user-token" when it is not empty, else the token of the
// environment (empty when that is unset).
std::string UserToken(std::string_view flag_value);

}  // namespace foundation::config
