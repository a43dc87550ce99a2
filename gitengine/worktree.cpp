/*
 * Moves HEAD and brings the index and the files of a folder in line with a commit. Checkout and
 * PullContext settle HEAD first and end in Reset, which points what HEAD names at the commit,
 * rewrites the index from its tree and, in the modes that touch files, the folder from that index.
 * Both rewrites work from a trie comparison, and ResetWorktree reads back the index that
 * ResetIndex stored, so their order is fixed. Names to be written are checked first. Submodule
 * lookup and a line search over a commit's files stand beside this.
 */
#include "gitengine/worktree.h"

#include <fcntl.h>

#include <unordered_map>

#include <fmt/format.h>

#include "base/io.h"
#include "base/text.h"
#include "gitengine/config/config.h"
#include "gitengine/internal/index_entry.h"
#include "gitengine/internal/revision/parser.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/filemode/filemode.h"
#include "gitengine/plumbing/format/gitignore/dir.h"
#include "gitengine/plumbing/format/index/index.h"
#include "gitengine/plumbing/format/packfile/pool.h"
#include "gitengine/plumbing/object/blob.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/tag.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/plumbing/object/treenoder.h"
#include "gitengine/plumbing/storer/reference.h"
#include "gitengine/remote.h"
#include "gitengine/repository.h"
#include "gitengine/storage/memory/reference_storage.h"
#include "gitengine/submodule.h"
#include "gitengine/utils/merkletrie/difftree.h"
#include "gitengine/utils/merkletrie/index/node.h"

namespace gitengine {

namespace {

namespace object = plumbing::object;
namespace filemode = plumbing::filemode;
namespace index = plumbing::format::index;
namespace merkletrie = utils::merkletrie;
using plumbing::Hash;
using plumbing::ReferenceName;

constexpr std::string_view kGitmodulesFile = ".gitmodules";

// The entries of an index by name while a reset rewrites them.
class IndexBuilder {
 public:
  // Entries that share a name collapse to the last one in `idx`, so what Write puts back holds one
  // entry per path.
  explicit IndexBuilder(const index::Index& idx) {
    entries_.reserve(idx.Entries.size());
    for (const auto& e : idx.Entries) entries_[e->Name] = e;
  }
  void Remove(const std::string& name) { entries_.erase(name); }
  void Add(std::shared_ptr<index::Entry> e) {
    std::string name = e->Name;
    entries_[std::move(name)] = std::move(e);
  }
  // A file or link of a tree with a path below it (two entries of one name
  // in a crafted tree) would have the checkout write through that entry.
  base::Error CheckNoFileAbove() const {
    for (const auto& [name, e] : entries_) {
      // Tries each proper prefix that ends before a slash: for a/b/c it looks up a and then a/b.
      // The full name is not looked up, so an entry does not clash with itself.
      for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        if (auto it = entries_.find(name.substr(0, slash)); it != entries_.end()) {
          return base::Wrapf(ErrUnsafePath, "{} lies below the file {}", base::Quote(name), base::Quote(it->first));
        }
      }
    }
    return {};
  }
  // The writer sorts the entries by name, so their order here is free.
  void Write(index::Index& idx) const {
    idx.Entries.clear();
    idx.Entries.reserve(entries_.size());
    for (const auto& [name, e] : entries_) idx.Entries.push_back(e);
  }

