// Clone, fetch and push: the engine does the work over an unsaved remote or
// a fresh repository, authenticated, over http and https, by the user's token
// as the password of basic authentication with an empty user name.
#include <filesystem>

#include "foundation/tracing/tracing.h"
#include "gitengine/plumbing/cache/cache.h"
#include "gitengine/plumbing/transport/http/http.h"
#include "gitengine/plumbing/transport/transport.h"
#include "gitengine/remote.h"
#include "gitengine/repository.h"
#include "gitengine/storage/filesystem/storage.h"
#include "store/tolven/internal/progress.h"
#include "store/tolven/internal/repository.h"
#include "store/tolven/tolven.h"

namespace store::tolven {

namespace transport = gitengine::plumbing::transport;
using gitengine::config::RefSpec;

namespace {

// The token for a transport that takes it; the others (git://, ssh with its
// agent, file:// and paths) are given no credentials, and an empty token is
// none either.
std::shared_ptr<transport::http::BasicAuth> TokenAuth(std::string_view url, const std::string& token) {
  if (token.empty() || !storeapi::RemoteTakesToken(url)) return nullptr;
  return std::make_shared<transport::http::BasicAuth>("", token);
}

// An unsaved remote "anonymous" with the one URL and the refspecs.
base::Result<std::shared_ptr<gitengine::Remote>> AnonymousRemote(gitengine::Repository& repo, const std::string& url,
                                                                 const std::vector<std::string>& refspecs) {
  gitengine::config::RemoteConfig c;
  c.Name = std::string(gitengine::kAnonymousRemoteName);
  c.URLs = {url};
  // The specs go into the remote's Fetch list even when it serves a push; Fetch and Push each put
  // the same specs into the options of their own call too.
  for (const std::string& spec : refspecs) c.Fetch.emplace_back(spec);
  auto remote = repo.CreateRemoteAnonymous(std::move(c));
  if (!remote) return std::unexpected(base::Wrap(remote.error(), "failed to create anonymous"));
  return remote;
}

// The store's reading of a fetch's outcome.
base::Error ClassifyFetchError(const base::Error& err, const std::string& url) {
  if (!err) return {};
  if (base::Is(err, transport::ErrRepositoryNotFound)) {
    return base::Wrapf(storeapi::ErrRepositoryNotFound, "failed to find repo {}", url);
  }
  // This case is known only by the engine's message text. If that wording changed, a missing
  // branch would fall through to the general error below. The message is kept because it names the
  // ref.
  if (err.Message().find("couldn't find remote ref") != std::string::npos) {
    return base::Wrapf(storeapi::ErrBranchNotFound, "failed to find ref: {}", err.Message());
  }
  // Three outcomes with nothing to bring count as success: all refs current, an empty request and
  // a remote without commits.
  if (base::Is(err, gitengine::ErrAlreadyUpToDate) || base::Is(err, transport::ErrEmptyUploadPackRequest) ||
      base::Is(err, transport::ErrEmptyRemoteRepository)) {
    return {};
  }
  return base::Wrap(err, "failed to fetch from remote");
}

}  // namespace

// The engine runs under the context that FetchProgress derives from the caller's, so a hang
// time-out can end the transfer as well as the caller can.
base::Result<storeapi::RepositoryPtr> CloneRepository(const base::Context& ctx, std::string_view url,
                                                      std::string_view path, const storeapi::CloneOpts& opts,
                                                      const Settings& settings) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "tolven.CloneRepository");
  foundation::tracing::FinishOnExit finish(span);
  internal::FetchProgress progress(span_ctx, opts.NetworkHangTimeout, opts.OnProgress, settings);

  gitengine::CloneOptions o;
  o.URL = std::string(url);
  o.Auth = TokenAuth(url, opts.Token);
  // Without a BranchID the engine's own choice of branches stands. With "b1" the clone is limited
  // to refs/heads/b1.
  if (!opts.BranchID.empty()) {
    o.ReferenceName = gitengine::plumbing::ReferenceName(LocalBranchRefName(opts.BranchID));
    o.SingleBranch = true;
  }
  o.Depth = opts.Depth;
  // Two sources feed one progress: the text that the server sends on the sideband and the counts
  // that the engine reports itself.
  o.Progress = progress.Sideband();
  o.ProgressReporter = progress.Reporter();

  gitengine::utils::fs::Filesystem worktree{std::filesystem::path(path)};
  ASSIGN_OR_RETURN(gitengine::utils::fs::Filesystem dot, worktree.Chroot(".git"));
  auto storage = std::make_shared<gitengine::storage::filesystem::Storage>(
      std::move(dot), gitengine::plumbing::cache::NewObjectLRU(gitengine::kDefaultObjectCacheSize));

  auto [repo, err] = gitengine::CloneContext(progress.Context(), std::move(storage), worktree, o);
  // Comes straight after the engine returns, on success and failure alike, and before the progress
  // object is asked what the error means.
  progress.Stop();
  // The engine returns a repository and an error side by side, so the error has to be looked at
  // before the repository is handed on.
  if (err) return std::unexpected(progress.Classify(std::move(err)));
  return std::make_shared<internal::Repository>(std::string(path), std::move(repo), settings);
}

