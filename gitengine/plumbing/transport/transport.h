// What every transport of the git engine offers: sessions that read a
// remote's reference advertisement and then fetch or push, the credentials
// they take, and the errors callers recognise by identity.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "gitengine/plumbing/transport/endpoint.h"

namespace gitengine::plumbing::protocol::packp {
class AdvRefs;
struct UploadPackRequest;
class UploadPackResponse;
struct ReferenceUpdateRequest;
struct ReportStatus;
namespace capability {
class List;
}
}  // namespace gitengine::plumbing::protocol::packp

namespace gitengine::plumbing::transport {

inline const base::Error ErrRepositoryNotFound = base::Error::New("repository not found");
inline const base::Error ErrEmptyRemoteRepository = base::Error::New("remote repository is empty");
inline const base::Error ErrAuthenticationRequired = base::Error::New("authentication required");
inline const base::Error ErrAuthorizationFailed = base::Error::New("authorization failed");
inline const base::Error ErrEmptyUploadPackRequest = base::Error::New("empty git-upload-pack given");
inline const base::Error ErrInvalidAuthMethod = base::Error::New("invalid auth method");
inline const base::Error ErrAlreadyConnected = base::Error::New("session already established");

inline constexpr std::string_view kUploadPackServiceName = "git-upload-pack";
inline constexpr std::string_view kReceivePackServiceName = "git-receive-pack";

// A credential.
class AuthMethod {
 public:
  virtual ~AuthMethod() = default;
  // The kind of credential.
  virtual std::string Name() const = 0;
  // A description safe to print: never the secret itself.
  virtual std::string String() const = 0;
};

// The outcome of a push: the server's report when it sent one, and the
// failure (a refused reference among them) when there was one.
struct ReceivePackResult {
  std::shared_ptr<protocol::packp::ReportStatus> Report;
  base::Error Err;
};

class UploadPackSession {
 public:
  virtual ~UploadPackSession() = default;
  // The server's advertisement, read under `ctx`, which ends the request.
  // A command session reads it once and returns it again later; an HTTP
  // session asks anew.
  virtual base::Result<std::shared_ptr<protocol::packp::AdvRefs>> AdvertisedReferencesContext(
      const base::Context& ctx) = 0;
  base::Result<std::shared_ptr<protocol::packp::AdvRefs>> AdvertisedReferences() {
    return AdvertisedReferencesContext(base::Context::Background());
  }
  virtual base::Error Close() = 0;
  // Sends the request and returns the answer, from which the caller reads
  // the pack; closing the answer ends the session.
  virtual base::Result<std::shared_ptr<protocol::packp::UploadPackResponse>> UploadPack(
      const base::Context& ctx, protocol::packp::UploadPackRequest& req) = 0;
};

class ReceivePackSession {
 public:
  virtual ~ReceivePackSession() = default;
  virtual base::Result<std::shared_ptr<protocol::packp::AdvRefs>> AdvertisedReferencesContext(
      const base::Context& ctx) = 0;
  base::Result<std::shared_ptr<protocol::packp::AdvRefs>> AdvertisedReferences() {
    return AdvertisedReferencesContext(base::Context::Background());
  }
  virtual base::Error Close() = 0;
  virtual ReceivePackResult ReceivePack(const base::Context& ctx, protocol::packp::ReferenceUpdateRequest& req) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // `auth` may be null.
  virtual base::Result<std::shared_ptr<ReceivePackSession>> NewReceivePackSession(
      const Endpoint& ep, std::shared_ptr<AuthMethod> auth) = 0;
  virtual base::Result<std::shared_ptr<UploadPackSession>> NewUploadPackSession(const Endpoint& ep,
                                                                                std::shared_ptr<AuthMethod> auth) = 0;
};

// Deletes what this engine does not speak ("multi_ack",
// "multi_ack_detailed", "thin-pack") from an advertised list.
void FilterUnsupportedCapabilities(protocol::packp::capability::List& list);

}  // namespace gitengine::plumbing::transport