 private:
  std::unordered_map<std::string, std::shared_ptr<index::Entry>> entries_;
};

// Both sides count as different unless both carry a real hash: folders
// (zero hashes) are always entered.
bool DiffTreeIsEquals(const merkletrie::noder::Hasher& a, const merkletrie::noder::Hasher& b) {
  auto ha = a.Hash(), hb = b.Hash();
  // A hash of no bytes at all also counts as empty, since the loop then finds nothing that differs
  // from zero.
  auto is_empty = [](std::span<const std::byte> h) {
    for (std::byte x : h) {
      if (x != std::byte{0}) return false;
    }
    return true;
  };
  if (is_empty(ha) || is_empty(hb)) return false;
  // The sizes are compared first because std::equal takes the length from `ha` alone and would
  // read past the end of a shorter `hb`.
  return ha.size() == hb.size() && std::equal(ha.begin(), ha.end(), hb.begin());
}

// Folds ASCII letters only, so .GIT and .Git match while .gitignore fails on its length. On a file
// system that ignores case these spellings all open the same folder.
bool EqualFoldGit(std::string_view name) {
  if (name.size() != 4 || name[0] != '.') return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(name[1]) == 'g' && lower(name[2]) == 'i' && lower(name[3]) == 't';
}

// A tree from a remote names the paths that a checkout writes: each element
// must be a plain name that stays in its folder and is not the git folder.
base::Error CheckSafeName(std::string_view name, std::string_view path) {
  const bool bad = name.empty() || name == "." || name == ".." || EqualFoldGit(name) ||
                   name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos;
  if (bad) return base::Wrapf(ErrUnsafePath, "{}", base::Quote(path));
  return {};
}

// Checks the nodes' own names and not the joined text: a single node named a/b would look like two
// harmless elements once joined. The joined path serves the error message only.
base::Error CheckSafePath(const merkletrie::noder::Path& p) {
  const std::string path = p.String();
  for (const auto& n : p.Elements()) RETURN_IF_ERROR(CheckSafeName(n->Name(), path));
  return {};
}

// Gives a/b for a/b/c.txt and "." for a name without a slash, which DoCleanDirectories takes as
// the worktree's own folder and leaves alone.
std::string ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

// Makes sure no folder on the way to `path` is a symbolic link, so that a
// write never lands outside the folder that the path names. Folders found
// real are remembered in `real_dirs` for the rest of one reset.
base::Error CheckNoLinkOnTheWay(const utils::fs::Filesystem& fs, std::string_view path,
                                std::unordered_set<std::string>& real_dirs) {
  // For a/b/c this looks at a and then a/b. The last element is not looked at, so the caller has
  // to deal with a link at the path itself.
  size_t pos = 0;
  for (;;) {
    const size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) return {};
    std::string dir(path.substr(0, slash));
    pos = slash + 1;
    if (real_dirs.contains(dir)) continue;
    auto fi = fs.Lstat(dir);
    if (!fi) {
      // Nothing can exist below a missing folder, so the remaining elements need no look.
      if (utils::fs::IsNotExist(fi.error())) return {};  // made as a real folder on the write
      return fi.error();
    }
    if (fi->IsSymlink()) {
      return base::Wrapf(ErrUnsafePath, "{} lies behind the symbolic link {}", base::Quote(path), base::Quote(dir));
    }
    // Only real folders are remembered. An entry here stays valid until something else is written
    // at that path, which is why ResetWorktree erases the names it writes.
    if (fi->IsDir()) real_dirs.insert(std::move(dir));
  }
}

std::vector<std::string> NamesOf(const merkletrie::noder::Path& p) {
  std::vector<std::string> out;
  out.reserve(p.Elements().size());
  for (const auto& n : p.Elements()) out.emplace_back(n->Name());
  return out;
}

// Worktree state that one reset carries from file to file.
struct CheckoutState {
  IndexBuilder* builder;
  std::unordered_set<std::string> real_dirs;
};

}  // namespace

std::string GrepResult::String() const { return fmt::format("{}:{}:{}:{}", TreeName, FileName, LineNumber, Content); }

base::Error RmFileAndDirIfEmpty(const utils::fs::Filesystem& fs, std::string_view path) {
  RETURN_IF_ERROR(fs.RemoveAll(path));
  return DoCleanDirectories(fs, ParentOf(path));
}

base::Error DoCleanDirectories(const utils::fs::Filesystem& fs, std::string_view dir) {
  // The worktree's own folder stays, empty or not.
  if (dir.empty() || dir == ".") return {};
  ASSIGN_OR_RETURN(auto entries, fs.ReadDir(dir));
  if (entries.empty()) return fs.Remove(dir);
  return {};
}

// ---- Submodules ----

bool Worktree::IsSymlink(std::string_view path) const {
  auto fi = filesystem_.Lstat(path);
  // A failed Lstat counts as no link. ReadGitmodulesFile then goes on to open the file, and a
  // missing file or another failure is sorted out there.
  return fi && fi->IsSymlink();
}

