// A small HTTP(S) server on 127.0.0.1 for tests: git http-backend behind it,
// redirects and chosen statuses by path prefix, a handler of the test's own
// in Python, and a record of every request. It also answers as a proxy:
// requests for absolute URLs are served as its own paths and recorded as
// proxied, CONNECT requests are recorded and refused.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace testutil {

// A root certificate and a server certificate for 127.0.0.1 and localhost
// signed by it, made by `openssl` in a folder of their own.
class TestCertificates {
 public:
  TestCertificates();
  std::filesystem::path RootPEM() const { return dir_ / "ca.pem"; }
  std::filesystem::path ServerPEM() const { return dir_ / "server.pem"; }
  std::filesystem::path ServerKey() const { return dir_ / "server.key"; }

 private:
  TempDir dir_;
};

class HttpServer {
 public:
  struct Options {
    // Serve the repositories below this folder with git http-backend.
    std::filesystem::path git_root{};
    // When set, every request but those of a rule must carry basic
    // authentication with an empty user name and this password.
    std::string token{};
    // Serve https with these certificates.
    const TestCertificates* tls = nullptr;
    // Python source defining handle(req) -> None or (status, headers, body);
    // req has method, path (without the query), query, headers (an
    // email.message.Message) and body (bytes). A body that is not bytes is
    // an iterable of chunks, sent as they come (headers then name the length).
    std::string handler{};
  };
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://..."
  std::string URL() const;
  int Port() const { return port_; }
  // Rules, tried in order before anything else; JSON objects with "prefix"
  // (of the path with its query) and either "redirect" (the path's rest is
  // appended; "status" defaults to 302) or "status" with an optional "body".
  void SetRules(const std::string& json_list);
  // Every request so far, one JSON object a line: "method", "path",
  // "headers" (a list of [name, value]), "proxied" and "body".
  std::vector<std::string> Requests() const;
  const std::filesystem::path& Dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool tls_ = false;
  int pid_ = 0;
  int port_ = 0;
};

}  // namespace testutil
