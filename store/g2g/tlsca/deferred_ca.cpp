#include "store/g2g/tlsca/deferred_ca.h"

#include <libssh2.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
int __real_mbedtls_x509_crt_parse_file(mbedtls_x509_crt* chain, const char* path);
int __real_mbedtls_x509_crt_parse_path(mbedtls_x509_crt* chain, const char* path);
void __real_mbedtls_x509_crt_free(mbedtls_x509_crt* crt);
int __real_mbedtls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf);
int __real_git_libgit2_init(void);
void __real_mbedtls_entropy_init(mbedtls_entropy_context* ctx);
void __real_mbedtls_entropy_free(mbedtls_entropy_context* ctx);
int __real_mbedtls_ctr_drbg_seed(mbedtls_ctr_drbg_context* ctx, int (*f_entropy)(void*, unsigned char*, size_t),
                                 void* p_entropy, const unsigned char* custom, size_t len);
void __real_mbedtls_ctr_drbg_free(mbedtls_ctr_drbg_context* ctx);
int __real_libssh2_init(int flags);
void __real_libssh2_exit(void);
}

namespace {

struct Noted {
  mbedtls_x509_crt* chain;
  std::string path;
  bool folder;
};

// A random generator whose seeding libgit2's set-up asked for: its entropy
// source is set up and the generator seeded when a connection needs them.
struct Seed {
  mbedtls_ctr_drbg_context* drbg;
  int (*f_entropy)(void*, unsigned char*, size_t);
  mbedtls_entropy_context* entropy;  // set up here when it is f_entropy's
  std::vector<unsigned char> custom;
};

struct State {
  std::mutex mu;
  std::vector<Noted> waiting;
  size_t parsed = 0;
  std::vector<mbedtls_entropy_context*> unset_entropy;  // not set up yet
  std::vector<Seed> seeds;
  int seed_failure = 0;  // the last deferred seeding's error
};

// Set while libgit2's global set-up runs on this task: only its calls are
// deferred, every other caller's take effect at once.
thread_local bool in_libgit2_init = false;

// libssh2 set-ups that libgit2 asked for and that were left to libssh2's own
// set-up on its first session; libgit2's shutdown gives them back.
std::atomic<int> skipped_ssh_inits{0};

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

// libgit2's set-up readies TLS and SSH for connections that most commands
// never make: its entropy pool (a timing loop of a few hundred microseconds)
// and OpenSSL's tables under libssh2 were a tenth of a status command's work.
int __wrap_git_libgit2_init(void) {
  in_libgit2_init = true;
  const int rc = __real_git_libgit2_init();
  in_libgit2_init = false;
  return rc;
}

void __wrap_mbedtls_entropy_init(mbedtls_entropy_context* ctx) {
  if (!in_libgit2_init || ctx == nullptr) return __real_mbedtls_entropy_init(ctx);
  State& s = Deferred();
  std::lock_guard lock(s.mu);
  s.unset_entropy.push_back(ctx);
}

// A pool never set up holds nothing to free.
void __wrap_mbedtls_entropy_free(mbedtls_entropy_context* ctx) {
  {
    State& s = Deferred();
    std::lock_guard lock(s.mu);
    if (std::erase(s.unset_entropy, ctx) > 0) return;
  }
  __real_mbedtls_entropy_free(ctx);
}

int __wrap_mbedtls_ctr_drbg_seed(mbedtls_ctr_drbg_context* ctx, int (*f_entropy)(void*, unsigned char*, size_t),
                                 void* p_entropy, const unsigned char* custom, size_t len) {
  if (!in_libgit2_init || ctx == nullptr) return __real_mbedtls_ctr_drbg_seed(ctx, f_entropy, p_entropy, custom, len);
  State& s = Deferred();
  std::lock_guard lock(s.mu);
  Seed seed{ctx, f_entropy, static_cast<mbedtls_entropy_context*>(p_entropy), {}};
  if (custom != nullptr) seed.custom.assign(custom, custom + len);
  s.seeds.push_back(std::move(seed));
  return 0;
}

void __wrap_mbedtls_ctr_drbg_free(mbedtls_ctr_drbg_context* ctx) {
  {
    State& s = Deferred();
    std::lock_guard lock(s.mu);
    std::erase_if(s.seeds, [ctx](const Seed& seed) { return seed.drbg == ctx; });
  }
  __real_mbedtls_ctr_drbg_free(ctx);
}

// libssh2 sets itself up on its first session.
int __wrap_libssh2_init(int flags) {
  if (!in_libgit2_init) return __real_libssh2_init(flags);
  skipped_ssh_inits.fetch_add(1);
  return 0;
}

void __wrap_libssh2_exit(void) {
  for (int n = skipped_ssh_inits.load(); n > 0;) {
    if (skipped_ssh_inits.compare_exchange_weak(n, n - 1)) return;
  }
  __real_libssh2_exit();
}

int __wrap_mbedtls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) {
  {
    State& s = Deferred();
    std::lock_guard lock(s.mu);
    for (mbedtls_entropy_context* entropy : s.unset_entropy) __real_mbedtls_entropy_init(entropy);
    s.unset_entropy.clear();
    for (const Seed& seed : s.seeds) {
      // A generator that cannot be seeded makes no connection: libgit2
      // would have refused to start at all.
      const int rc = __real_mbedtls_ctr_drbg_seed(seed.drbg, seed.f_entropy, seed.entropy,
                                                  seed.custom.empty() ? nullptr : seed.custom.data(),
                                                  seed.custom.size());
      if (rc != 0) s.seed_failure = rc;
    }
    s.seeds.clear();
    if (s.seed_failure != 0) return s.seed_failure;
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

bool RandomSeeded() {
  State& s = Deferred();
  std::lock_guard lock(s.mu);
  return s.seeds.empty() && s.unset_entropy.empty();
}

}  // namespace store::g2g::tlsca