// Gives a null pointer, not an error, when the file does not exist; Submodules turns that into an
// empty list. The link check has to come before the open, so that the settings are not read from
// wherever a link leads.
base::Result<std::unique_ptr<config::Modules>> Worktree::ReadGitmodulesFile() {
  if (IsSymlink(kGitmodulesFile)) return std::unexpected(ErrGitmodulesSymlink);
  auto f = filesystem_.Open(kGitmodulesFile);
  if (!f) {
    if (utils::fs::IsNotExist(f.error())) return std::unique_ptr<config::Modules>();
    return std::unexpected(f.error());
  }
  auto text = base::ReadAll(*f);
  // The file is closed after a failed read as well, and the read error is handed along, so that
  // `text` is dereferenced only once reading has succeeded.
  RETURN_IF_ERROR(base::CheckClose(*f, text ? base::Error() : text.error()));
  auto m = std::make_unique<config::Modules>(config::NewModules());
  RETURN_IF_ERROR(m->Unmarshal(*text));
  return m;
}

// Matches the modules file with the repository's config by submodule name. Where the config knows
// the name, its settings win except for the path, which is taken from the modules file. The last
// constructor argument records whether the config had the entry.
base::Result<Submodules> Worktree::Submodules() {
  gitengine::Submodules out;
  ASSIGN_OR_RETURN(auto modules, ReadGitmodulesFile());
  if (!modules) return out;
  ASSIGN_OR_RETURN(config::Config cfg, r_->Config());
  for (const auto& [name, m] : modules->Submodules) {
    auto it = cfg.Submodules.find(name);
    if (it != cfg.Submodules.end()) {
      config::Submodule c = it->second;
      c.Path = m.Path;
      out.push_back(std::make_shared<gitengine::Submodule>(this, std::move(c), true));
    } else {
      out.push_back(std::make_shared<gitengine::Submodule>(this, m, false));
    }
  }
  return out;
}

base::Result<std::shared_ptr<Submodule>> Worktree::Submodule(std::string_view name) {
  ASSIGN_OR_RETURN(auto subs, Submodules());
  for (const auto& s : subs) {
    if (s->Config().Name == name) return s;
  }
  return std::unexpected(ErrSubmoduleNotFound);
}

base::Error Worktree::UpdateSubmodules(SubmoduleUpdateOptions o) {
  ASSIGN_OR_RETURN(auto subs, Submodules());
  // `o` is a copy, so forcing Init does not change the caller's options. The first submodule that
  // fails ends the loop, and those before it stay updated.
  o.Init = true;
  for (const auto& s : subs) RETURN_IF_ERROR(s->UpdateContext(base::Context::Background(), o));
  return {};
}

// ---- Comparisons ----

base::Result<merkletrie::filesystem::SubmoduleMap> Worktree::GetSubmodulesStatus() {
  ASSIGN_OR_RETURN(auto subs, Submodules());
  ASSIGN_OR_RETURN(auto statuses, subs.Status());
  merkletrie::filesystem::SubmoduleMap out;
  // A submodule without a current commit is given the recorded one, so the comparison with the
  // index has a hash to use for its folder.
  for (const SubmoduleStatus& s : statuses) out[s.Path] = s.Current.IsZero() ? s.Expected : s.Current;
  return out;
}

base::Result<merkletrie::Changes> Worktree::DiffTreeWithStaging(std::shared_ptr<object::Tree> t, bool reverse) {
  merkletrie::noder::NoderPtr from;
  // With a null tree `from` stays null and stands for an empty tree, so every index entry then
  // shows up as a difference.
  if (t) from = object::NewTreeRootNode(std::move(t));
  ASSIGN_OR_RETURN(index::Index idx, r_->Storer()->Index());
  merkletrie::noder::NoderPtr to = merkletrie::index::NewRootNode(idx);
  // Unswapped, an Insert is a path that only the index has. Swapped, as ResetIndex asks for it, an
  // Insert is a path that only the tree has and a Delete one that only the index has.
  if (reverse) std::swap(from, to);
  return merkletrie::DiffTree(from, to, DiffTreeIsEquals);
}

base::Result<merkletrie::Changes> Worktree::DiffCommitWithStaging(const Hash& commit, bool reverse) {
  std::shared_ptr<object::Tree> t;
  if (!commit.IsZero()) {
    ASSIGN_OR_RETURN(auto c, object::GetCommit(r_->Storer().get(), commit));
    ASSIGN_OR_RETURN(t, c->Tree());
  }
  return DiffTreeWithStaging(std::move(t), reverse);
}

base::Result<merkletrie::Changes> Worktree::DiffStagingWithWorktree(bool reverse) {
  return DiffStagingWithWorktreeFiltered(reverse, true);
}

