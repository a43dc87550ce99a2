// The address of a remote repository, parsed from a URL, an SCP-like
// address or a local path.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.h"

namespace gitengine::plumbing::transport {

struct Endpoint {
  std::string Protocol;  // "ssh", "file", or the URL's scheme in lower case
  std::string User;
  std::string Password;  // only from a URL's user information
  std::string Host;      // without port and without IPv6 brackets
  int Port = 0;          // 0 when none was given
  std::string Path;

  // The printed form, for messages, logs and stored settings: the password
  // is left out.
  std::string String() const;
  // The printed form with the password, to address the remote with. Never
  // log or store it.
  std::string StringWithPassword() const;

  bool operator==(const Endpoint&) const = default;
};

// Parses an SCP-like address (user@host:path), else a local path (any text
// without a scheme), else a URL. Only the URL form can fail.
base::Result<Endpoint> NewEndpoint(std::string_view text);

}  // namespace gitengine::plumbing::transport

template <>
struct fmt::formatter<gitengine::plumbing::transport::Endpoint> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const gitengine::plumbing::transport::Endpoint& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.String());
  }
};
