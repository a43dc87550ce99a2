#include "gitengine/plumbing/transport/endpoint.h"

#include <charconv>

#include "gitengine/internal/url/url.h"
#include "gitengine/plumbing/error.h"

namespace gitengine::plumbing::transport {

namespace {

int DefaultPort(std::string_view protocol) {
  std::string lower(protocol);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "http") return 80;
  if (lower == "https") return 443;
  if (lower == "git") return 9418;
  if (lower == "ssh") return 22;
  return 0;
}

// Decimal digits only; anything else (or too large a number) gives 0.
int ParsePort(std::string_view digits, int fallback) {
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return port;
}

// Escaping of a URL path segment.
void AppendEscaped(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
}

std::string Print(const Endpoint& e, bool with_password) {
  std::string out;
  if (!e.Protocol.empty()) {
    out += e.Protocol;
    out += ':';
  }
  if (!e.Protocol.empty() || !e.Host.empty() || !e.User.empty() || !e.Password.empty()) {
    out += "//";
    bool password = with_password && !e.Password.empty();
    if (!e.User.empty() || password) {
      AppendEscaped(out, e.User);
      if (password) {
        out += ':';
        AppendEscaped(out, e.Password);
      }
      out += '@';
    }
    if (!e.Host.empty()) {
      // An IPv6 address gets its brackets back, or the port could not be told apart.
      bool ipv6 = e.Host.find(':') != std::string::npos;
      if (ipv6) out += '[';
      out += e.Host;
      if (ipv6) out += ']';
      if (e.Port != 0 && e.Port != DefaultPort(e.Protocol)) out += fmt::format(":{}", e.Port);
    }
  }
  if (!e.Path.empty() && e.Path[0] != '/' && !e.Host.empty()) out += '/';
  out += e.Path;
  return out;
}

}  // namespace

std::string Endpoint::String() const { return Print(*this, false); }

std::string Endpoint::StringWithPassword() const { return Print(*this, true); }

base::Result<Endpoint> NewEndpoint(std::string_view text) {
  if (!internal::url::MatchesScheme(text)) {
    if (internal::url::MatchesScpLike(text)) {
      auto c = internal::url::FindScpLikeComponents(text);
      Endpoint e;
      e.Protocol = "ssh";
      e.User = c.user;
      e.Host = c.host;
      e.Port = ParsePort(c.port, 22);
      e.Path = c.path;
      return e;
    }
    Endpoint e;
    e.Protocol = "file";
    e.Path = text;
    return e;
  }
  ASSIGN_OR_RETURN(internal::url::URL u, internal::url::Parse(text));
  if (u.scheme.empty()) {
    return std::unexpected(
        NewPermanentError(base::Errorf("invalid endpoint: {}", internal::url::Redact(text))));
  }
  Endpoint e{.Protocol = u.scheme,
             .User = u.user,
             .Password = u.password,
             .Host = u.host,
             .Port = ParsePort(u.port, 0),
             .Path = u.path};
  if (!u.raw_query.empty()) e.Path += "?" + u.raw_query;
  if (!u.fragment.empty()) e.Path += "#" + u.fragment;
  return e;
}

}  // namespace gitengine::plumbing::transport
