// The option records of the repository, remote and worktree operations.
// Validate writes the defaults into the caller's record and rejects bad
// combinations before the operation does any work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "gitengine/config/ref_mapping.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/object/signature.h"
#include "gitengine/plumbing/object/openpgp.h"
#include "gitengine/plumbing/protocol/packp/sideband/demux.h"
#include "gitengine/plumbing/reference.h"
#include "gitengine/plumbing/transport/transport.h"

namespace gitengine::plumbing::progress {
struct Reporter;
}
namespace re2 {
class RE2;
}

namespace gitengine {

class Repository;

inline const base::Error ErrURLRequired = base::Error::New("URL field is required");
inline const base::Error ErrBranchAndHashExclusive = base::Error::New("Branch and Hash are mutually exclusive");
inline const base::Error ErrBranchRequiredForCreate = base::Error::New("Branch is mandatory when Create is used");
inline const base::Error ErrAuthorRequired = base::Error::New("author field is required");
inline const base::Error ErrTaggerRequired = base::Error::New("tagger field is required");
inline const base::Error ErrMessageRequired = base::Error::New("message field is required");
inline const base::Error ErrCommitHashOrReferenceName =
    base::Error::New("ambiguous options, only one of CommitHash or ReferenceName can be passed");

inline constexpr std::string_view kDefaultRemoteName = "origin";

enum TagMode : int {
  TagsUnset = 0,
  TagsFollow = 1,  // the tags that point into the fetched history
  TagsAll = 2,     // every tag
  TagsNone = 3,
};

enum class ResetMode : int8_t { Mixed = 0, Hard = 1, Merge = 2, Soft = 3 };

enum LogOrder : int8_t {
  LogDefault = 0,
  LogDepthFirst = 1,
  LogDepthFirstPost = 2,
  LogBreadthFirst = 3,
  LogCommitterTime = 4,
};

// How many levels of submodules are processed; 0 means none.
using SubmoduleRescursivity = unsigned;

using ProgressSink = plumbing::protocol::packp::sideband::Progress;
using AuthMethod = plumbing::transport::AuthMethod;

struct CloneOptions {
  std::string URL{};
  std::shared_ptr<AuthMethod> Auth{};
  std::string RemoteName{};
  plumbing::ReferenceName ReferenceName{};
  bool SingleBranch = false;
  bool NoCheckout = false;
  int Depth = 0;
  SubmoduleRescursivity RecurseSubmodules = 0;
  ProgressSink* Progress = nullptr;  // not owned
  const plumbing::progress::Reporter* ProgressReporter = nullptr;
  TagMode Tags = TagsUnset;

  [[nodiscard]] base::Error Validate();
};

struct PullOptions {
  std::string RemoteName{};
  plumbing::ReferenceName ReferenceName{};
  bool SingleBranch = false;
  int Depth = 0;
  std::shared_ptr<AuthMethod> Auth{};
  SubmoduleRescursivity RecurseSubmodules = 0;
  ProgressSink* Progress = nullptr;
  const plumbing::progress::Reporter* ProgressReporter = nullptr;
  bool Force = false;

  [[nodiscard]] base::Error Validate();
};

struct FetchOptions {
  std::string RemoteName{};
  std::vector<config::RefSpec> RefSpecs{};
  // Always requested, with the ids that the refspecs select.
  std::vector<plumbing::Hash> Hashes{};
  int Depth = 0;
  std::shared_ptr<AuthMethod> Auth{};
  ProgressSink* Progress = nullptr;
  const plumbing::progress::Reporter* ProgressReporter = nullptr;
  TagMode Tags = TagsUnset;
  // Allows local updates that are not fast-forwards.
  bool Force = false;

  [[nodiscard]] base::Error Validate();
};

struct PushOptions {
  std::string RemoteName{};
  std::vector<config::RefSpec> RefSpecs{};
  std::shared_ptr<AuthMethod> Auth{};
  ProgressSink* Progress = nullptr;
  // Also deletes remote references that match the refspecs and have no local counterpart.
  bool Prune = false;

  [[nodiscard]] base::Error Validate();
};

struct SubmoduleUpdateOptions {
  bool Init = false;
  bool NoFetch = false;
  SubmoduleRescursivity RecurseSubmodules = 0;
  std::shared_ptr<AuthMethod> Auth{};
};

struct CheckoutOptions {
  plumbing::Hash Hash{};
  plumbing::ReferenceName Branch{};
  bool Create = false;
  bool Force = false;
  bool Keep = false;

  [[nodiscard]] base::Error Validate();
};

struct ResetOptions {
  plumbing::Hash Commit{};
  ResetMode Mode = ResetMode::Mixed;

  [[nodiscard]] base::Error Validate(Repository& r);
};

// A secret key that signs tags and commits: an armored OpenPGP secret key,
// and the pass phrase that unlocks it when it is protected.
struct SigningKey {
  std::string ArmoredSecretKey{};
  std::string Passphrase{};
};

struct LogOptions {
  plumbing::Hash From{};  // zero: HEAD
  LogOrder Order = LogDefault;
  std::optional<std::string> FileName{};
  std::function<bool(std::string_view)> PathFilter{};
  bool All = false;
  std::optional<std::chrono::system_clock::time_point> Since{};
  std::optional<std::chrono::system_clock::time_point> Until{};
};

struct CommitOptions {
  bool All = false;
  std::optional<plumbing::object::Signature> Author{};
  std::optional<plumbing::object::Signature> Committer{};
  std::vector<plumbing::Hash> Parents{};
  std::shared_ptr<const SigningKey> SignKey{};

  [[nodiscard]] base::Error Validate(Repository& r);
};

struct CreateTagOptions {
  std::optional<plumbing::object::Signature> Tagger{};
  std::string Message{};
  std::shared_ptr<const SigningKey> SignKey{};

  [[nodiscard]] base::Error Validate(Repository& r, const plumbing::Hash& target);
};

struct ListOptions {
  std::shared_ptr<AuthMethod> Auth{};
};

struct CleanOptions {
  bool Dir = false;
};

struct GrepOptions {
  // A null pattern or path spec matches nothing.
  std::vector<std::shared_ptr<const re2::RE2>> Patterns{};
  bool InvertMatch = false;
  plumbing::Hash CommitHash{};
  plumbing::ReferenceName ReferenceName{};
  std::vector<std::shared_ptr<const re2::RE2>> PathSpecs{};

  [[nodiscard]] base::Error Validate(Repository& r);
};

// Called for each loose object that a prune may delete.
using PruneHandler = std::function<base::Error(const plumbing::Hash&)>;

struct PruneOptions {
  // Only loose objects written before this; the zero time means no age limit.
  std::chrono::system_clock::time_point OnlyObjectsOlderThan{};
  PruneHandler Handler{};
};

struct RepackConfig {
  // The new pack stores deltas by base id instead of by base offset.
  bool UseRefDeltas = false;
  // Only replaced packs older than this are deleted; the zero time deletes them all.
  std::chrono::system_clock::time_point OnlyDeletePacksOlderThan{};
};

struct PlainOpenOptions {
  // Also looks for ".git" in the parent folders.
  bool DetectDotGit = false;
};

}  // namespace gitengine
