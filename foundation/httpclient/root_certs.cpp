// The extra root certificates that ship beside the program.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/file.h"
#include "foundation/httpclient/httpclient.h"
#include "foundation/httpclient/internal/internal.h"

namespace foundation::httpclient::internal {

base::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  // Resolving the link gives the real binary, so the folders searched are those beside it even
  // when the program is started through a symlink.
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected(base::Errorf("finding the program's path: {}", ec.message()));
  return exe;
}

base::Result<std::filesystem::path> RootCertsPath(const std::filesystem::path& exe) {
  const std::filesystem::path dir = exe.parent_path();
  // For /opt/app/bin/tool these are /opt/app/bin/config/root_certs.pem, then
  // /opt/app/bin/../config/root_certs.pem.
  for (const auto& candidate : {dir / "config" / "root_certs.pem", dir / ".." / "config" / "root_certs.pem"}) {
    std::error_code ec;
    const auto st = std::filesystem::status(candidate, ec);
    // Tested before ec, because status may set ec for a missing file too. Any other failure, such
    // as denied access, ends the search instead of moving on to the next candidate.
    if (st.type() == std::filesystem::file_type::not_found) continue;
    if (!ec) return candidate;
    {
      return std::unexpected(base::Errorf("stat {}: {}", candidate.string(), ec.message()));
    }
  }
  return std::unexpected(ErrRootCertsNotFound);
}

base::Result<std::string> TrustBundle(std::string_view pem) {
  std::string out;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
    int added = 0;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      // The loop ends at the end of the input and equally at a block that cannot be read;
      // certificates added before it are kept.
      if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
      if (std::string_view(name) == PEM_STRING_X509) {
        // d2i_X509 advances the pointer it is given, so it gets a copy and data still holds the
        // start for OPENSSL_free.
        const unsigned char* p = data;
        if (X509* cert = d2i_X509(nullptr, &p, len)) {
          added += PEM_write_bio_X509(mem.get(), cert) == 1;
          X509_free(cert);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    if (added == 0) return std::unexpected(ErrLoadingRootCerts);
    // p points into memory owned by mem, so the bytes are copied out before the enclosing block
    // ends and frees it.
    char* p = nullptr;
    long n = BIO_get_mem_data(mem.get(), &p);
    out.assign(p, static_cast<size_t>(n));
  }
  // The system's roots come first, from where OpenSSL itself looks for them.
  const char* env = std::getenv(X509_get_default_cert_file_env());
  std::filesystem::path system = env && *env ? env : X509_get_default_cert_file();
  ASSIGN_OR_RETURN(std::string roots, base::ReadFile(system));
  // Without this newline the last END line would run into the first BEGIN line of the extra
  // certificates.
  if (!roots.empty() && roots.back() != '\n') roots += '\n';
  return roots + out;
}

}  // namespace foundation::httpclient::internal
