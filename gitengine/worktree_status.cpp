// The worktree's status and its staging operations: add, remove, move and
// clean. Each reads the index anew, changes it in memory and stores it once
// at the end; a failure leaves the stored index as it was.
#include <fcntl.h>

#include "base/io.h"
#include "gitengine/internal/index_entry.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/index/index.h"
#include "gitengine/plumbing/storer/reference.h"
#include "gitengine/repository.h"
#include "gitengine/worktree.h"

namespace gitengine {
namespace {

namespace index = plumbing::format::index;
namespace merkletrie = utils::merkletrie;
using plumbing::Hash;

// The name the folder walks skip, so that neither staging, removal nor cleaning descends into a
// repository's own data, at the root or nested further down.
constexpr std::string_view kGitDirName = ".git";

// Builds the path form used for index and status lookups. Trailing slashes go first, and "" or "."
// stands for the root and adds no prefix: "nd/" with "i.log" gives "nd/i.log", while "." with "a"
// gives plain "a".
std::string JoinPath(std::string_view dir, std::string_view name) {
  while (dir.ends_with('/')) dir.remove_suffix(1);
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

// The path a change is about: its destination, or its source for a deletion.
std::string NameFromAction(const merkletrie::Change& ch) {
  // A deletion has no destination, so To yields an empty string and the source path is taken
  // instead.
  std::string name = ch.To.String();
  return name.empty() ? ch.From.String() : name;
}

// What one staging walk works on.
struct Staging {
  const utils::fs::Filesystem& fs;
  storage::Storer& storer;
  // A reference to the caller's in-memory index. The helpers below change it but do not store it;
  // the caller must call SetIndex once they succeed.
  index::Index& idx;
  // Null when the caller is Remove, RemoveGlob or Move. DoAddFile dereferences it unchecked, so a
  // new caller of the adding helpers must supply a status first.
  gitengine::Status* status;  // only for adding
};

// Stores the content of one path as a blob and returns its id. Lstat looks at a link itself, and
// its error is passed on unchanged because DoAddFile must recognise a missing file by it.
base::Result<Hash> CopyFileToStorage(const Staging& st, const std::string& path) {
  ASSIGN_OR_RETURN(utils::fs::FileInfo fi, st.fs.Lstat(path));
  auto obj = st.storer.NewEncodedObject();
  obj->SetType(plumbing::ObjectType::Blob);
  obj->SetSize(fi.Size);
  ASSIGN_OR_RETURN(auto w, obj->Writer());
  // Read errors are collected here instead of being returned at once, so that the writer opened
  // above reaches CheckClose on the failing paths too.
  base::Error err;
  if (fi.IsSymlink()) {
    // The blob of a link holds the target's path, not the content of the file it points to.
    auto target = st.fs.Readlink(path);
    err = target ? base::WriteString(*w, *target) : target.error();
  } else {
    // O_NOFOLLOW makes the open fail if the path has become a link since the Lstat, so content
    // from elsewhere is not stored under this name.
    auto f = st.fs.OpenFile(path, O_RDONLY | O_NOFOLLOW, 0);
    if (!f) {
      err = f.error();
    } else {
      auto copied = base::Copy(*w, *f);
      err = base::CheckClose(*f, copied ? base::Error() : copied.error());
    }
  }
  RETURN_IF_ERROR(base::CheckClose(*w, err));
  return st.storer.SetEncodedObject(obj);
}

// Reuses the entry of that name if there is one, since adding a second would leave two entries for
// one path, which Commit refuses. Lookup errors other than "not found" end the call before the
// index changes.
base::Error AddOrUpdateFileToIndex(const Staging& st, const std::string& name, const Hash& h) {
  auto e = st.idx.Entry(name);
  if (!e && !base::Is(e.error(), index::ErrEntryNotFound)) return e.error();
  std::shared_ptr<index::Entry> entry = e ? *e : st.idx.Add(name);
  return internal::FillIndexEntryFromFile(st.fs, name, h, *entry);
}

// Whether the file was staged; `id` gets its id (or the removed entry's).
base::Result<bool> DoAddFile(const Staging& st, const std::string& path, Hash* id) {
  // Nothing to stage when the status says the disk matches the index; returning false lets the
  // caller skip storing the index.
  if (st.status->File(path).Worktree == StatusCode::Unmodified) return false;
  auto h = CopyFileToStorage(st, path);
  if (!h) {
    // Only a missing file counts as a deletion; other read errors end the call. If the index has
    // no such entry either, the error of Remove is what the caller of Add gets.
    if (!utils::fs::IsNotExist(h.error())) return std::unexpected(h.error());
    // Gone from the disk: the deletion is what gets staged.
    ASSIGN_OR_RETURN(auto removed, st.idx.Remove(path));
    *id = removed->Hash;
    return true;
  }
  *id = *h;
  // The blob is stored before the entry is changed, so the index does not come to name an object
  // whose storing failed.
  RETURN_IF_ERROR(AddOrUpdateFileToIndex(st, path, *h));
  return true;
}

// Stages what lies on the disk below the folder, depth first, and returns whether something was
// staged. It applies no ignore rules of its own, so naming a folder also stages ignored files in
// it.
base::Result<bool> DoAddDirectory(const Staging& st, const std::string& dir) {
  ASSIGN_OR_RETURN(auto entries, st.fs.ReadDir(dir));
  bool added = false;
  for (const utils::fs::FileInfo& fi : entries) {
    const std::string name = JoinPath(dir, fi.Name);
    bool a = false;
    if (fi.IsDir()) {
      if (fi.Name == kGitDirName) continue;
      ASSIGN_OR_RETURN(a, DoAddDirectory(st, name));
    } else {
      // Ids of single files are dropped here, which is why Add returns a zero id for a folder.
      Hash ignored;
      ASSIGN_OR_RETURN(a, DoAddFile(st, name, &ignored));
    }
    added = added || a;
  }
  return added;
}

// Lstat keeps a link to a folder from counting as one. A path that cannot be read gives false and
// so takes the single-file route, where Add can stage a deletion.
bool IsDirectory(const utils::fs::Filesystem& fs, std::string_view path) {
  auto fi = fs.Lstat(path);
  return fi && fi->IsDir();
}

// The index entry goes first: for an untracked path Remove fails here, before the file on the disk
// is touched. DoRemoveDirectory relies on that order to leave untracked files alone.
base::Result<Hash> DoRemoveFile(const Staging& st, const std::string& path) {
  ASSIGN_OR_RETURN(auto e, st.idx.Remove(path));
  base::Error err = st.fs.Remove(path);
  // A file already gone from the disk is no failure, as the removal has what it wanted.
  if (err && !utils::fs::IsNotExist(err)) return std::unexpected(err);
  return e->Hash;
}

// The worktree's own folder stays, empty or not.
base::Error RemoveEmptyDirectory(const utils::fs::Filesystem& fs, std::string_view dir) {
  while (dir.ends_with('/')) dir.remove_suffix(1);
  if (dir.empty() || dir == ".") return {};
  ASSIGN_OR_RETURN(auto entries, fs.ReadDir(dir));
  // A folder with content left is a success and not an error, so callers can try this after a
  // removal without checking first.
  if (!entries.empty()) return {};
  return fs.Remove(dir);
}

// Works from the deepest folder up, so a parent is looked at again only after its subfolders had
// their chance to go. A folder that keeps an untracked file or a .git stays, and so do its
// parents.
base::Error DoRemoveDirectory(const Staging& st, const std::string& dir) {
  ASSIGN_OR_RETURN(auto entries, st.fs.ReadDir(dir));
  for (const utils::fs::FileInfo& fi : entries) {
    const std::string name = JoinPath(dir, fi.Name);
    if (fi.IsDir()) {
      if (fi.Name == kGitDirName) continue;
      RETURN_IF_ERROR(DoRemoveDirectory(st, name));
    } else if (auto removed = DoRemoveFile(st, name);
               !removed && !base::Is(removed.error(), index::ErrEntryNotFound)) {
      return removed.error();  // an untracked file stays
    }
  }
  return RemoveEmptyDirectory(st.fs, dir);
}

// Removes untracked files below one folder, judged by a status taken before the first removal.
// Ignored files are not listed as untracked there and therefore stay.
base::Error DoClean(const utils::fs::Filesystem& fs, const gitengine::Status& status, const CleanOptions& o,
                    const std::string& dir, const std::vector<utils::fs::FileInfo>& entries) {
  for (const utils::fs::FileInfo& fi : entries) {
    // Tested before the kind of the entry, so a plain file named .git is kept as well as a folder.
    if (fi.Name == kGitDirName) continue;
    const std::string path = JoinPath(dir, fi.Name);
    if (fi.IsDir()) {
      // Without Dir the walk stays in the root, and untracked files in subfolders are left.
      if (!o.Dir) continue;
      ASSIGN_OR_RETURN(auto sub, fs.ReadDir(path));
      RETURN_IF_ERROR(DoClean(fs, status, o, path, sub));
    } else if (status.IsUntracked(path)) {
      RETURN_IF_ERROR(fs.Remove(path));
    }
  }
  if (o.Dir) return DoCleanDirectories(fs, dir);
  return {};
}

}  // namespace

// Merges two comparisons into one entry per path: HEAD's commit against the index fills Staging,
// then the index against the disk fills Worktree. The second pass must come last, because it
// refines what the first has set.
base::Result<Status> Worktree::Status() {
  auto& s = *r_->Storer();
  // Stays zero on a branch without commits, and every index entry then compares as an insert.
  // Errors other than a missing reference are returned.
  Hash head;
  auto ref = plumbing::storer::ResolveReference(s, plumbing::HEAD);
  if (ref) {
    head = (*ref)->Hash();
  } else if (!base::Is(ref.error(), plumbing::ErrReferenceNotFound)) {
    return std::unexpected(ref.error());
  }

  gitengine::Status status;
  ASSIGN_OR_RETURN(merkletrie::Changes staged, DiffCommitWithStaging(head, false));
  for (const merkletrie::Change& ch : staged) {
    ASSIGN_OR_RETURN(merkletrie::Action a, ch.Action());
    // Assume the disk agrees with the index; the second pass overwrites this where it does not. A
    // file staged and then edited again ends as Added with Modified.
    status.File(NameFromAction(ch)).Worktree = StatusCode::Unmodified;
    switch (a) {
      case merkletrie::Action::Delete: status.File(ch.From.String()).Staging = StatusCode::Deleted; break;
      case merkletrie::Action::Insert: status.File(ch.To.String()).Staging = StatusCode::Added; break;
      case merkletrie::Action::Modify: status.File(ch.To.String()).Staging = StatusCode::Modified; break;
    }
  }

  ASSIGN_OR_RETURN(merkletrie::Changes unstaged, DiffStagingWithWorktree(false));
  for (const merkletrie::Change& ch : unstaged) {
    ASSIGN_OR_RETURN(merkletrie::Action a, ch.Action());
    FileStatus& fs = status.File(NameFromAction(ch));
    // Staging still Untracked means the first pass did not set it, so the index agrees with HEAD
    // here. The Insert case below puts Untracked back.
    if (fs.Staging == StatusCode::Untracked) fs.Staging = StatusCode::Unmodified;
    switch (a) {
      case merkletrie::Action::Delete: fs.Worktree = StatusCode::Deleted; break;
      case merkletrie::Action::Insert:
        fs.Worktree = StatusCode::Untracked;
        fs.Staging = StatusCode::Untracked;
        break;
      case merkletrie::Action::Modify: fs.Worktree = StatusCode::Modified; break;
    }
  }
  return status;
}

base::Result<Hash> Worktree::Add(std::string_view path) {
  ASSIGN_OR_RETURN(gitengine::Status status, Status());
  ASSIGN_OR_RETURN(index::Index idx, r_->Storer()->Index());
  Staging st{filesystem_, *r_->Storer(), idx, &status};
  Hash h;
  // Stays false when the file was already unmodified, and then the index is not written.
  bool added = false;
  if (IsDirectory(filesystem_, path)) {
    ASSIGN_OR_RETURN(added, DoAddDirectory(st, std::string(path)));
  } else {
    ASSIGN_OR_RETURN(added, DoAddFile(st, std::string(path), &h));
  }
  if (added) RETURN_IF_ERROR(r_->Storer()->SetIndex(idx));
  return h;
}

base::Error Worktree::AddGlob(std::string_view pattern) {
  ASSIGN_OR_RETURN(std::vector<std::string> matches, filesystem_.Glob(pattern));
  // No match is an error here, unlike in RemoveGlob, and it is raised before the status is worked
  // out.
  if (matches.empty()) return ErrGlobNoMatch;
  ASSIGN_OR_RETURN(gitengine::Status status, Status());
  ASSIGN_OR_RETURN(index::Index idx, r_->Storer()->Index());
  Staging st{filesystem_, *r_->Storer(), idx, &status};
  bool save = false;
  for (const std::string& m : matches) {
    ASSIGN_OR_RETURN(utils::fs::FileInfo fi, filesystem_.Lstat(m));
    bool added = false;
    if (fi.IsDir()) {
      ASSIGN_OR_RETURN(added, DoAddDirectory(st, m));
    } else {
      Hash ignored;
      ASSIGN_OR_RETURN(added, DoAddFile(st, m, &ignored));
    }
    save = save || added;
  }
  if (save) return r_->Storer()->SetIndex(idx);
  return {};
}

base::Result<Hash> Worktree::Remove(std::string_view path) {
  ASSIGN_OR_RETURN(index::Index idx, r_->Storer()->Index());
  Staging st{filesystem_, *r_->Storer(), idx, nullptr};
  Hash h;
  if (IsDirectory(filesystem_, path)) {
    RETURN_IF_ERROR(DoRemoveDirectory(st, std::string(path)));
  } else {
    ASSIGN_OR_RETURN(h, DoRemoveFile(st, std::string(path)));
  }
  // Reached only after the removals from the disk have succeeded.
  RETURN_IF_ERROR(r_->Storer()->SetIndex(idx));
  return h;
}

// Matches the pattern against the index and not the disk, so untracked files are out of its reach.
// With no match it succeeds and stores the index unchanged.
base::Error Worktree::RemoveGlob(std::string_view pattern) {
  ASSIGN_OR_RETURN(index::Index idx, r_->Storer()->Index());
  ASSIGN_OR_RETURN(auto entries, idx.Glob(pattern));
  Staging st{filesystem_, *r_->Storer(), idx, nullptr};
  for (const auto& e : entries) {
    const std::string name = e->Name;
    if (auto fi = filesystem_.Lstat(name); !fi && !utils::fs::IsNotExist(fi.error())) return fi.error();
    if (auto removed = DoRemoveFile(st, name); !removed) return removed.error();
    const size_t slash = name.rfind('/');
    // Tries the file's own folder only: "d/f/g" gives "d/f/", whose slash is stripped later, and a
    // file in the root gives "", which is left alone.
    RETURN_IF_ERROR(RemoveEmptyDirectory(filesystem_, slash == std::string::npos ? "" : name.substr(0, slash + 1)));
  }
  return r_->Storer()->SetIndex(idx);
}

base::Result<Hash> Worktree::Move(std::string_view from, std::string_view to) {
  if (auto source = filesystem_.Lstat(from); !source) return std::unexpected(source.error());
  if (filesystem_.Lstat(to)) return std::unexpected(ErrDestinationExists);
  ASSIGN_OR_RETURN(index::Index idx, r_->Storer()->Index());
  // Done before the rename, so moving an untracked file fails while the file is still in its
  // place.
  ASSIGN_OR_RETURN(auto e, idx.Remove(from));
  RETURN_IF_ERROR(filesystem_.Rename(from, to));
  Staging st{filesystem_, *r_->Storer(), idx, nullptr};
  // The new entry takes over the old id; the content is not hashed or stored again.
  RETURN_IF_ERROR(AddOrUpdateFileToIndex(st, std::string(to), e->Hash));
  RETURN_IF_ERROR(r_->Storer()->SetIndex(idx));
  return e->Hash;
}

base::Error Worktree::Clean(const CleanOptions& o) {
  ASSIGN_OR_RETURN(gitengine::Status status, Status());
  ASSIGN_OR_RETURN(auto entries, filesystem_.ReadDir(""));
  return DoClean(filesystem_, status, o, "", entries);
}

}  // namespace gitengine