base::Result<merkletrie::Changes> Worktree::DiffStagingWithWorktreeFiltered(bool reverse, bool filter) {
  ASSIGN_OR_RETURN(index::Index idx, r_->Storer()->Index());
  merkletrie::noder::NoderPtr from = merkletrie::index::NewRootNode(idx);
  ASSIGN_OR_RETURN(auto submodules, GetSubmodulesStatus());
  merkletrie::noder::NoderPtr to = merkletrie::filesystem::NewRootNode(filesystem_, std::move(submodules));
  if (reverse) std::swap(from, to);
  ASSIGN_OR_RETURN(merkletrie::Changes changes, merkletrie::DiffTree(from, to, DiffTreeIsEquals));
  if (!filter) return changes;
  // The index is the `from` side exactly when the sides were not swapped, hence the negation.
  return ExcludeIgnoredChanges(std::move(changes), !reverse);
}

merkletrie::Changes Worktree::ExcludeIgnoredChanges(merkletrie::Changes changes, bool index_is_from) {
  namespace gitignore = plumbing::format::gitignore;
  gitignore::ReadResult read = gitignore::ReadPatterns(filesystem_, {});
  // Unreadable ignore files switch filtering off altogether, the Excludes included: the caller
  // then sees too many changes and not too few.
  if (read.Err) return changes;
  std::vector<gitignore::PatternPtr> patterns = std::move(read.Patterns);
  patterns.insert(patterns.end(), Excludes.begin(), Excludes.end());
  if (patterns.empty()) return changes;
  const gitignore::Matcher m = gitignore::NewMatcher(std::move(patterns));
  merkletrie::Changes kept;
  for (merkletrie::Change& ch : changes) {
    // Only paths the index does not track are filtered: a tracked file
    // that matches a pattern is still compared and reset.
    const bool untracked = index_is_from ? ch.From.Empty() : ch.To.Empty();
    if (untracked) {
      const merkletrie::noder::Path& p = ch.To.Empty() ? ch.From : ch.To;
      const std::vector<std::string> elements = NamesOf(p);
      // The side is picked by Empty first because Path::IsDir asks the last element, and an empty
      // path has none.
      const bool is_dir = !ch.To.Empty() ? ch.To.IsDir() : ch.From.IsDir();
      if (!elements.empty() && m.Match(elements, is_dir)) continue;
    }
    kept.Add(std::move(ch));
  }
  return kept;
}

// ---- HEAD ----

base::Error Worktree::SetHEADCommit(const Hash& commit) {
  auto& s = *r_->Storer();
  ASSIGN_OR_RETURN(auto head, s.Reference(plumbing::HEAD));
  if (head->Type() == plumbing::ReferenceType::Hash) {
    return s.SetReference(plumbing::NewHashReference(plumbing::HEAD, commit));
  }
  ASSIGN_OR_RETURN(auto branch, s.Reference(head->Target()));
  if (!branch->Name().IsBranch()) {
    return base::Errorf("invalid HEAD target should be a branch, found {}", plumbing::String(branch->Type()));
  }
  return s.SetReference(plumbing::NewHashReference(branch->Name(), commit));
}

base::Error Worktree::UpdateHEAD(const Hash& commit) {
  auto& s = *r_->Storer();
  ASSIGN_OR_RETURN(auto head, s.Reference(plumbing::HEAD));
  ReferenceName name = plumbing::HEAD;
  // The target's name is used without looking it up, so a branch with no commit yet is created by
  // the write below.
  if (head->Type() != plumbing::ReferenceType::Hash) name = head->Target();
  return s.SetReference(plumbing::NewHashReference(name, commit));
}

// Attaches HEAD only to a branch. For another reference, such as a tag, HEAD is detached at
// `commit`, so later commits cannot move that reference.
base::Error Worktree::SetHEADToBranch(const ReferenceName& branch, const Hash& commit) {
  auto& s = *r_->Storer();
  ASSIGN_OR_RETURN(auto ref, s.Reference(branch));
  if (ref->Name().IsBranch()) return s.SetReference(plumbing::NewSymbolicReference(plumbing::HEAD, ref->Name()));
  return s.SetReference(plumbing::NewHashReference(plumbing::HEAD, commit));
}

base::Error Worktree::SetHEADToCommit(const Hash& commit) {
  return r_->Storer()->SetReference(plumbing::NewHashReference(plumbing::HEAD, commit));
}

