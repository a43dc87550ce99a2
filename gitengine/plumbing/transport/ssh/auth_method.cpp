/*
 * Supplies the two halves of an SSH login: proving the user through the running agent, and judging
 * the server's key against known-hosts files. NewSSHAgentAuth tests the agent's socket up front
 * and returns a credential whose callback reconnects to it for each login. Its ClientConfig passes
 * through SetHostKeyCallback, which builds the known-hosts check on first use and keeps it. That
 * check is a closure sharing one parsed collection, guarded by a mutex. InitLibrary has to run
 * before the first library session is created, so both factory functions call it themselves.
 */
#include "gitengine/plumbing/transport/ssh/auth_method.h"

#include <libssh2.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "base/file.h"
#include "base/text.h"
#include "gitengine/plumbing/transport/ssh/config.h"

namespace gitengine::plumbing::transport::ssh {
namespace {

std::string LastError(LIBSSH2_SESSION* s) {
  char* msg = nullptr;
  // With a zero want_buf argument the session keeps ownership of the text, so it must not be freed
  // here; returning a std::string copies it before the next library call can replace it.
  libssh2_session_last_error(s, &msg, nullptr, 0);
  return msg ? msg : "unknown error";
}

// Whether a client can reach the agent's socket: the agent client's own
// failure texts.
base::Error CheckAgentSocket(const std::string& path) {
  if (path.empty()) return base::Error::New("SSH agent requested but SSH_AUTH_SOCK not-specified");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has to be strictly shorter than the array, so that the zero-filled address keeps a
  // terminating zero after the copied bytes.
  if (path.size() >= sizeof addr.sun_path) {
    return base::Errorf("Error connecting to SSH_AUTH_SOCK: dial unix {}: socket path too long", path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  base::File sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.IsOpen()) return base::Errorf("Error connecting to SSH_AUTH_SOCK: socket: {}", std::strerror(errno));
  // This connection is only a probe: no agent request is sent over it, and AgentUserauth later
  // opens one of its own through the library.
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Errorf("Error connecting to SSH_AUTH_SOCK: dial unix {}: connect: {}", path, std::strerror(errno));
  }
  return {};
}

// Tries the agent's keys one after another on the session.
base::Error AgentUserauth(const std::string& socket_path, LIBSSH2_SESSION* s, const std::string& user) {
  LIBSSH2_AGENT* agent = libssh2_agent_init(s);
  if (agent == nullptr) return base::Errorf("ssh agent: {}", LastError(s));
  libssh2_agent_set_identity_path(agent, socket_path.c_str());
  // This stays the result when the agent holds no keys or the server accepts none of them; only a
  // failed connect or listing replaces it with the library's text.
  base::Error err = ErrUnableToAuthenticate;
  if (libssh2_agent_connect(agent) != 0) {
    err = base::Errorf("ssh agent: {}", LastError(s));
  } else if (libssh2_agent_list_identities(agent) != 0) {
    err = base::Errorf("ssh agent: {}", LastError(s));
  } else {
    libssh2_agent_publickey* prev = nullptr;
    libssh2_agent_publickey* id = nullptr;
    // A null `prev` asks for the first key, and each refused key then serves as the position to
    // continue from. A nonzero result, whether the end of the list or an error, ends the loop.
    while (libssh2_agent_get_identity(agent, &id, prev) == 0) {
      if (libssh2_agent_userauth(agent, user.c_str(), id) == 0) {
        err = {};
        break;
      }
      prev = id;
    }
    libssh2_agent_disconnect(agent);
  }
  libssh2_agent_free(agent);
  return err;
}

// The bit limits the known-hosts lookup to entries of the same key type as the one the server
// showed.
int KnownHostKeyBit(const std::string& type) {
  if (type == "ssh-rsa") return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
  if (type == "ssh-dss") return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
  if (type == "ecdsa-sha2-nistp256") return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
  if (type == "ecdsa-sha2-nistp384") return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
  if (type == "ecdsa-sha2-nistp521") return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
  if (type == "ssh-ed25519") return LIBSSH2_KNOWNHOST_KEY_ED25519;
  return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
}

// The known-hosts entries of some files, parsed once. The library keeps
// them in a collection tied to a session of their own that never connects.
class KnownHosts {
 public:
  // The session is declared before the collection and so is initialised first, which this
  // initialiser relies on. If either allocation fails `hosts_` is null, and Read reports it.
  KnownHosts() : session_(libssh2_session_init()), hosts_(session_ ? libssh2_knownhost_init(session_) : nullptr) {}
  ~KnownHosts() {
    // The collection belongs to the session, so it is freed first.
    if (hosts_) libssh2_knownhost_free(hosts_);
    if (session_) libssh2_session_free(session_);
  }
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;

