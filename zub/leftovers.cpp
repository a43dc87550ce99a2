/*
 * Cleans up after commands that died part way. The removal functions pick entries by name, two of
 * them also by age, and gather errors in a list instead of stopping, so one entry that cannot be
 * removed does not keep the others. The rest handles a note under .git: PendingCheckout writes it
 * before a checkout and removes it when destroyed, and FinishPendingCheckout reads a surviving
 * one, compares it with the current branch and that branch's head, redoes what is missing and then
 * drops it. The note's text is all that passes from the dead command to the next.
 */
#include "zub/leftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/file.h"
#include "base/fs.h"
#include "base/uuid.h"
#include "store/storeapi/storeapi.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/commit.h"
#include "zub/meta.h"
#include "zub/project.h"

namespace zub {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTmpSuffix = ".tmp";
constexpr size_t kUUIDLength = 36;
constexpr std::string_view kGitTempPrefixes[] = {"tmp_object_", "tmp_obj_", "tmp_pack_", "tmp_idx_"};
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kCheckoutPending = ".git/varnel-checkout-pending";

// An entry that cannot be examined, for instance because its writer has just renamed it away,
// counts as young and is left alone. lstat judges a symbolic link by its own time, not its
// target's.
bool OlderThan(const fs::path& path, std::chrono::seconds grace) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - modified > grace;
}