base::Error Worktree::CreateBranch(CheckoutOptions& o) {
  auto& s = *r_->Storer();
  auto stored = s.Reference(o.Branch);
  if (stored) return base::Errorf("a branch named {} already exists", base::Quote(o.Branch.String()));
  // Only "not found" means that the name is free. Another storage error is passed on, so that a
  // branch which could not be read is not overwritten.
  if (!base::Is(stored.error(), plumbing::ErrReferenceNotFound)) return stored.error();
  if (o.Hash.IsZero()) {
    ASSIGN_OR_RETURN(auto head, r_->Head());
    // The chosen commit is written back into the caller's options. GetCommitFromCheckoutOptions
    // then returns it at once, and Checkout has to test Create as well as the hash.
    o.Hash = head->Hash();
  }
  return s.SetReference(plumbing::NewHashReference(o.Branch, o.Hash));
}

// An explicit hash wins over the branch name. A tag may name a commit directly or through a tag
// object; the latter is followed one step only, so a tag of a tag is refused.
base::Result<Hash> Worktree::GetCommitFromCheckoutOptions(const CheckoutOptions& o) {
  if (!o.Hash.IsZero()) return o.Hash;
  ASSIGN_OR_RETURN(auto ref, r_->Reference(o.Branch, true));
  if (!o.Branch.IsTag()) return ref->Hash();
  ASSIGN_OR_RETURN(auto obj, r_->Object(plumbing::ObjectType::Any, ref->Hash()));
  if (auto* tag = dynamic_cast<object::Tag*>(obj.get())) {
    if (tag->TargetType != plumbing::ObjectType::Commit) {
      return std::unexpected(
          base::Errorf("unsupported tag object target {}", base::Quote(plumbing::String(tag->TargetType))));
    }
    return tag->Target;
  }
  if (obj->Type() == plumbing::ObjectType::Commit) return obj->ID();
  return std::unexpected(base::Errorf("unsupported tag target {}", base::Quote(plumbing::String(obj->Type()))));
}

base::Result<std::shared_ptr<object::Tree>> Worktree::GetTreeFromCommitHash(const Hash& commit) {
  ASSIGN_OR_RETURN(auto c, object::GetCommit(r_->Storer().get(), commit));
  return c->Tree();
}

// ---- Reset ----

base::Result<bool> Worktree::ContainsUnstagedChanges() {
  ASSIGN_OR_RETURN(auto changes, DiffStagingWithWorktree(false));
  for (const merkletrie::Change& ch : changes) {
    ASSIGN_OR_RETURN(merkletrie::Action a, ch.Action());
    // Compared from index to folder, an Insert is an untracked file, which does not count as
    // unstaged. A tracked file that was changed or deleted does.
    if (a != merkletrie::Action::Insert) return true;
  }
  return false;
}

base::Error Worktree::Reset(ResetOptions& o) {
  RETURN_IF_ERROR(o.Validate(*r_));
  if (o.Mode == ResetMode::Merge) {
    // Asked before anything is moved, so a refused merge reset leaves HEAD, index and files as
    // they were.
    ASSIGN_OR_RETURN(bool unstaged, ContainsUnstagedChanges());
    if (unstaged) return ErrWorktreeUnstagedChanges;
  }
  RETURN_IF_ERROR(SetHEADCommit(o.Commit));
  if (o.Mode == ResetMode::Soft) return {};
  ASSIGN_OR_RETURN(auto t, GetTreeFromCommitHash(o.Commit));
  const bool files = o.Mode == ResetMode::Hard || o.Mode == ResetMode::Merge;
  // What the index tracked before: those files go when the commit lacks
  // them, while files the index never tracked stay, as git keeps them.
  std::unordered_set<std::string> tracked_before;
  if (files) {
    // Has to be read before ResetIndex stores the new index. If the old index held old.txt and the
    // commit does not, the file is on disk only by the time ResetWorktree runs, and just this set
    // tells it from an untracked notes.txt.
    ASSIGN_OR_RETURN(index::Index before, r_->Storer()->Index());
    for (const auto& e : before.Entries) tracked_before.insert(e->Name);
  }
  RETURN_IF_ERROR(ResetIndex(t));
  if (files) RETURN_IF_ERROR(ResetWorktree(t, tracked_before));
  return {};
}

