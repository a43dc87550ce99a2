#include "store/g2g/tlsca/deferred_ca.h"

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
int __real_mbedtls_x509_crt_parse_file(mbedtls_x509_crt* chain, const char* path);
int __real_mbedtls_x509_crt_parse_path(mbedtls_x509_crt* chain, const char* path);
void __real_mbedtls_x509_crt_free(mbedtls_x509_crt* crt);
int __real_mbedtls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf);
}

namespace {

struct Noted {
  mbedtls_x509_crt* chain;
  std::string path;
  bool folder;
};

struct State {
  std::mutex mu;
  std::vector<Noted> waiting;
  size_t parsed = 0;
};

State& Deferred() {
  static State* state = new State();  // used until the process ends
  return *state;
}

// A path that is not there fails at once, as it did: the caller keeps the
// chain it had.
int Note(mbedtls_x509_crt* chain, const char* path, bool folder) {
  struct stat st;
  if (chain == nullptr || path == nullptr || stat(path, &st) != 0) {
    return folder ? __real_mbedtls_x509_crt_parse_path(chain, path) : __real_mbedtls_x509_crt_parse_file(chain, path);
  }
  State& s = Deferred();
  std::lock_guard lock(s.mu);
  s.waiting.push_back(Noted{chain, path, folder});
  return 0;
}

}  // namespace

extern "C" {

int __wrap_mbedtls_x509_crt_parse_file(mbedtls_x509_crt* chain, const char* path) { return Note(chain, path, false); }

int __wrap_mbedtls_x509_crt_parse_path(mbedtls_x509_crt* chain, const char* path) { return Note(chain, path, true); }

// A chain freed before any connection needed it is never parsed.
void __wrap_mbedtls_x509_crt_free(mbedtls_x509_crt* crt) {
  if (crt != nullptr) {
    State& s = Deferred();
    std::lock_guard lock(s.mu);
    std::erase_if(s.waiting, [crt](const Noted& n) { return n.chain == crt; });
  }
  __real_mbedtls_x509_crt_free(crt);
}

int __wrap_mbedtls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) {
  {
    State& s = Deferred();
    std::lock_guard lock(s.mu);
    for (const Noted& n : s.waiting) {
      // A failed parse adds no certificate: the chain stays empty and the
      // server's certificate cannot be verified against it.
      if (n.folder) {
        __real_mbedtls_x509_crt_parse_path(n.chain, n.path.c_str());
      } else {
        __real_mbedtls_x509_crt_parse_file(n.chain, n.path.c_str());
      }
      ++s.parsed;
    }
    s.waiting.clear();
  }
  return __real_mbedtls_ssl_setup(ssl, conf);
}

}  // extern "C"

namespace store::g2g::tlsca {

size_t Waiting() {
  State& s = Deferred();
  std::lock_guard lock(s.mu);
  return s.waiting.size();
}

size_t Parsed() {
  State& s = Deferred();
  std::lock_guard lock(s.mu);
  return s.parsed;
}

}  // namespace store::g2g::tlsca