namespace internal {

base::Error Repository::Fetch(const base::Context& ctx, const storeapi::FetchOpts& opts) {
  auto [fetch_ctx, cancel] = base::WithCancel(ctx);
  // Ends the derived context on each way out, including the early return when no remote can be
  // made. Being declared before progress, it runs after progress is destroyed.
  struct CancelOnExit {
    base::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};

  std::vector<gitengine::plumbing::Hash> hashes;
  hashes.reserve(opts.SHAs.size());
  for (const std::string& sha : opts.SHAs) hashes.push_back(gitengine::plumbing::NewHash(sha));

  FetchProgress progress(fetch_ctx, opts.NetworkHangTimeout, opts.OnProgress, settings_);
  gitengine::FetchOptions o;
  o.Auth = TokenAuth(opts.RemoteURL, opts.Token);
  // Git normally brings along tags that point into the fetched history; here the refspecs and the
  // listed hashes alone decide what arrives.
  o.Tags = gitengine::TagsNone;
  o.Progress = progress.Sideband();
  o.Hashes = std::move(hashes);
  o.Depth = opts.Depth;
  o.ProgressReporter = progress.Reporter();
  for (const std::string& spec : opts.RefSpecs) o.RefSpecs.emplace_back(spec);

  ASSIGN_OR_RETURN(auto remote, AnonymousRemote(*git_repo_, opts.RemoteURL, opts.RefSpecs));
  base::Error err = remote->FetchContext(progress.Context(), o);
  progress.Stop();
  // The hang is checked first, because ClassifyFetchError knows nothing of it and would give only
  // the general failure. It counts only together with an error, so a fetch that completed is not
  // reported as hung.
  if (err && progress.HungUp()) return base::Wrap(ErrNetworkHangTimeout, "failed to fetch from remote");
  return ClassifyFetchError(err, opts.RemoteURL);
}

// Runs directly under the caller's context: a push has no hang time-out, and its progress comes
// from the sideband alone.
base::Error Repository::Push(const base::Context& ctx, const storeapi::PushOpts& opts) {
  ASSIGN_OR_RETURN(auto remote, AnonymousRemote(*git_repo_, opts.RemoteURL, opts.RefSpecs));
  PushSidebandProgress progress(opts.OnProgress);
  gitengine::PushOptions o;
  // Taken from the remote itself, so that the name in the options and the one in its configuration
  // cannot differ.
  o.RemoteName = remote->Config().Name;
  o.Auth = TokenAuth(opts.RemoteURL, opts.Token);
  for (const std::string& spec : opts.RefSpecs) o.RefSpecs.emplace_back(spec);
  // The options hold only the address of this local object, so it has to live until PushContext
  // returns.
  o.Progress = &progress;
  base::Error err = remote->PushContext(ctx, o);
  // A push that changes nothing is a success. Other errors, a non-fast-forward refusal among them,
  // keep the engine's text behind the prefix.
  if (!err || base::Is(err, gitengine::ErrAlreadyUpToDate)) return {};
  return base::Wrap(err, "push with the built-in engine failed");
}

}  // namespace internal

}  // namespace store::tolven