// Changes only the entries that differ from the tree; the others keep all their recorded fields.
// The new index is stored in one go at the end, so an unsafe name or a failed lookup leaves the
// stored one untouched.
base::Error Worktree::ResetIndex(const std::shared_ptr<object::Tree>& t) {
  ASSIGN_OR_RETURN(index::Index idx, r_->Storer()->Index());
  IndexBuilder b(idx);
  ASSIGN_OR_RETURN(auto changes, DiffTreeWithStaging(t, true));
  for (const merkletrie::Change& ch : changes) {
    ASSIGN_OR_RETURN(merkletrie::Action a, ch.Action());
    std::string name;
    std::optional<object::TreeEntry> entry;
    // The comparison runs from index to tree, so a Delete is an entry that the tree lacks. `entry`
    // then stays unset, and the name is removed without a replacement.
    if (a == merkletrie::Action::Delete) {
      name = ch.From.String();
    } else {
      // Checked for names that come in from the tree only; a deletion merely drops an entry and
      // writes no path.
      RETURN_IF_ERROR(CheckSafePath(ch.To));
      name = ch.To.String();
      if (auto* tn = dynamic_cast<const object::TreeNoder*>(ch.To.Last().get())) {
        entry = tn->Entry();
      } else {
        ASSIGN_OR_RETURN(entry, t->FindEntry(name));
      }
    }
    b.Remove(name);
    if (entry) {
      auto e = std::make_shared<index::Entry>();
      e->Name = name;
      // Only name, hash and mode are known from the tree. For files that ResetWorktree writes,
      // AddIndexFromFile later puts an entry filled from the file in its place.
      e->Hash = entry->Hash;
      e->Mode = entry->Mode;
      b.Add(std::move(e));
    }
  }
  RETURN_IF_ERROR(b.CheckNoFileAbove());
  b.Write(idx);
  return r_->Storer()->SetIndex(idx);
}

namespace {

// Writes a tree file at `name`: a symbolic link holds the blob's text as its
// target; a file is never opened through a link.
base::Error CheckoutFile(const utils::fs::Filesystem& fs, const std::string& name, filemode::FileMode mode,
                         const object::Blob& blob) {
  ASSIGN_OR_RETURN(filemode::OSFileMode os_mode, mode.ToOSFileMode());
  if (os_mode.bits & filemode::OSFileMode::Symlink) {
    ASSIGN_OR_RETURN(auto r, blob.Reader());
    auto target = base::ReadAll(*r);
    RETURN_IF_ERROR(base::CheckClose(*r, target ? base::Error() : target.error()));
    return fs.Symlink(*target, name);
  }
  ASSIGN_OR_RETURN(auto r, blob.Reader());
  // O_NOFOLLOW covers the last element of the path only. Links among the folders above it are
  // caught by CheckNoLinkOnTheWay, which has to run before this.
  auto f = fs.OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, os_mode.bits & filemode::OSFileMode::Perm);
  if (!f) {
    (void)r->Close();
    return f.error();
  }
  auto buf = plumbing::format::packfile::GetCopyBuffer();
  base::Error err;
  for (;;) {
    auto n = r->Read(*buf);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
      break;
    }
    // A read of zero bytes is not the end of the blob; only ErrEOF or an error ends the loop.
    if (*n == 0) continue;
    if (base::Error werr = base::WriteAll(*f, std::span<const std::byte>(buf->data(), *n))) {
      err = werr;
      break;
    }
  }
  // Both ends are closed before any error is returned. A read or write error comes first, then
  // that of closing the file, which can be where a failed write first shows, and last the
  // reader's.
  base::Error close_file = f->Close();
  base::Error close_reader = r->Close();
  if (err) return err;
  if (close_file) return close_file;
  return close_reader;
}

// Needs the file to be in place already, since the entry is filled from it. On failure the old
// entry is gone from the builder, which does no harm as ResetWorktree then returns without writing
// the index.
base::Error AddIndexFromFile(const utils::fs::Filesystem& fs, const std::string& name, const Hash& h, IndexBuilder& b) {
  b.Remove(name);
  auto e = std::make_shared<index::Entry>();
  e->Name = name;
  RETURN_IF_ERROR(internal::FillIndexEntryFromFile(fs, name, h, *e));
  b.Add(std::move(e));
  return {};
}

void AddIndexFromTreeEntry(const std::string& name, const Hash& h, IndexBuilder& b) {
  b.Remove(name);
  auto e = std::make_shared<index::Entry>();
  e->Name = name;
  e->Hash = h;
  e->Mode = filemode::Submodule;
  b.Add(std::move(e));
}

}  // namespace

