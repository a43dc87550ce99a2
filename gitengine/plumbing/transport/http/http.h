// Git's smart HTTP protocol (its stateless form) over the programs' HTTP
// client: fetch through "git-upload-pack", push through "git-receive-pack".
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "gitengine/plumbing/transport/transport.h"

namespace foundation::httpclient {
class Client;
struct Request;
struct Response;
}  // namespace foundation::httpclient

namespace gitengine::plumbing::transport::http {

// A credential that an HTTP session can put on its requests.
class AuthMethod : public transport::AuthMethod {
 public:
  virtual void SetAuth(foundation::httpclient::Request& req) const = 0;
};

struct BasicAuth : AuthMethod {
  std::string Username;
  std::string Password;

  BasicAuth() = default;
  BasicAuth(std::string user, std::string password) : Username(std::move(user)), Password(std::move(password)) {}
  std::string Name() const override { return "http-basic-auth"; }
  // "http-basic-auth - user:*******" ("<empty>" without a password).
  std::string String() const override;
  void SetAuth(foundation::httpclient::Request& req) const override;
};

// The payload of a failed answer.
struct Err {
  int StatusCode = 0;
  std::string URL;  // the request's URL, never with a password
};

// Nothing for 2xx; "authentication required", "authorization failed" and
// "repository not found" for 401, 403 and 404; otherwise an unexpected
// client error around "unexpected requesting %q status code: %d" (payload Err).
base::Error NewErr(int status, const std::string& url);

// A transport whose sessions send every request through `client`, or through
// the platform's default client when it is null.
std::shared_ptr<Transport> NewClient(std::shared_ptr<foundation::httpclient::Client> client);

// Installs, as the "https" transport, one over a client that trusts the root
// certificates shipped beside the program too. The command-line program's
// start calls it once.
base::Error AddRootCAs();

}  // namespace gitengine::plumbing::transport::http