  base::Error Read(const std::string& file) {
    if (!hosts_) return base::Error::New("knownhosts: cannot allocate");
    // The library returns the number of entries read, so an empty file gives 0 and is accepted;
    // only a negative value is a failure.
    if (libssh2_knownhost_readfile(hosts_, file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
      return base::Errorf("knownhosts: {}: {}", file, LastError(session_));
    }
    return {};
  }

  // Entries name a host as ssh writes it: "host" on port 22, else "[host]:port".
  base::Error Check(std::string_view host, int port, const HostKey& key) {
    // Copies of the callback share this object, so connections on several threads may check at
    // once.
    std::lock_guard lock(mu_);
    const std::string name = port == 22 ? std::string(host) : fmt::format("[{}]:{}", host, port);
    // The blob is the binary wire form, hence the raw rather than the base64 encoding.
    const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | KnownHostKeyBit(key.Type);
    libssh2_knownhost* found = nullptr;
    switch (libssh2_knownhost_check(hosts_, name.c_str(), key.Blob.data(), key.Blob.size(), mask, &found)) {
      case LIBSSH2_KNOWNHOST_CHECK_MATCH: return {};
      case LIBSSH2_KNOWNHOST_CHECK_MISMATCH: return ErrKeyMismatch;
      case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: return ErrKeyUnknown;
      default: return base::Errorf("knownhosts: {}", LastError(session_));
    }
  }

 private:
  std::mutex mu_;  // guards the collection's use
  LIBSSH2_SESSION* session_;
  LIBSSH2_KNOWNHOSTS* hosts_;
};

base::Result<std::vector<std::string>> DefaultKnownHostsFiles() {
  if (const char* env = std::getenv("SSH_KNOWN_HOSTS"); env && *env) {
    std::vector<std::string> files;
    std::string_view rest = env;
    // Splits at each colon and keeps empty parts: "a:" gives "a" and "". NewKnownHostsCallback
    // drops the empty one, because stat on an empty path fails with ENOENT.
    while (true) {
      const size_t colon = rest.find(':');
      files.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return files;
  }
  const std::string home = HomeDir();
  if (home.empty()) return std::unexpected(base::Error::New("$HOME is not defined"));
  return std::vector<std::string>{home + "/.ssh/known_hosts", "/etc/ssh/ssh_known_hosts"};
}

}  // namespace

void InitLibrary() {
  static std::once_flag once;
  // Callers arriving during the first call wait until it has finished, so each returns with the
  // start-up done.
  std::call_once(once, [] { libssh2_init(0); });
}

base::Result<std::string> Username() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name) return std::string(pw->pw_name);
  if (const char* user = std::getenv("USER"); user && *user) return std::string(user);
  return std::unexpected(ErrNoUsername);
}

base::Result<ClientConfig> HostKeyCallbackHelper::SetHostKeyCallback(ClientConfig config) {
  if (!HostKeyCallback) {
    // The check is stored in the helper itself, so later calls reuse it and do not read the files
    // again. On failure nothing is stored, and the next call tries anew.
    ASSIGN_OR_RETURN(HostKeyCallback, NewKnownHostsCallback());
  }
  config.HostKeyCallback = HostKeyCallback;
  return config;
}

std::string PublicKeysCallback::String() const { return fmt::format("user: {}, name: {}", User, Name()); }

base::Result<ClientConfig> PublicKeysCallback::ClientConfig() {
  // Inside this class the plain name ClientConfig means the method, so the type needs its
  // namespace.
  ssh::ClientConfig config{.User = User, .Auth = {Callback}, .HostKeyCallback = {}};
  return SetHostKeyCallback(std::move(config));
}

base::Result<std::shared_ptr<PublicKeysCallback>> NewSSHAgentAuth(std::string user) {
  if (user.empty()) {
    ASSIGN_OR_RETURN(user, Username());
  }
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  const std::string path = sock ? sock : "";
  // Testing here makes an unset variable or a dead agent fail when the credential is made, not in
  // the middle of a handshake.
  if (base::Error err = CheckAgentSocket(path)) {
    return std::unexpected(base::Errorf("error creating SSH agent: {}", base::Quote(err.Message())));
  }
  InitLibrary();
  auto auth = std::make_shared<PublicKeysCallback>();
  auth->User = std::move(user);
  // The path is captured by value, so a later change of SSH_AUTH_SOCK does not affect this
  // credential.
  auth->Callback = [path](LIBSSH2_SESSION* s, const std::string& u) { return AgentUserauth(path, s, u); };
  return auth;
}

base::Result<HostKeyCheck> NewKnownHostsCallback(std::vector<std::string> files) {
  if (files.empty()) {
    ASSIGN_OR_RETURN(files, DefaultKnownHostsFiles());
  }
  std::vector<std::string> present;
  for (const std::string& f : files) {
    struct stat st;
    if (::stat(f.c_str(), &st) == 0) {
      present.push_back(f);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(base::ErrnoError("stat " + f, errno));
    }
  }
  if (present.empty()) return std::unexpected(ErrNoKnownHostsFile);
  InitLibrary();
  // std::function needs a copyable target and KnownHosts cannot be copied, so the closure holds it
  // through a shared pointer, which also keeps it alive as long as a copy of the check exists.
  auto hosts = std::make_shared<KnownHosts>();
  for (const std::string& f : present) RETURN_IF_ERROR(hosts->Read(f));
  return HostKeyCheck([hosts](std::string_view host, int port, const HostKey& key) {
    return hosts->Check(host, port, key);
  });
}

}  // namespace gitengine::plumbing::transport::ssh
