// Facts of commits that never change once a commit exists (its commit.json,
// the first commit of its first-parent line), kept in the derived data as one
// blob per project and kind: a listing of ten thousand commits then reads one
// file instead of ten thousand trees. Every entry is keyed by a commit id and
// so can never be stale.
//
// The blob is written by rename and checked as a whole when read: one that
// does not read back exactly as it was written counts as empty, and its facts
// are computed again. Safe to use from several threads.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/storeapi/storeapi.h"

namespace zub {

class CommitFacts {
 public:
  // The blob "DerivedData/<project id>/commits/<key>" of the store folder;
  // without a store folder nothing is read or written.
  CommitFacts(std::string store_path, std::string project_id, std::string key);

  // The fact kept for `sha`, valid as long as these facts; the blob is read
  // on first use.
  std::optional<std::string_view> Find(std::string_view sha);
  // Keeps `value` for `sha` until Save; a SHA that is not 40 lower-case hex
  // digits is not kept.
  void Remember(std::string_view sha, std::string_view value);
  // Writes the blob when something was remembered since it was read.
  [[nodiscard]] base::Error Save();

  // Commit ids and their facts, in the order the blob holds them.
  using Entries = std::vector<std::pair<std::string_view, std::string_view>>;
  // The blob's bytes for these entries in their order, and the entries of a
  // blob's bytes (none when the bytes are not a whole blob).
  static std::string Encode(const Entries& entries);
  static Entries Decode(std::string_view blob);

 private:
  void LoadLocked();

  const std::string store_path_;
  const std::string project_id_;
  const std::string key_;
  std::mutex mu_;  // guards the fields below
  bool loaded_ = false;
  bool changed_ = false;
  std::string blob_;
  std::deque<std::string> added_;  // owns the keys and values remembered since loading
  // Views into blob_ and added_, in the order they were first met: a walk
  // remembers commits in its order and the next walk asks in that order
  // again, so that the entry after the last one found is tried before the
  // index, and the reads go through memory in one direction (lookups of
  // ten thousand ids scattered over the blob cost more in cache misses than
  // the rest of a listing's reading).
  Entries entries_;
  std::unordered_map<std::string_view, size_t> index_;  // the position in entries_ of each id
  size_t next_ = 0;  // the position after the last one found
};

// Facts of one kind kept as one blob per commit,
// "DerivedData/<project id>/<kind>/<sha>", each framed as a CommitFacts blob
// of that one commit: for facts that grow with every commit asked about, so
// that a call reads the blob of the commit it asks about and not all that
// were ever kept. The folder is listed once, when a second commit is asked
// about, so that a walk opens only the blobs that are there. For one
// caller's use; the blobs are written by rename.
class PerCommitFacts {
 public:
  // Without a store folder nothing is read or written.
  PerCommitFacts(std::string store_path, std::string project_id, std::string kind);

  // The fact kept for `sha`; none when there is none or its blob does not
  // read back whole.
  std::optional<std::string> Find(std::string_view sha);
  // Writes `value` as the fact of `sha` (40 lower-case hex digits).
  [[nodiscard]] base::Error Keep(std::string_view sha, std::string_view value);

 private:
  const std::string store_path_;
  const std::string project_id_;
  const std::string kind_;
  bool asked_ = false;  // a commit was asked about before
  std::optional<std::set<std::string, std::less<>>> listed_;  // the names in the folder
};

class Project;

// The facts of one project of a store folder, shared by every handle of that
// project in this process: the commit.json bytes of commits (empty when a
// commit has none), and the commit without parents that ends the first-parent
// line from a commit, what a branch's metadata commit says
// (MetaCommitFacts), and what a listing shows of a commit object
// (EncodeCommitObject).
CommitFacts& CommitMetaFacts(const Project& project);
CommitFacts& FirstCommitFacts(const Project& project);
CommitFacts& MetaCommitFactsOf(const Project& project);
CommitFacts& CommitObjectFacts(const Project& project);
// Where objects last changed as seen from a commit (objhistory's FindKept).
PerCommitFacts LastChangeFacts(const Project& project);
// Writes what the project's facts learnt since they were read. A failure
// costs only the speed-up: the facts are computed again next time.
[[nodiscard]] base::Error SaveCommitFacts(const Project& project);

// What a listing shows of a commit object: its parents, author, committer
// time and zone, and message, each exactly as the commit gives them.
std::string EncodeCommitObject(store::storeapi::Commit& commit);
// A commit of `repo` that answers from those bytes and reads its object only
// for its tree; null unless the bytes are exactly what EncodeCommitObject
// writes.
store::storeapi::CommitPtr DecodeCommitObject(std::string_view sha, std::string_view bytes,
                                              store::storeapi::RepositoryPtr repo);
// Whether `commit` came from DecodeCommitObject.
bool IsKeptCommit(const store::storeapi::Commit& commit);

// The commit without parents that ends the first-parent line from `head`,
// walking to it only when no earlier walk has told; null when the line ends
// without one. The walk's failure is returned as it stands.
base::Result<store::storeapi::CommitPtr> FirstCommitOn(Project& project, std::string_view head);

}  // namespace zub