// Compares from folder to index: a Delete is a path on disk only, an Insert one missing on disk,
// and a Modify one that differs. ResetIndex must have stored the commit's entries before, because
// they are the target here.
base::Error Worktree::ResetWorktree(const std::shared_ptr<object::Tree>& t,
                                    const std::unordered_set<std::string>& tracked_before) {
  // Unfiltered: whether an on-disk-only path goes is decided by what the
  // index tracked before, not by the ignore rules.
  ASSIGN_OR_RETURN(auto changes, DiffStagingWithWorktreeFiltered(true, false));
  ASSIGN_OR_RETURN(index::Index idx, r_->Storer()->Index());
  IndexBuilder b(idx);
  CheckoutState st{&b, {}};
  for (const merkletrie::Change& ch : changes) {
    ASSIGN_OR_RETURN(merkletrie::Action a, ch.Action());
    if (a == merkletrie::Action::Delete) {
      const std::string name = ch.From.String();
      if (!tracked_before.contains(name)) continue;
      // Deletion needs the link check too: with a link at a, removing a/b would delete a file in
      // the folder that the link leads to.
      RETURN_IF_ERROR(CheckNoLinkOnTheWay(filesystem_, name, st.real_dirs));
      RETURN_IF_ERROR(RmFileAndDirIfEmpty(filesystem_, name));
      continue;
    }
    RETURN_IF_ERROR(CheckSafePath(ch.To));
    const std::string name = ch.To.String();
    object::TreeEntry entry;
    // An index node carries mode and hash itself, which saves the lookup in the tree. The tree is
    // asked only when the node is of another kind or has no entry.
    if (auto* in = dynamic_cast<const merkletrie::index::Node*>(ch.To.Last().get()); in && in->Entry()) {
      entry = object::TreeEntry{std::string(in->Name()), in->Entry()->Mode, in->Entry()->Hash};
    } else {
      ASSIGN_OR_RETURN(entry, t->FindEntry(name));
    }
    RETURN_IF_ERROR(CheckNoLinkOnTheWay(filesystem_, name, st.real_dirs));
    // The hash of a submodule names a commit of another repository, so there is no blob to write.
    // A missing one gets just its folder, and an existing one keeps its files; its entry is
    // rewritten only if it is initialised.
    if (entry.Mode == filemode::Submodule) {
      if (a == merkletrie::Action::Insert) {
        RETURN_IF_ERROR(filesystem_.MkdirAll(name, 0777));
        AddIndexFromTreeEntry(name, entry.Hash, b);
      } else {
        ASSIGN_OR_RETURN(auto sub, Submodule(name));
        if (sub->Initialized()) AddIndexFromTreeEntry(name, entry.Hash, b);
      }
      continue;
    }
    if (a == merkletrie::Action::Modify) {
      b.Remove(name);
      // The old file has to go first: a symbolic link needs a free name, and opening with
      // O_NOFOLLOW fails where a link still stands.
      RETURN_IF_ERROR(filesystem_.Remove(name));
    }
    ASSIGN_OR_RETURN(auto blob, object::GetBlob(r_->Storer().get(), entry.Hash));
    RETURN_IF_ERROR(CheckoutFile(filesystem_, name, entry.Mode, *blob));
    // The path may have been remembered as a real folder and now be a link. Forgetting it makes a
    // later path below it be looked at again.
    st.real_dirs.erase(name);
    RETURN_IF_ERROR(AddIndexFromFile(filesystem_, name, entry.Hash, b));
  }
  // Stored once, after all files are written. An error on the way leaves the index as ResetIndex
  // stored it, though some files may already be changed.
  b.Write(idx);
  return r_->Storer()->SetIndex(idx);
}

// ---- Checkout, pull, grep ----

base::Error Worktree::Checkout(CheckoutOptions& o) {
  RETURN_IF_ERROR(o.Validate());
  if (o.Create) RETURN_IF_ERROR(CreateBranch(o));
  ASSIGN_OR_RETURN(Hash c, GetCommitFromCheckoutOptions(o));
  ResetMode mode = ResetMode::Merge;
  // Force wins when Keep is set as well. With neither, the merge mode makes Reset refuse if
  // tracked files have unstaged changes.
  if (o.Force) {
    mode = ResetMode::Hard;
  } else if (o.Keep) {
    mode = ResetMode::Soft;
  }
  // CreateBranch fills in the hash, so the hash alone would detach HEAD from the branch just made.
  // HEAD must be settled before Reset, which writes the commit to whatever HEAD names at that
  // point.
  if (!o.Hash.IsZero() && !o.Create) {
    RETURN_IF_ERROR(SetHEADToCommit(o.Hash));
  } else {
    RETURN_IF_ERROR(SetHEADToBranch(o.Branch, c));
  }
  ResetOptions ro{.Commit = c, .Mode = mode};
  return Reset(ro);
}

