// The programs' one HTTP client, for the web API, the object service and
// git's smart HTTP: a request with headers and a body goes in; the status,
// the final URL and a streamed body come out.
//
// Clients come from NewWithTimeout: each has its own connections, trusts the
// system's roots plus the certificates of "config/root_certs.pem" beside the
// program, and takes its proxy from the environment.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace foundation::httpclient {

inline const base::Error ErrLoadingRootCerts = base::Error::New("error loading root certificates");
inline const base::Error ErrRootCertsNotFound = base::Error::New("unable to find config/root_certs.pem");
// The client's own time-out ended the request.
inline const base::Error ErrTimeout = base::Error::New("request timed out");
inline const base::Error ErrTooManyRedirects = base::Error::New("stopped after 10 redirects");
// A redirect from https to plain http: following it would send the request,
// and whatever it carries, in the clear.
inline const base::Error ErrInsecureRedirect = base::Error::New("refusing a redirect from https to http");

// A 307 or 308 redirect asked to send again a body that was streamed.
inline const base::Error ErrStreamedBodyRedirect = base::Error::New("cannot repeat a streamed request body on a redirect");

using Header = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method = "GET";
  std::string URL{};
  Header Headers{};
  // Sent whole, with its length, unless the method is GET or HEAD.
  std::string Body{};
  // Ends the request, the reading of the answer's body included.
  base::Context Context{};
  // When set, the body is read from here while the request goes out, in
  // chunks of no announced length, and Body is not sent. Read once, it is
  // never sent again: a redirect that would repeat it fails with
  // ErrStreamedBodyRedirect.
  std::shared_ptr<base::Reader> BodyStream{};
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // the status line's text after the code: "Not Found"
  // Where the answer came from, after redirects.
  std::string URL;
  Header Headers;  // names as the server wrote them
  // Streams the body while it arrives; closing it ends the transfer. Always set.
  std::unique_ptr<base::ReadCloser> Body;

  // The first value of a header, compared without regard to case; "" when absent.
  std::string HeaderValue(std::string_view name) const;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and returns once the answer's header has arrived.
  // Redirects are followed (at most 10); headers named "Authorization" go
  // only to the scheme, host and port of the first URL.
  virtual base::Result<Response> Do(Request req) const = 0;
};

// A client whose requests each end after `timeout`, from connecting to the
// end of the body (zero: never). Fails with ErrLoadingRootCerts when the
// root-certificate file exists but yields no certificate.
base::Result<std::shared_ptr<Client>> NewWithTimeout(std::chrono::milliseconds timeout);

// The platform's default client: no time-out, the system's roots only,
// proxies from the environment. Shared; never fails.
std::shared_ptr<Client> DefaultClient();

// Whether two URLs name the same scheme, host and port (the scheme's default
// port when none is given); user information and paths do not count. False
// when either has no "scheme://".
bool SameOrigin(std::string_view a, std::string_view b);

// Credentials sent over plain http to another machine: anyone on the way
// reads them.
inline const base::Error ErrCredentialsInClear =
    base::Error::New("credentials go only over https or to this machine's loopback");

// Whether `host` (a name, or an address with IPv6 written without brackets)
// is this machine's loopback: "localhost", 127.0.0.0/8, ::1, and 127.x.x.x
// written as IPv6. Requests to it never leave the machine (no proxy is used
// for them).
bool IsLoopbackHost(std::string_view host);

// ErrCredentialsInClear, naming the host and the remedy, when credentials for
// a request of `scheme` (lower case) to `host` would go over plain http to
// another machine; no error otherwise.
base::Error CheckCredentialsSafe(std::string_view scheme, std::string_view host);
// The same for a URL's scheme and host; a URL that does not parse gives its
// parse failure.
base::Error CheckCredentialsSafeForURL(std::string_view url);

}  // namespace foundation::httpclient
