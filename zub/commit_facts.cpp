/*
 * Keeps short texts by commit id in the cache of a store, so that listing a history or finding
 * where a line begins need not read the same commits again. One kind of keeper loads a single
 * checksummed blob on first use, answers from memory and writes it back only when saved; the other
 * keeps a blob per commit and writes at once. Both share one layout, and a blob that does not
 * decode exactly counts as holding nothing, which sends callers back to the repository. A commit
 * itself can be turned into such a text and rebuilt from it, the repository being asked only once
 * its tree is needed.
 */
#include "zub/commit_facts.h"

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <cstdio>
#include <utility>
#include <span>

#include "base/zlib.h"
#include "foundation/cache/cache.h"
#include "zub/project.h"
#include "zub/store.h"

namespace zub {

namespace {

// Shared by the blobs of CommitFacts, which differ by key; PerCommitFacts passes its own kind and
// uses the commit id as the key.
constexpr std::string_view kKind = "commits";
// The first line names the layout; a blob of another layout is not read.
constexpr std::string_view kHeader = "varnel commit facts 1\n";
// Cannot be mistaken for an entry: an entry starts with 40 hex digits, and the "n" here is not
// one.
constexpr std::string_view kTrailer = "end ";
constexpr size_t kSHALength = 40;

// Upper-case digits are refused, so a commit has a single spelling as a key. The fixed length is
// what lets ids be cut out of a text without separators.
bool IsSHA(std::string_view sha) {
  if (sha.size() != kSHALength) return false;
  for (char c : sha) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

uint32_t Checksum(std::string_view bytes) {
  return base::Crc32(0, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// A decimal number up to `end`, which must follow it at once.
std::optional<size_t> NumberUpTo(std::string_view& rest, char end, int base = 10) {
  size_t value = 0;
  auto [next, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
  // The end of the text is tested before *next is read, so a blob cut off right after its digits
  // gives nullopt, not a read past the view.
  if (ec != std::errc() || next == rest.data() || next == rest.data() + rest.size() || *next != end) {
    return std::nullopt;
  }
  rest.remove_prefix(static_cast<size_t>(next - rest.data()) + 1);
  return value;
}

// The last argument of each is the blob's key in the cache. Changing one leaves the facts kept
// under the old key unread.
struct ProjectFacts {
  ProjectFacts(const std::string& store_path, const std::string& project_id)
      : meta(store_path, project_id, "meta"),
        first_commits(store_path, project_id, "first-commits"),
        meta_commits(store_path, project_id, "branch-meta"),
        objects(store_path, project_id, "objects") {}
  CommitFacts meta;
  CommitFacts first_commits;
  CommitFacts meta_commits;
  CommitFacts objects;
};

// A text field of EncodeCommitObject: its length, a newline, its bytes.
void AppendField(std::string& out, std::string_view field) {
  out.append(std::to_string(field.size())).push_back('\n');
  out.append(field);
}

// A number exactly as std::to_string writes it, followed at once by `end`:
// so a fact decodes only from the bytes EncodeCommitObject writes.
template <typename Number>
std::optional<Number> ExactNumberUpTo(std::string_view& rest, char end) {
  Number value{};
  auto [next, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || next == rest.data() + rest.size() || *next != end) return std::nullopt;
  // Room for the longest int64_t, 20 characters with its sign. Writing the number back catches
  // other spellings: from_chars reads "007" as 7, to_chars writes "7", and the two texts differ.
  char text[24];
  auto [text_end, text_ec] = std::to_chars(text, text + sizeof(text), value);
  const auto digits = static_cast<size_t>(next - rest.data());
  if (text_ec != std::errc() || std::string_view(text, static_cast<size_t>(text_end - text)) != rest.substr(0, digits)) {
    return std::nullopt;
  }
  rest.remove_prefix(digits + 1);
  return value;
}

std::optional<std::string_view> TakeField(std::string_view& rest) {
  const std::optional<size_t> length = ExactNumberUpTo<size_t>(rest, '\n');
  // The length comes from the kept bytes, so it is checked against what is left before anything is
  // cut. The field is a view into the caller's text, not a copy.
  if (!length || *length > rest.size()) return std::nullopt;
  const std::string_view field = rest.substr(0, *length);
  rest.remove_prefix(*length);
  return field;
}

// A tree that could not be read: every read gives the failure.
class UnreadTree final : public store::storeapi::Tree {
 public:
  explicit UnreadTree(base::Error err) : err_(std::move(err)) {}
  base::Error EachEntry(std::string_view, const store::storeapi::EntryFunc&) override { return err_; }
  base::Result<std::vector<std::string>> Entries(std::string_view) override { return std::unexpected(err_); }
  base::Result<store::storeapi::TreeEntry> Entry(std::string_view) override { return std::unexpected(err_); }
  base::Result<std::string> EntryBytes(std::string_view) override { return std::unexpected(err_); }
  base::Result<bool> EntryExists(std::string_view) override { return std::unexpected(err_); }
  base::Result<std::string> EntrySHA(std::string_view) override { return std::unexpected(err_); }
  base::Result<int64_t> EntrySize(std::string_view) override { return std::unexpected(err_); }
  std::string SHA() override { return ""; }
  store::storeapi::TreePtr TreeAt(std::string_view) override { return std::make_shared<UnreadTree>(err_); }
  // Nothing to build on: null, as no tree was read.
  store::storeapi::TreeBuilderPtr TreeBuilder() override { return nullptr; }

 private:
  base::Error err_;
};

// A commit whose listed facts were kept: a listing reads no object, and one
// that needs the tree reads the commit then, once.
class KeptCommit final : public store::storeapi::Commit {
 public:
  KeptCommit(std::string sha, store::storeapi::RepositoryPtr repo) : sha_(std::move(sha)), repo_(std::move(repo)) {}

  std::string AuthorEmail() override { return author_email_; }
  std::string AuthorID() override { return std::string(store::storeapi::AuthorIDFromEmail(author_email_)); }
  std::string AuthorName() override { return author_name_; }
  std::string Description() override { return std::string(store::storeapi::MessageDescription(message_)); }
  std::string Message() override { return message_; }
  std::vector<std::string> ParentSHAs() override { return parents_; }
  store::storeapi::RepositoryPtr Repo() override { return repo_; }
  std::string SHA() override { return sha_; }
  store::storeapi::Timestamp Time() override { return time_; }
  std::string Title() override { return std::string(store::storeapi::MessageTitle(message_)); }
  store::storeapi::TreePtr Tree() override { return TreeAt(""); }
  store::storeapi::TreePtr TreeAt(std::string_view path) override {
    // The outcome is kept whether it succeeded or not, so a failed read is not tried again by this
    // commit; its trees then carry that error instead of being null.
    if (!object_) object_ = repo_->GetCommit(sha_);
    if (!*object_) return std::make_shared<UnreadTree>(object_->error());
    return (**object_)->TreeAt(path);
  }

  const std::string sha_;
  const store::storeapi::RepositoryPtr repo_;
  // Public because DecodeCommitObject fills these in after construction, while it checks the text
  // piece by piece.
  std::vector<std::string> parents_;
  std::string author_name_, author_email_, message_;
  store::storeapi::Timestamp time_;

 private:
  std::optional<base::Result<store::storeapi::CommitPtr>> object_;
};

// The facts are never freed, so a thread keeps the last ones it found: a
// listing asks once per commit.
ProjectFacts& FactsOf(const Project& project) {
  static std::mutex mu;  // guards `facts`
  static std::map<std::string, std::unique_ptr<ProjectFacts>, std::less<>>* facts =
      new std::map<std::string, std::unique_ptr<ProjectFacts>, std::less<>>();
  struct Last {
    std::string store_path, project_id;
    ProjectFacts* facts = nullptr;
  };
  thread_local Last last;
  const std::string_view store_path = project.Store() ? std::string_view(project.Store()->StorePath) : "";
  // Needs no lock: `last` belongs to this thread, and the facts it points to are neither freed nor
  // moved. It holds its own copies of the path and id, as the project may be gone by the next
  // call.
  if (last.facts != nullptr && last.store_path == store_path && last.project_id == project.ID()) return *last.facts;
  // The zero character keeps pairs apart that would otherwise join to the same key, such as "a"
  // with "bc" and "ab" with "c".
  const std::string key = std::string(store_path) + '\0' + project.ID();
  std::lock_guard lock(mu);
  std::unique_ptr<ProjectFacts>& found = (*facts)[key];
  if (!found) found = std::make_unique<ProjectFacts>(std::string(store_path), project.ID());
  last = {std::string(store_path), project.ID(), found.get()};
  return *found;
}

}  // namespace

CommitFacts& CommitMetaFacts(const Project& project) { return FactsOf(project).meta; }
CommitFacts& FirstCommitFacts(const Project& project) { return FactsOf(project).first_commits; }
CommitFacts& MetaCommitFactsOf(const Project& project) { return FactsOf(project).meta_commits; }
CommitFacts& CommitObjectFacts(const Project& project) { return FactsOf(project).objects; }
PerCommitFacts LastChangeFacts(const Project& project) {
  return PerCommitFacts(project.Store() ? project.Store()->StorePath : std::string(), project.ID(), "last-changes");
}

base::Error SaveCommitFacts(const Project& project) {
  // All four are saved before any error is looked at, so one failed write does not hold back the
  // others. The first error in this order is returned.
  ProjectFacts& facts = FactsOf(project);
  base::Error meta = facts.meta.Save();
  base::Error first = facts.first_commits.Save();
  base::Error meta_commits = facts.meta_commits.Save();
  base::Error objects = facts.objects.Save();
  return meta ? meta : first ? first : meta_commits ? meta_commits : objects;
}

// "<seconds> <offset minutes> <parent count>\n", the parents' ids one after
// another, then the author's name and e-mail and the message as fields.
std::string EncodeCommitObject(store::storeapi::Commit& commit) {
  const store::storeapi::Timestamp time = commit.Time();
  const std::vector<std::string> parents = commit.ParentSHAs();
  // Whole seconds only: a fraction of a second in the commit's time is dropped.
  std::string out = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time.When.time_since_epoch()).count());
  out.append(" ").append(std::to_string(time.OffsetMinutes)).append(" ").append(std::to_string(parents.size()));
  out.push_back('\n');
  // No separator is written, as the decoder cuts 40 characters per parent. A parent id of another
  // form makes the text undecodable, and the commit is then not served from it.
  for (const std::string& parent : parents) out.append(parent);
  AppendField(out, commit.AuthorName());
  AppendField(out, commit.AuthorEmail());
  AppendField(out, commit.Message());
  return out;
}

store::storeapi::CommitPtr DecodeCommitObject(std::string_view sha, std::string_view bytes,
                                              store::storeapi::RepositoryPtr repo) {
  std::string_view rest = bytes;
  const std::optional<int64_t> seconds = ExactNumberUpTo<int64_t>(rest, ' ');
  const std::optional<int> offset = seconds ? ExactNumberUpTo<int>(rest, ' ') : std::nullopt;
  const std::optional<size_t> parents = offset ? ExactNumberUpTo<size_t>(rest, '\n') : std::nullopt;
  // Bounds the count before reserve uses it. With 100 bytes left, at most 100 / 40 = 2 parents can
  // follow, so a count of 3 is refused here.
  if (!parents || *parents > rest.size() / kSHALength) return nullptr;
  auto commit = std::make_shared<KeptCommit>(std::string(sha), std::move(repo));
  commit->parents_.reserve(*parents);
  for (size_t i = 0; i < *parents; ++i) {
    const std::string_view parent = rest.substr(0, kSHALength);
    if (!IsSHA(parent)) return nullptr;
    commit->parents_.emplace_back(parent);
    rest.remove_prefix(kSHALength);
  }
  const std::optional<std::string_view> name = TakeField(rest);
  const std::optional<std::string_view> email = name ? TakeField(rest) : std::nullopt;
  const std::optional<std::string_view> message = email ? TakeField(rest) : std::nullopt;
  // Bytes left over after the message also refuse the text. A null result means "not kept", and no
  // half-filled commit gets out.
  if (!message || !rest.empty()) return nullptr;
  commit->author_name_ = *name;
  commit->author_email_ = *email;
  commit->message_ = *message;
  commit->time_ = {std::chrono::system_clock::time_point(std::chrono::seconds(*seconds)), *offset};
  return commit;
}

bool IsKeptCommit(const store::storeapi::Commit& commit) { return dynamic_cast<const KeptCommit*>(&commit) != nullptr; }

// Asks the cheapest source first: what the project already knows, then the fact kept for `head`,
// then a walk along first parents. The result is null, without an error, when the walk meets no
// first commit.
base::Result<store::storeapi::CommitPtr> FirstCommitOn(Project& project, std::string_view head) {
  using store::storeapi::CommitPtr;
  if (CommitPtr known = project.KnownFirstCommit(head)) return known;
  CommitFacts& facts = FirstCommitFacts(project);
  // A kept fact is used only when it still names a commit without parents.
  auto kept_first = [&](std::string_view sha) -> CommitPtr {
    std::optional<std::string_view> first = facts.Find(sha);
    if (!first) return nullptr;
    // A commit that cannot be read counts as a miss, so a stale fact leads to the walk rather than
    // to an error.
    base::Result<CommitPtr> commit = project.Repo()->GetCommit(*first);
    return commit && (*commit)->ParentSHAs().empty() ? *commit : nullptr;
  };
  CommitPtr first = kept_first(head);
  if (first) return first;
  // A line that grew since its first commit was kept ends at a commit
  // already met.
  RETURN_IF_ERROR(project.Walk(head, &kFirstParentWalk, [&](const CommitPtr& c) {
    if (c->ParentSHAs().empty()) {
      first = c;
      return false;
    }
    // Say the line is A, B, C with C as head, and A was kept for B. C has no fact, B gives A, and
    // the walk stops there without reaching A.
    first = kept_first(c->SHA());
    return first == nullptr;
  }));
  // Held in memory until the facts are saved; the next call with this head then finds it without a
  // walk.
  if (first) facts.Remember(head, first->SHA());
  return first;
}

CommitFacts::CommitFacts(std::string store_path, std::string project_id, std::string key)
    : store_path_(std::move(store_path)), project_id_(std::move(project_id)), key_(std::move(key)) {}

// Writes the header, then "<sha> <length>\n<value>\n" per entry, then "end <count> <checksum>\n".
// The length lets a value hold newlines: "a\nb" is written as 3, a newline, and its three bytes.
std::string CommitFacts::Encode(const Entries& entries) {
  std::string out(kHeader);
  size_t size = out.size() + 32;
  for (const auto& [sha, value] : entries) size += sha.size() + value.size() + 24;
  out.reserve(size);
  for (const auto& [sha, value] : entries) {
    out.append(sha).push_back(' ');
    out.append(std::to_string(value.size())).push_back('\n');
    out.append(value).push_back('\n');
  }
  char trailer[64];
  // Taken before the trailer is appended, so the checksum covers the header and the entries but
  // not itself. Decode must sum the same range.
  std::snprintf(trailer, sizeof(trailer), "%zu %08x\n", entries.size(), static_cast<unsigned>(Checksum(out)));
  out.append(kTrailer).append(trailer);
  return out;
}

// The entries are views into `blob`, which must outlive them. Any defect gives an empty list,
// never the entries read so far.
CommitFacts::Entries CommitFacts::Decode(std::string_view blob) {
  Entries entries;
  if (!blob.starts_with(kHeader)) return {};
  std::string_view rest = blob.substr(kHeader.size());
  while (!rest.starts_with(kTrailer)) {
    if (rest.size() < kSHALength + 1 || rest[kSHALength] != ' ') return {};
    const std::string_view sha = rest.substr(0, kSHALength);
    if (!IsSHA(sha)) return {};
    rest.remove_prefix(kSHALength + 1);
    const std::optional<size_t> length = NumberUpTo(rest, '\n');
    // Requiring the length to be below what is left makes rest[*length] valid. For "abcde\n" and
    // length 5, index 5 is the closing newline, and 6 bytes are then removed.
    if (!length || *length >= rest.size() || rest[*length] != '\n') return {};
    entries.emplace_back(sha, rest.substr(0, *length));
    rest.remove_prefix(*length + 1);
  }
  // Measured before the trailer is cut off, so it ends just where "end " begins, which is the
  // range Encode summed.
  const size_t body = blob.size() - rest.size();
  rest.remove_prefix(kTrailer.size());
  const std::optional<size_t> count = NumberUpTo(rest, ' ');
  const std::optional<size_t> checksum = NumberUpTo(rest, '\n', 16);
  if (!count || !checksum || !rest.empty() || *count != entries.size() ||
      *checksum != Checksum(blob.substr(0, body))) {
    return {};
  }
  return entries;
}

void CommitFacts::LoadLocked() {
  if (loaded_) return;
  // Set before the read, so a missing or unreadable blob is not asked for again on every call. The
  // caller must hold mu_.
  loaded_ = true;
  if (store_path_.empty()) return;
  // A missing or unreadable blob is an empty one, and so is one that names
  // a commit twice, which Save never writes.
  base::Result<std::string> bytes = foundation::cache::Read(store_path_, project_id_, kKind, key_);
  if (!bytes) return;
  // Moved into the member before decoding, because entries_ and index_ point into these bytes.
  // blob_ must not change afterwards.
  blob_ = std::move(*bytes);
  entries_ = Decode(blob_);
  index_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!index_.emplace(entries_[i].first, i).second) {
      entries_.clear();
      index_.clear();
      return;
    }
  }
}

std::optional<std::string_view> CommitFacts::Find(std::string_view sha) {
  std::lock_guard lock(mu_);
  LoadLocked();
  // A guess that the caller asks in the order of the entries, as a repeated listing does: after
  // entry 4 is found, entry 5 is tried first, and the index is searched only when that is another
  // commit.
  size_t at = next_;
  if (at >= entries_.size() || entries_[at].first != sha) {
    auto it = index_.find(sha);
    if (it == index_.end()) return std::nullopt;
    at = it->second;
  }
  next_ = at + 1;
  return entries_[at].second;
}

void CommitFacts::Remember(std::string_view sha, std::string_view value) {
  // Anything but a full id is dropped without a word, since Decode would refuse the whole blob
  // over one such entry.
  if (!IsSHA(sha)) return;
  std::lock_guard lock(mu_);
  LoadLocked();
  auto it = index_.find(sha);
  // An unchanged value leaves changed_ alone, so a run that learns nothing new writes nothing.
  if (it != index_.end() && entries_[it->second].second == value) return;
  // Id and value share one string that the views below point into, so added_ must keep its strings
  // in place. A replaced value's bytes stay as well, and a view Find gave out earlier remains
  // readable.
  const std::string& owned = added_.emplace_back(std::string(sha) + std::string(value));
  const std::string_view both = owned;
  if (it != index_.end()) {
    entries_[it->second].second = both.substr(kSHALength);
  } else {
    // The size before the append is the position the new entry is about to take, so this must come
    // before emplace_back.
    index_.emplace(both.substr(0, kSHALength), entries_.size());
    entries_.emplace_back(both.substr(0, kSHALength), both.substr(kSHALength));
  }
  changed_ = true;
}

base::Error CommitFacts::Save() {
  std::lock_guard lock(mu_);
  if (!changed_ || store_path_.empty()) return {};
  // Writes the full list, loaded and added entries together. On failure changed_ stays set, and
  // the next Save tries again.
  RETURN_IF_ERROR(foundation::cache::Write(store_path_, project_id_, kKind, key_, Encode(entries_)));
  changed_ = false;
  return {};
}

PerCommitFacts::PerCommitFacts(std::string store_path, std::string project_id, std::string kind)
    : store_path_(std::move(store_path)), project_id_(std::move(project_id)), kind_(std::move(kind)) {}

std::optional<std::string> PerCommitFacts::Find(std::string_view sha) {
  if (store_path_.empty() || !IsSHA(sha)) return std::nullopt;
  // The first call reads its blob directly; from the second on, the folder's keys are listed once,
  // and commits not among them are answered without a read.
  if (std::exchange(asked_, true) && !listed_) {
    // A folder that cannot be listed holds nothing for this caller.
    listed_.emplace();
    if (base::Result<std::vector<std::string>> keys = foundation::cache::Keys(store_path_, project_id_, kind_)) {
      for (std::string& key : *keys) listed_->insert(std::move(key));
    }
  }
  if (listed_ && !listed_->contains(sha)) return std::nullopt;
  // The first ask, a cold call's own commit, is mostly a miss.
  base::Result<std::optional<std::string>> bytes = foundation::cache::ReadIfPresent(store_path_, project_id_, kind_, sha);
  if (!bytes || !*bytes) return std::nullopt;
  const CommitFacts::Entries entries = CommitFacts::Decode(**bytes);
  // The blob names its commit as well, so one that lies under another commit's key is not used.
  if (entries.size() != 1 || entries[0].first != sha) return std::nullopt;
  return std::string(entries[0].second);
}

// Written at once, with no separate save. An empty store path or a malformed id is no error;
// nothing is kept.
base::Error PerCommitFacts::Keep(std::string_view sha, std::string_view value) {
  if (store_path_.empty() || !IsSHA(sha)) return {};
  RETURN_IF_ERROR(foundation::cache::Write(store_path_, project_id_, kind_, sha, CommitFacts::Encode({{sha, value}})));
  // Once the keys are listed, Find trusts that list, so without this line it would miss the commit
  // just kept.
  if (listed_) listed_->emplace(sha);
  return {};
}

}  // namespace zub