base::Error Worktree::Pull(PullOptions& o) { return PullContext(base::Context::Background(), o); }

base::Error Worktree::PullContext(const base::Context& ctx, PullOptions& o) {
  RETURN_IF_ERROR(o.Validate());
  ASSIGN_OR_RETURN(auto remote, r_->Remote(o.RemoteName));
  FetchOptions fo{
      .RemoteName = o.RemoteName, .Depth = o.Depth, .Auth = o.Auth, .Progress = o.Progress, .Force = o.Force};
  FetchResult fetched = remote->fetch(ctx, fo);
  bool updated = true;
  if (fetched.Err) {
    // Nothing new from the remote does not end the pull: HEAD may still be behind what was fetched
    // earlier, so the two commits are compared below.
    if (!base::Is(fetched.Err, ErrAlreadyUpToDate)) return fetched.Err;
    updated = false;
  }
  ASSIGN_OR_RETURN(auto ref, plumbing::storer::ResolveReference(*fetched.Refs, o.ReferenceName));
  auto head = r_->Head();
  if (head) {
    if (!updated && (*head)->Hash() == ref->Hash()) return ErrAlreadyUpToDate;
    ASSIGN_OR_RETURN(bool ff, IsFastForward(r_->Storer().get(), (*head)->Hash(), ref->Hash()));
    if (!ff) return ErrNonFastForwardUpdate;
  } else if (!base::Is(head.error(), plumbing::ErrReferenceNotFound)) {
    return head.error();
  }
  // Creates the branch if it has no commit yet. Reset could not do so itself, as SetHEADCommit
  // looks the branch up and fails when it is missing.
  RETURN_IF_ERROR(UpdateHEAD(ref->Hash()));
  ResetOptions ro{.Commit = ref->Hash(), .Mode = ResetMode::Merge};
  RETURN_IF_ERROR(Reset(ro));
  if (o.RecurseSubmodules != 0) {
    RETURN_IF_ERROR(UpdateSubmodules({.RecurseSubmodules = o.RecurseSubmodules, .Auth = o.Auth}));
  }
  return {};
}

GrepResults Worktree::Grep(GrepOptions& o) {
  GrepResults out;
  // The lambda lets each step return its error early while the matches found so far stay in `out`.
  auto run = [&]() -> base::Error {
    RETURN_IF_ERROR(o.Validate(*r_));
    Hash commit = o.CommitHash;
    std::string tree_name;
    if (!o.ReferenceName.empty()) {
      ASSIGN_OR_RETURN(auto ref, r_->Reference(o.ReferenceName, true));
      commit = ref->Hash();
      tree_name = o.ReferenceName.String();
    } else {
      tree_name = commit.String();
    }
    ASSIGN_OR_RETURN(auto t, GetTreeFromCommitHash(commit));
    return t->Files().ForEach([&](const object::File& f) -> base::Error {
      // Without path specs every file is searched; otherwise one matching spec is enough, and a
      // null one matches nothing.
      if (!o.PathSpecs.empty()) {
        bool wanted = false;
        for (const auto& spec : o.PathSpecs)
          wanted = wanted || (spec && internal::revision::MatchRegexp(*spec, f.Name));
        if (!wanted) return {};
      }
      ASSIGN_OR_RETURN(std::string content, f.Contents());
      std::string_view rest = content;
      int line_no = 0;
      for (;;) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        line_no++;
        for (const auto& p : o.Patterns) {
          const bool matched = p && internal::revision::MatchRegexp(*p, line);
          if (matched != o.InvertMatch) {
            out.Results.push_back({f.Name, line_no, std::string(line), tree_name});
            // Stops at the first pattern that decides for the line, so a line is listed once
            // however many patterns would pick it.
            break;
          }
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      return {};
    });
  };
  out.Err = run();
  return out;
}

}  // namespace gitengine
