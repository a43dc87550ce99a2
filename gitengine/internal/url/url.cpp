#include "gitengine/internal/url/url.h"

#include "base/path_unescape.h"
#include "base/text.h"

namespace gitengine::internal::url {

namespace {

// White space as the address patterns know it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A path that does not begin with a backslash and holds a "/" followed by a
// character other than a backslash; apart from those two characters and the
// first one, no line feed.
bool ScpLikePath(std::string_view p) {
  if (p.size() < 3 || p[0] == '\\') return false;
  size_t first_nl = p.find('\n', 1);
  for (size_t j = 1; j + 1 < p.size(); ++j) {
    if (first_nl != std::string_view::npos && first_nl < j) return false;
    if (p[j] != '/' || p[j + 1] == '\\') continue;
    if (p.find('\n', j + 2) == std::string_view::npos) return true;
  }
  return false;
}

std::optional<ScpLikeComponents> MatchScpLike(std::string_view s) {
  for (bool with_user : {true, false}) {
    ScpLikeComponents c;
    size_t pos = 0;
    if (with_user) {
      size_t at = s.find('@');
      if (at == std::string_view::npos || at == 0) continue;
      c.user = s.substr(0, at);
      pos = at + 1;
    }
    size_t h = pos;
    while (h < s.size() && s[h] != ':' && !IsSpace(s[h])) ++h;
    if (h == pos || h >= s.size() || s[h] != ':') continue;
    c.host = s.substr(pos, h - pos);
    pos = h + 1;
    size_t digits = 0;
    while (pos + digits < s.size() && digits < 5 && IsDigit(s[pos + digits])) ++digits;
    for (bool with_port : {true, false}) {
      size_t p = pos;
      c.port = {};
      if (with_port) {
        size_t sep = pos + digits;
        if (digits == 0 || sep >= s.size() || (s[sep] != '/' && s[sep] != ':')) continue;
        c.port = s.substr(pos, digits);
        p = sep + 1;
      }
      if (ScpLikePath(s.substr(p))) {
        c.path = s.substr(p);
        return c;
      }
    }
  }
  return std::nullopt;
}

// Percent-decoding, or why it failed ("invalid URL escape "%zz"").
std::expected<std::string, std::string> Unescape(std::string_view s) {
  auto out = base::PathUnescape(s);
  if (!out) return std::unexpected(out.error().Message());
  return std::move(*out);
}

bool IsUnreservedOrSubDelim(char c) {
  return IsAlpha(c) || IsDigit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The URL, or why it is not one.
std::expected<URL, std::string> ParseUnredacted(std::string_view raw) {
  auto fail = [](std::string reason) { return std::unexpected(std::move(reason)); };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return fail(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or "."; any other
  // character before the ":" means the text has no scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':' && i > 0) {
      for (char s : rest.substr(0, i)) u.scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      for (char c : userinfo) {
        if (!IsUnreservedOrSubDelim(c) && c != ':' && c != '%' && c != '@') return fail("invalid userinfo");
      }
      std::string_view user = userinfo, password;
      if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        user = userinfo.substr(0, colon);
        password = userinfo.substr(colon + 1);
        u.has_password = true;
      }
      auto du = Unescape(user);
      if (!du) return fail(du.error());
      auto dp = Unescape(password);
      if (!dp) return fail(dp.error());
      u.user = std::move(*du);
      u.password = std::move(*dp);
    }
    std::string_view port_part;
    if (host.starts_with('[')) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      port_part = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!port_part.empty() && !port_part.starts_with(':')) {
        return fail("invalid port " + base::Quote(port_part) + " after host");
      }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port_part = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (!port_part.empty()) {
      for (char c : port_part.substr(1)) {
        if (!IsDigit(c)) return fail("invalid port " + base::Quote(port_part) + " after host");
      }
      u.port = std::string(port_part.substr(1));
    }
    for (char c : host) {
      if (!IsUnreservedOrSubDelim(c) && c != '%' && c != ':') {
        return fail("invalid character " + base::Quote(std::string_view(&c, 1)) + " in host name");
      }
    }
    auto dh = Unescape(host);
    if (!dh) return fail(dh.error());
    u.host = std::move(*dh);
  }
  auto path = Unescape(rest);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  return u;
}

}  // namespace

bool MatchesScheme(std::string_view text) {
  size_t colon = text.find(':');
  return colon != std::string_view::npos && colon > 0 && text.substr(colon).starts_with("://");
}

bool MatchesScpLike(std::string_view text) { return MatchScpLike(text).has_value(); }

ScpLikeComponents FindScpLikeComponents(std::string_view text) { return MatchScpLike(text).value_or(ScpLikeComponents{}); }

bool IsLocalEndpoint(std::string_view text) { return !MatchesScheme(text) && !MatchesScpLike(text); }

base::Result<URL> Parse(std::string_view text) {
  auto u = ParseUnredacted(text);
  if (!u) return std::unexpected(base::Errorf("parse {}: {}", base::Quote(Redact(text)), u.error()));
  return std::move(*u);
}

std::string Redact(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

}  // namespace gitengine::internal::url
