// Push to the remote over an anonymous remote, with the user's token.
#include <git2.h>

#include "foundation/httpclient/httpclient.h"
#include "store/g2g/internal/records.h"

namespace store::g2g::internal {

using foundation::httpclient::SameOrigin;

namespace {

struct PushState {
  const storeapi::PushOpts* opts;
  int credential_calls = 0;
  std::vector<std::string> refused;  // "name: reason"
  base::Error withheld;               // why the token was not given
};

int Credentials(git_credential** out, const char* url, const char*, unsigned int, void* payload) {
  auto* state = static_cast<PushState*>(payload);
  // The token goes only to the remote it was given for, never to a host or
  // scheme a redirect points at.
  if (!SameOrigin(url ? url : "", state->opts->RemoteURL)) {
    git_error_set_str(GIT_ERROR_HTTP, "credentials withheld from a host other than the remote's");
    return GIT_EAUTH;
  }
  if (base::Error unsafe = foundation::httpclient::CheckCredentialsSafeForURL(url ? url : "")) {
    git_error_set_str(GIT_ERROR_HTTP, unsafe.Message().c_str());
    state->withheld = std::move(unsafe);
    return GIT_EAUTH;
  }
  // A second request means the token was refused; asking again would only
  // repeat the refusal.
  if (++state->credential_calls > 1) {
    git_error_set_str(GIT_ERROR_HTTP, "authentication failed: the remote refused the token");
    return GIT_EAUTH;
  }
  return git_credential_userpass_plaintext_new(out, "", state->opts->Token.c_str());
}

int Progress(unsigned int current, unsigned int total, size_t, void* payload) {
  auto* state = static_cast<PushState*>(payload);
  if (state->opts->OnProgress) {
    state->opts->OnProgress(total == 0 ? 0.0 : static_cast<double>(current) / static_cast<double>(total));
  }
  return 0;
}

int UpdateReference(const char* refname, const char* status, void* payload) {
  if (status) static_cast<PushState*>(payload)->refused.push_back(fmt::format("{}: {}", refname, status));
  return 0;
}

}  // namespace

base::Error Repository::Push(const base::Context&, const storeapi::PushOpts& opts) {
  git_remote* raw = nullptr;
  if (int rc = git_remote_create_anonymous(&raw, repo_.get(), opts.RemoteURL.c_str()); rc < 0) {
    return base::Wrap(GitError(rc), "could not create anonymous remote");
  }
  RemoteHandle remote = Own(raw);

  PushState state{&opts, 0, {}, {}};
  git_push_options options;
  git_push_options_init(&options, GIT_PUSH_OPTIONS_VERSION);
  options.pb_parallelism = 0;
  git_remote_init_callbacks(&options.callbacks, GIT_REMOTE_CALLBACKS_VERSION);
  options.callbacks.credentials = Credentials;
  options.callbacks.push_transfer_progress = Progress;
  options.callbacks.push_update_reference = UpdateReference;
  options.callbacks.payload = &state;

  std::vector<char*> specs;
  for (const std::string& s : opts.RefSpecs) specs.push_back(const_cast<char*>(s.c_str()));
  git_strarray refspecs{specs.data(), specs.size()};
  if (int rc = git_remote_push(raw, &refspecs, &options); rc < 0) {
    // Callers retry branch by branch on this text, as they do for the
    // built-in engine's refusals.
    if (rc == GIT_ENONFASTFORWARD) return base::Wrap(GitError(rc), "non-fast-forward update");
    if (state.withheld) return state.withheld;
    return GitError(rc);
  }
  if (!state.refused.empty()) {
    std::string reasons;
    for (const std::string& r : state.refused) reasons += (reasons.empty() ? "" : "; ") + r;
    return base::Error::WithCause("push refused: " + reasons, ErrPushRefused);
  }
  return {};
}

}  // namespace store::g2g::internal
