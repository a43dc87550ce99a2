// A configured remote of a repository: fetches objects and references from
// it, pushes references and the objects they need to it, and lists its
// references, through the transport of its first URL's scheme.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitengine/config/config.h"
#include "gitengine/options.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/reference.h"
#include "gitengine/storage/storer.h"

namespace gitengine::storage::memory {
class ReferenceStorage;
}
namespace gitengine::plumbing::storer {
class EncodedObjectStorer;
}

namespace gitengine {

// Nothing changed; not a failure for most callers.
inline const base::Error ErrAlreadyUpToDate = base::Error::New("already up-to-date");
inline const base::Error ErrDeleteRefNotSupported = base::Error::New("server does not support delete-refs");
// A local branch would not fast-forward; the other references were stored.
inline const base::Error ErrForceNeeded = base::Error::New("some refs were not updated");
// The server offered a report of the push and sent none.
inline const base::Error ErrNoPushReport =
    base::Error::New("the server offered report-status but sent no report of the push");

// The references the remote advertised, and the fetch's failure.
struct FetchResult {
  std::shared_ptr<storage::memory::ReferenceStorage> Refs;  // on success and with ErrAlreadyUpToDate
  base::Error Err;
};

class Remote {
 public:
  Remote(std::shared_ptr<storage::Storer> s, config::RemoteConfig c) : c_(std::move(c)), s_(std::move(s)) {}

  const config::RemoteConfig& Config() const { return c_; }
  // "<name>\t<url> (fetch)\n<name>\t<url> (push)".
  std::string String() const;

  // Fetches what the options select and updates the local references. The
  // options' defaults are written back into `o`.
  FetchResult fetch(const base::Context& ctx, FetchOptions& o);
  [[nodiscard]] base::Error FetchContext(const base::Context& ctx, FetchOptions& o) { return fetch(ctx, o).Err; }
  [[nodiscard]] base::Error Fetch(FetchOptions& o) { return FetchContext(base::Context::Background(), o); }

  // Pushes the references the refspecs select, each only as a fast-forward
  // unless its refspec forces it; then moves the remote-tracking references
  // of those the server accepted.
  [[nodiscard]] base::Error PushContext(const base::Context& ctx, PushOptions& o);
  [[nodiscard]] base::Error Push(PushOptions& o) { return PushContext(base::Context::Background(), o); }

  // The advertised references, hash and symbolic ones.
  base::Result<std::vector<std::shared_ptr<const plumbing::Reference>>> List(const ListOptions& o);

 private:
  base::Result<std::string> FirstURL() const;

  config::RemoteConfig c_;
  std::shared_ptr<storage::Storer> s_;
};

std::shared_ptr<Remote> NewRemote(std::shared_ptr<storage::Storer> s, config::RemoteConfig c);

// Whether `old_id` is `new_id` or one of its ancestors in `s`.
base::Result<bool> IsFastForward(plumbing::storer::EncodedObjectStorer* s, const plumbing::Hash& old_id,
                                 const plumbing::Hash& new_id);

}  // namespace gitengine