bool IsGitLeftover(std::string_view name) {
  // The size test keeps a file named just ".lock" from matching; "index.lock" does match.
  if (name.ends_with(kLockSuffix) && name.size() > kLockSuffix.size()) return true;
  for (std::string_view prefix : kGitTempPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

bool IsWriteLeftover(std::string_view name) {
  // ".<name>.<uuid>.tmp"
  if (!name.starts_with('.') || !name.ends_with(kTmpSuffix)) return false;
  name.remove_suffix(kTmpSuffix.size());
  // Without the suffix the shortest match is a dot, one character of name, a dot and the 36
  // characters of the UUID, 39 in all. The check also keeps the subtractions below from wrapping
  // around.
  if (name.size() < kUUIDLength + 3) return false;
  const std::string_view uuid = name.substr(name.size() - kUUIDLength);
  return name[name.size() - kUUIDLength - 1] == '.' && base::IsUUID(uuid);
}

std::vector<base::Error> RemoveWriteLeftovers(const std::string& repo_dir) {
  std::vector<base::Error> failed;
  // Names only, each tested as it comes: every write of a project lists
  // its folder, which holds a folder per document.
  DIR* dir = opendir(repo_dir.c_str());
  // Only a failed opendir sets this here; the loop below is then skipped and the error is reported
  // at the end.
  int err = dir == nullptr ? errno : 0;
  std::vector<std::string> leftovers;
  while (dir != nullptr) {
    // readdir returns null both at the end and on failure, and leaves errno untouched at the end,
    // so it must be cleared before each call to tell the two apart.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    if (IsWriteLeftover(entry->d_name)) leftovers.emplace_back(entry->d_name);
  }
  if (dir != nullptr) closedir(dir);
  // Removal waits until the folder is closed, so the listing is not changed while it is being
  // read. Names found before a read error are still removed.
  for (const std::string& name : leftovers) {
    if (base::Error removed = base::RemoveAll(fs::path(repo_dir) / name)) failed.push_back(removed);
  }
  // A folder that does not exist has nothing to clean and is no error.
  if (err != 0 && err != ENOENT) {
    failed.push_back(
        base::Errorf("could not list {}: {}", repo_dir, std::error_code(err, std::generic_category()).message()));
  }
  return failed;
}

std::vector<base::Error> RemoveWriteLeftoversBeside(const fs::path& target, std::chrono::seconds grace) {
  std::vector<base::Error> failed;
  // A bare file name has an empty parent path, which cannot be listed, so the current folder is
  // named instead.
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = "." + target.filename().string() + ".";
  // ".<name>." then the UUID and ".tmp": another file's leftover has another name.
  const size_t size = prefix.size() + kUUIDLength + kTmpSuffix.size();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The exact length matters as well as the prefix: for a target "a" the length is 3 + 36 + 4 =
    // 43, so ".a.b.<uuid>.tmp", which also starts with ".a." but has 45 characters, is left for
    // its own target "a.b".
    if (name.size() != size || !name.starts_with(prefix) || !IsWriteLeftover(name)) continue;
    if (!OlderThan(it->path(), grace)) continue;
    if (base::Error removed = base::RemoveAll(it->path())) failed.push_back(removed);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    failed.push_back(base::Errorf("could not list {}: {}", dir.string(), ec.message()));
  }
  return failed;
}

std::vector<base::Error> RemoveStaleGitLocks(const std::string& repo_dir) {
  std::vector<base::Error> failed;
  const fs::path git = fs::path(repo_dir) / ".git";
  // A file that is already gone counts as removed; other failures are recorded and the sweep goes
  // on.
  const auto drop = [&](const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) failed.push_back(base::ErrnoError("unlink " + path.string(), errno));
  };
  drop(git / "index.lock");
  drop(git / "HEAD.lock");
  std::error_code ec;
  const fs::path refs = git / "refs";
  for (fs::recursive_directory_iterator it(refs, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from the iterator's own error code, so that an entry whose type cannot be read
    // does not end the walk. Such an entry is then judged by its name like a file.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      // Depth 0 is directly under refs, so only refs/remotes is skipped; a folder called "remotes"
      // deeper down, such as refs/heads/remotes, is still walked.
      if (it.depth() == 0 && it->path().filename() == "remotes") it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (name.ends_with(kLockSuffix)) drop(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    failed.push_back(base::Errorf("could not list {}: {}", refs.string(), ec.message()));
  }
  return failed;
}

std::vector<base::Error> RemoveGitLeftovers(const std::string& repo_dir, std::chrono::seconds grace) {
  std::vector<base::Error> failed;
  const fs::path git = fs::path(repo_dir) / ".git";
  std::error_code ec;
  // Loose objects, packs, references and the top-level files; nothing that a
  // worktree or a hook keeps of its own is looked at.
  for (fs::recursive_directory_iterator it(git, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      // Only the direct children of .git are filtered, so all folders below objects and refs are
      // entered. That includes refs/remotes, which RemoveStaleGitLocks passes over: here the age
      // test protects a lock that is still in use.
      if (it.depth() == 0 && name != "objects" && name != "refs") it.disable_recursion_pending();
      continue;
    }
    if (!IsGitLeftover(name) || !OlderThan(it->path(), grace)) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      failed.push_back(base::ErrnoError("unlink " + it->path().string(), errno));
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    failed.push_back(base::Errorf("could not list {}: {}", git.string(), ec.message()));
  }
  return failed;
}

// The note is plain text: branch, old commit and merged branch on a line each, then one line per
// path. Without a merge the third line is empty but still there, since FinishPendingCheckout finds
// the fields by position.
base::Error NoteCheckoutPending(const Project& project, std::string_view branch_id, std::string_view from_sha,
                                std::string_view merged_id, const std::vector<std::string>& paths) {
  const fs::path note = fs::path(project.RepoDir()) / kCheckoutPending;
  fs::path temp = note;
  temp += ".tmp";
  // Written whole before it is renamed in: a command killed while writing it
  // has not moved the reference yet.
  std::string text = std::string(branch_id) + "\n" + std::string(from_sha) + "\n" + std::string(merged_id) + "\n";
  for (const std::string& path : paths) text += path + "\n";
  RETURN_IF_ERROR(base::WriteFile(temp, text));
  // The rename replaces an earlier note in one step, so a reader meets either the old text or the
  // new one, not a mixture.
  if (::rename(temp.c_str(), note.c_str()) != 0) return base::ErrnoError("rename " + temp.string(), errno);
  return {};
}

void ClearCheckoutPending(const Project& project) {
  ::unlink((fs::path(project.RepoDir()) / kCheckoutPending).c_str());
}

bool CheckoutPendingNoted(const Project& project) {
  std::error_code ec;
  return fs::exists(fs::path(project.RepoDir()) / kCheckoutPending, ec);
}

base::Result<std::vector<std::string>> ChangedEntries(const store::storeapi::TreePtr& from,
                                                      const store::storeapi::TreePtr& to) {
  std::map<std::string, std::string, std::less<>> before;
  RETURN_IF_ERROR(from->EachEntry("", [&](const store::storeapi::TreeEntry& e) { before[e.Name] = e.SHA; }));
  // The set starts with the commit metadata entry, so it is in the result even when the trees are
  // equal. It also makes the result sorted and free of duplicates.
  std::set<std::string, std::less<>> changed = {std::string(kCommitMetaEntry)};
  RETURN_IF_ERROR(to->EachEntry("", [&](const store::storeapi::TreeEntry& e) {
    auto it = before.find(e.Name);
    if (it == before.end() || it->second != e.SHA) changed.insert(e.Name);
    // Entries found in both trees are taken out, so what remains in the map afterwards exists only
    // in the old tree. With from {a:1, b:2, c:3} and to {a:1, b:9, d:4}, the second pass adds b
    // and d, and the loop below adds the deleted c.
    if (it != before.end()) before.erase(it);
  }));
  for (const auto& [name, sha] : before) changed.insert(name);
  return std::vector<std::string>(changed.begin(), changed.end());
}

namespace {

// Marks the merged branch as the merge would have, when the branch's head is
// its merge commit and the mark is missing.
base::Error MarkMerged(Project& project, Branch& into, std::string_view merged_id) {
  ASSIGN_OR_RETURN(std::shared_ptr<Commit> head, project.GetCommit(into.HeadSHA()));
  base::Result<CommitMeta> meta = head->CommitMeta();
  // A head whose metadata cannot be read, that is no merge, or that merged some other branch means
  // this merge did not become the head, so there is nothing to mark.
  if (!meta || meta->Type != CommitTypeMerge || meta->SourceBranchID != merged_id) return {};
  ASSIGN_OR_RETURN(std::shared_ptr<Branch> merged,
                   project.GetBranchWithContext(base::Context::Background(), merged_id));
  if (merged->Status() == BranchMetaStatusMerged) return {};
  return base::Wrap(merged->MarkMerged(into, head->SHA()), "could not set the branch meta of a killed command's merge");
}

}  // namespace

base::Error FinishPendingCheckout(const base::Context& ctx, Project& project) {
  base::Result<std::string> text = base::ReadFile(fs::path(project.RepoDir()) / kCheckoutPending);
  if (!text) return {};
  std::vector<std::string> lines;
  for (size_t at = 0; at < text->size();) {
    // Without a further newline find gives npos, which is cut to the text's size so the last piece
    // still counts. "b1\nabc\n\n" gives "b1", "abc" and "": the closing newline adds no fourth
    // line that would pass for a path.
    const size_t end = std::min(text->find('\n', at), text->size());
    lines.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 3) lines.resize(3);
  const std::string& branch_id = lines[0];
  const std::string& from = lines[1];
  const std::string& merged_id = lines[2];
  std::vector<std::string> noted_paths(lines.begin() + 3, lines.end());
  base::Result<std::shared_ptr<Branch>> branch = project.GetBranchWithContext(ctx, branch_id);
  base::Result<std::string> current = project.CurrentBranchID();
  // Taken before "*" is emptied below: the whole-tree note must still go through CheckoutPaths,
  // with an empty list, and not be mistaken for a note without paths.
  const bool paths_noted = !noted_paths.empty();
  if (noted_paths == std::vector<std::string>{"*"}) noted_paths.clear();
  if (branch && current && (*current != branch_id || paths_noted)) {
    // A discard, and a switch that carries the rest of the working folder
    // over, noted the paths they write.
    RETURN_IF_ERROR(base::Wrap(paths_noted ? (*branch)->CheckoutPaths(ctx, noted_paths) : (*branch)->Checkout(ctx),
                               "could not finish the checkout of a killed command"));
  } else if (branch && current && !from.empty() && (*branch)->HeadSHA() != from) {
    // A draft holds the branch's working state: only its commit.json follows.
    std::vector<std::string> paths = {std::string(kCommitMetaEntry)};
    // Without a draft, the entries to write are worked out from the noted commit's tree and the
    // present head's. Equal commits never get here, because a head still at the noted commit means
    // the reference did not move.
    if (!(*branch)->HasDraft()) {
      ASSIGN_OR_RETURN(store::storeapi::CommitPtr moved_from, project.Repo()->GetCommit(from));
      ASSIGN_OR_RETURN(store::storeapi::CommitPtr head, project.Repo()->GetCommit((*branch)->HeadSHA()));
      ASSIGN_OR_RETURN(paths, ChangedEntries(moved_from->Tree(), head->Tree()));
    }
    RETURN_IF_ERROR(base::Wrap((*branch)->CheckoutPathsFrom(ctx, from, paths),
                               "could not finish the checkout of a killed command's commit"));
  }
  if (branch && !merged_id.empty()) RETURN_IF_ERROR(MarkMerged(project, **branch, merged_id));
  // Reached only when the steps above returned no error. An earlier return leaves the note in
  // place, so the next call can try again.
  ClearCheckoutPending(project);
  return {};
}

base::Result<PendingCheckout> PendingCheckout::Note(const Project& project, std::string_view branch_id,
                                                    std::string_view from_sha, std::string_view merged_id,
                                                    const std::vector<std::string>& paths) {
  RETURN_IF_ERROR(base::Wrap(NoteCheckoutPending(project, branch_id, from_sha, merged_id, paths),
                             "could not note the checkout to come"));
  // The object keeps only a pointer, so the project must outlive it. If writing the note failed,
  // no object is made and nothing is cleared.
  return PendingCheckout(&project);
}

PendingCheckout::~PendingCheckout() {
  // A moved-from object holds null, so handing the note on does not remove it early; only the last
  // holder does.
  if (project_ != nullptr) ClearCheckoutPending(*project_);
}

}  // namespace zub
