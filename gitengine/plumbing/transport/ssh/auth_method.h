// Credentials and host-key checks of the SSH transport: keys of the running
// SSH agent, and the known-hosts files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/transport/transport.h"

// The SSH library's session; only its implementation files see inside.
typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;

namespace gitengine::plumbing::transport::ssh {

inline const base::Error ErrNoUsername = base::Error::New("failed to get username");
inline const base::Error ErrNoKnownHostsFile =
    base::Error::New("unable to find any valid known_hosts file, set SSH_KNOWN_HOSTS env variable");
inline const base::Error ErrKeyMismatch = base::Error::New("knownhosts: key mismatch");
inline const base::Error ErrKeyUnknown = base::Error::New("knownhosts: key is unknown");
inline const base::Error ErrUnableToAuthenticate =
    base::Error::New("ssh: unable to authenticate, attempted methods [none publickey], no supported methods remain");

// The key a server showed in the handshake.
struct HostKey {
  std::string Type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string Blob;  // the key in the protocol's wire form
};

// Accepts or refuses the server's key; `host` and `port` are those the
// connection was made to.
using HostKeyCheck = std::function<base::Error(std::string_view host, int port, const HostKey& key)>;

// Authenticates `user` on a session whose host key was accepted; fails when
// none of its keys is accepted.
using PublicKeysAuth = std::function<base::Error(LIBSSH2_SESSION* session, const std::string& user)>;

struct ClientConfig {
  std::string User;
  std::vector<PublicKeysAuth> Auth;  // tried in turn
  HostKeyCheck HostKeyCallback;
  // Bounds connecting and the handshake when above zero.
  std::chrono::milliseconds Timeout{0};
};

// A credential that gives the configuration to connect with.
class AuthMethod : public transport::AuthMethod {
 public:
  virtual base::Result<ssh::ClientConfig> ClientConfig() = 0;
};

struct HostKeyCallbackHelper {
  // The check to use; the known-hosts files by default.
  HostKeyCheck HostKeyCallback;

  // Puts the check into `config`, making the default one first when none is
  // set yet.
  base::Result<ssh::ClientConfig> SetHostKeyCallback(ssh::ClientConfig config);
};

struct PublicKeysCallback : AuthMethod, HostKeyCallbackHelper {
  std::string User;
  PublicKeysAuth Callback;

  std::string Name() const override { return "ssh-public-key-callback"; }
  // "user: <user>, name: <name>".
  std::string String() const override;
  base::Result<ssh::ClientConfig> ClientConfig() override;
};

// The running agent's keys (through SSH_AUTH_SOCK) for `user`, or for the
// current account's name when it is empty.
base::Result<std::shared_ptr<PublicKeysCallback>> NewSSHAgentAuth(std::string user);

// A check against the given known-hosts files, or without files against
// SSH_KNOWN_HOSTS (":"-separated) or else "~/.ssh/known_hosts" and
// "/etc/ssh/ssh_known_hosts"; files that do not exist are left out.
base::Result<HostKeyCheck> NewKnownHostsCallback(std::vector<std::string> files = {});

// The current account's name, else $USER; ErrNoUsername when both are empty.
base::Result<std::string> Username();

// Starts the SSH library once per process.
void InitLibrary();

}  // namespace gitengine::plumbing::transport::ssh
