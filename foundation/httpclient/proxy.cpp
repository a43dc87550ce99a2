// The proxy for a request, from the environment.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "foundation/httpclient/httpclient.h"
#include "foundation/httpclient/internal/internal.h"

namespace foundation::httpclient::internal {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Scheme and host are in lower case, an IPv6 host has no brackets, and the port is decimal text. A
// part the URL lacks stays empty.
struct HostPort {
  std::string scheme, host, port;
};

// Scheme, host and port (the scheme's default when none is given) of a URL.
base::Result<HostPort> Split(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(base::Errorf("parse {}: {}", base::Quote(url), curl_url_strerror(rc)));
  }
  HostPort hp;
  for (auto [part, out, flags] : {std::tuple{CURLUPART_SCHEME, &hp.scheme, 0u},
                                  std::tuple{CURLUPART_HOST, &hp.host, 0u},
                                  std::tuple{CURLUPART_PORT, &hp.port, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, flags) == CURLUE_OK) {
      *out = Lower(value);
      curl_free(value);
    }
  }
  // curl returns an IPv6 host in its brackets, which inet_pton rejects: "[::1]" has 5 characters,
  // and the 3 from index 1 are "::1".
  if (hp.host.size() > 1 && hp.host.front() == '[') hp.host = hp.host.substr(1, hp.host.size() - 2);
  return hp;
}

// An IP address in network order: 4 or 16 bytes, none for a name.
std::optional<std::vector<unsigned char>> ParseIP(const std::string& text) {
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return std::vector<unsigned char>(buf.begin(), buf.begin() + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return std::vector<unsigned char>(buf.begin(), buf.end());
  return std::nullopt;
}

bool IsLoopback(const std::vector<unsigned char>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(ip.begin(), ip.end(), kV6Loopback)) return true;
  // An IPv4 loopback address written as IPv6 (::ffff:127.0.0.1).
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(ip.begin(), ip.begin() + 12, kMapped) && ip[12] == 127;
}

bool InNetwork(const std::vector<unsigned char>& ip, std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto net = ParseIP(std::string(cidr.substr(0, slash)));
  auto parsed = base::ParseInt(cidr.substr(slash + 1));
  // The upper bound, 32 or 128 bits, keeps the byte index in the loop below inside both addresses.
  if (!net || net->size() != ip.size() || !parsed || *parsed < 0 || *parsed > static_cast<int64_t>(ip.size() * 8)) {
    return false;
  }
  const int bits = static_cast<int>(*parsed);
  for (int i = 0; i < bits; ++i) {
    // Bits are taken from the highest of each byte down: i = 9 tests 0x40 in byte 1.
    const int mask = 0x80 >> (i % 8);
    if ((ip[i / 8] & mask) != ((*net)[i / 8] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY leaves the request's host and port unproxied.
bool Excluded(const HostPort& target, std::string_view no_proxy) {
  // Empty for a name. Names are not resolved, so address and network entries can match only a
  // target written as an address.
  const auto ip = ParseIP(target.host);
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string entry = Lower(Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && InNetwork(*ip, entry)) return true;
      continue;
    }
    // Tried before a port is split off, since a bare "::1" is full of colons. Comparing bytes
    // makes "0:0:0:0:0:0:0:1" equal to "::1".
    if (auto entry_ip = ParseIP(entry)) {
      if (ip && *ip == *entry_ip) return true;
      continue;
    }
    // host, host:port, [v6]:port, .domain, *.domain
    std::string host = entry, port;
    if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    } else if (entry.front() == '[' && entry.find("]:") != std::string::npos) {
      host = entry.substr(1, entry.find("]:") - 1);
      port = entry.substr(entry.find("]:") + 2);
    }
    if (auto host_ip = ParseIP(host)) {
      if (ip && *ip == *host_ip && (port.empty() || port == target.port)) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which matches "a.example.com" but not "example.com"
    // itself. A plain "example.com" gets the same leading dot and sets exact_too, so it matches
    // both, while the dot keeps "notexample.com" out.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool exact_too = false;
    if (!host.starts_with(".")) {
      exact_too = true;
      host = "." + host;
    }
    const bool match = target.host.ends_with(host) || (exact_too && target.host == host.substr(1));
    if (match && (port.empty() || port == target.port)) return true;
  }
  return false;
}

std::string FirstSet(const Getenv& getenv, std::string_view a, std::string_view b) {
  std::string v = getenv(a);
  return v.empty() ? getenv(b) : v;
}

}  // namespace

std::string ProcessGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// An empty result means that no proxy applies: none is set for the scheme, the host is loopback,
// or NO_PROXY lists it. These checks come before the proxy value is parsed, so a malformed value
// fails only a request that would use it.
base::Result<std::string> ProxyFromEnvironment(std::string_view url, const Getenv& getenv) {
  ASSIGN_OR_RETURN(HostPort target, Split(url));
  std::string proxy;
  if (target.scheme == "https") {
    proxy = FirstSet(getenv, "HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http") {
    proxy = FirstSet(getenv, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";
  if (IsLoopbackHost(target.host)) return "";
  if (Excluded(target, FirstSet(getenv, "NO_PROXY", "no_proxy"))) return "";

  // A value without a scheme is an http URL.
  size_t sep = proxy.find("://");
  if (sep == std::string::npos || sep == 0 || sep + 3 == proxy.size()) proxy = "http://" + proxy;
  auto parsed = Split(proxy);
  if (!parsed) return std::unexpected(base::Errorf("invalid proxy address {}: {}", base::Quote(proxy), parsed.error()));

  // A scheme written twice ("http://http://proxy:3128") leaves "http:" as the
  // host; what follows it is the address that was meant.
  sep = proxy.find("://");
  std::string_view rest = std::string_view(proxy).substr(sep + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority == "http:" || authority == "https:") {
    std::string joined(authority);
    if (authority_end != std::string_view::npos) joined += rest.substr(authority_end);
    std::string repaired;
    for (char c : joined) {
      if (c == '\\') {
        repaired += "%5C";
      } else {
        repaired += c;
      }
    }
    ASSIGN_OR_RETURN(HostPort check, Split(repaired));
    (void)check;
    return repaired;
  }
  return proxy;
}

}  // namespace foundation::httpclient::internal

namespace foundation::httpclient {

bool IsLoopbackHost(std::string_view host) {
  if (internal::Lower(host) == "localhost") return true;
  auto ip = internal::ParseIP(std::string(host));
  return ip && internal::IsLoopback(*ip);
}

// The scheme is compared exactly, so it must be in lower case, as Split returns it.
base::Error CheckCredentialsSafe(std::string_view scheme, std::string_view host) {
  if (scheme != "http" || IsLoopbackHost(host)) return {};
  return base::Wrapf(ErrCredentialsInClear,
                     "refusing to send credentials over plain http to {}: use an https URL for the remote",
                     base::Quote(host));
}

base::Error CheckCredentialsSafeForURL(std::string_view url) {
  ASSIGN_OR_RETURN(internal::HostPort target, internal::Split(url));
  return CheckCredentialsSafe(target.scheme, target.host);
}

}  // namespace foundation::httpclient
