#include "gitengine/internal/url/url.h"

#include <algorithm>

namespace gitengine::internal::url {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The path: not beginning with a backslash, holding a "/" (not its first
// byte) followed by a byte other than a backslash; line breaks may stand only
// as the first byte and right after that "/".
bool MatchesPath(std::string_view p) {
  if (p.size() < 3 || p[0] == '\\') return false;
  for (size_t j = 1; j + 1 < p.size(); ++j) {
    if (p[j] == '\n') return false;
    if (p[j] == '/' && p[j + 1] != '\\' && p.find('\n', j + 2) == std::string_view::npos) return true;
  }
  return false;
}

// After "host:": an optional port then the path, the port preferred.
std::optional<ScpLikeComponents> MatchAfterHost(std::string_view rest) {
  size_t digits = 0;
  while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
  if (digits >= 1 && digits <= 5 && digits < rest.size() && (rest[digits] == '/' || rest[digits] == ':')) {
    std::string_view path = rest.substr(digits + 1);
    if (MatchesPath(path)) return ScpLikeComponents{{}, {}, std::string(rest.substr(0, digits)), std::string(path)};
  }
  if (MatchesPath(rest)) return ScpLikeComponents{{}, {}, {}, std::string(rest)};
  return std::nullopt;
}

// "host:" and the rest; the host is everything up to the first ":".
std::optional<ScpLikeComponents> MatchHost(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (std::any_of(host.begin(), host.end(), IsBlank)) return std::nullopt;
  auto m = MatchAfterHost(text.substr(colon + 1));
  if (m) m->Host = std::string(host);
  return m;
}

std::optional<ScpLikeComponents> MatchScpLike(std::string_view text) {
  // The user, when there is one, ends at the first "@".
  size_t at = text.find('@');
  if (at != 0 && at != std::string_view::npos) {
    if (auto m = MatchHost(text.substr(at + 1))) {
      m->User = std::string(text.substr(0, at));
      return m;
    }
  }
  return MatchHost(text);
}

}  // namespace

bool MatchesScheme(std::string_view text) {
  size_t colon = text.find(':');
  return colon != 0 && colon != std::string_view::npos && text.substr(colon).starts_with("://");
}

bool MatchesScpLike(std::string_view text) { return MatchScpLike(text).has_value(); }

ScpLikeComponents FindScpLikeComponents(std::string_view text) {
  return MatchScpLike(text).value_or(ScpLikeComponents{});
}

bool IsLocalEndpoint(std::string_view text) { return !MatchesScheme(text) && !MatchesScpLike(text); }

}  // namespace gitengine::internal::url
