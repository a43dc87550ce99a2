// Tree views and the tree builder.
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/text.h"
#include "store/fs/tree.h"
#include "store/g2g/internal/records.h"
#include "store/internal/folder.h"
#include "store/internal/tree_path.h"

namespace store::g2g::internal {
namespace {

using store::internal::CleanTreePath;
using store::internal::IsRootPath;
using store::internal::JoinTreePath;
using store::internal::SplitTreePath;

// The modes git records for a file in a tree entry, written in octal. A link is a blob too: its
// content is the path it points to.
constexpr uint32_t kModeFile = 0100644;
constexpr uint32_t kModeExecutable = 0100755;
constexpr uint32_t kModeLink = 0120000;

// git_tree_entry_bypath hands out an entry that the caller must free, unlike git_tree_entry_byname
// and git_tree_entry_byindex, whose entries belong to their tree and must never get this deleter.
struct TreeEntryDeleter {
  void operator()(git_tree_entry* e) const { git_tree_entry_free(e); }
};
using EntryHandle = std::unique_ptr<git_tree_entry, TreeEntryDeleter>;

// Leaves the walk to libgit2 and keeps nothing of the directories it passes. Resolve uses it for a
// view's scope, when there is no resolved tree yet for Walk to start from.
base::Result<EntryHandle> EntryByPath(git_tree* tree, std::string_view path) {
  git_tree_entry* entry = nullptr;
  std::string clean = CleanTreePath(path);
  if (int rc = git_tree_entry_bypath(&entry, tree, clean.c_str()); rc < 0) {
    // libgit2's text ("the path 'x' does not exist in the given tree"), and a
    // cause that storeapi::IsNotFound recognises.
    if (rc == GIT_ENOTFOUND) return std::unexpected(base::Error::WithCause(GitError(rc).Message(), storeapi::ErrObjectNotFound));
    return std::unexpected(GitError(rc));
  }
  return EntryHandle(entry);
}

// A directory of at least this many entries is kept by the view that read
// it; a smaller one libgit2 keeps in its object cache, or reads again for
// little.
constexpr size_t kKeptFolderEntries = 64;

bool IsTreeEntry(const git_tree_entry* e) { return git_tree_entry_type(e) == GIT_OBJECT_TREE; }

base::Result<TreeHandle> LookupTree(git_repository* repo, const git_oid* oid) {
  git_tree* tree = nullptr;
  if (int rc = git_tree_lookup(&tree, repo, oid); rc < 0) return std::unexpected(GitError(rc));
  return Own(tree);
}

// The stored tree a SHA names: ErrInvalidSHA for a malformed SHA, ErrTreeNotFound
// for any failed lookup.
base::Result<TreeHandle> LookupTreeBySHA(git_repository* repo, std::string_view sha) {
  git_oid oid;
  if (!ParseSHA(sha, &oid)) return std::unexpected(storeapi::ErrInvalidSHA);
  auto tree = LookupTree(repo, &oid);
  if (!tree) return std::unexpected(storeapi::ErrTreeNotFound);
  return tree;
}

// Reads the object's header from the object database, which tells the size without handing over
// the content.
base::Result<int64_t> ObjectSize(git_repository* repo, const git_oid* oid) {
  git_odb* odb = nullptr;
  if (int rc = git_repository_odb(&odb, repo); rc < 0) return std::unexpected(GitError(rc));
  size_t size = 0;
  git_object_t type;
  int rc = git_odb_read_header(&size, &type, odb, oid);
  // Released before the result is looked at, so that a failed read gives the database back as
  // well.
  git_odb_free(odb);
  if (rc < 0) return std::unexpected(GitError(rc));
  return static_cast<int64_t>(size);
}

// Adds up the files' content at every depth; the tree objects themselves count for nothing. A
// 10-byte file beside a folder of two 5-byte files gives 20, and a blob that stands under two
// names is counted twice. The first object that cannot be read ends the sum with its error.
base::Result<int64_t> TreeSize(git_repository* repo, git_tree* tree) {
  int64_t total = 0;
  size_t n = git_tree_entrycount(tree);
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(tree, i);
    if (git_tree_entry_type(e) == GIT_OBJECT_TREE) {
      ASSIGN_OR_RETURN(TreeHandle sub, LookupTree(repo, git_tree_entry_id(e)));
      ASSIGN_OR_RETURN(int64_t size, TreeSize(repo, sub.get()));
      total += size;
    } else {
      ASSIGN_OR_RETURN(int64_t size, ObjectSize(repo, git_tree_entry_id(e)));
      total += size;
    }
  }
  return total;
}

}  // namespace

// Nothing is read here: the commit and the scope are only kept, and a scope that does not exist
// shows up as an error at the first call that needs Resolve.
std::shared_ptr<Tree> Tree::OfCommit(RepoHandle repo, CommitHandle commit, std::string scope) {
  auto t = std::make_shared<Tree>();
  t->repo_ = std::move(repo);
  t->commit_ = std::move(commit);
  t->scope_ = std::move(scope);
  return t;
}

std::shared_ptr<Tree> Tree::OfTree(RepoHandle repo, TreeHandle tree) {
  auto t = std::make_shared<Tree>();
  t->repo_ = std::move(repo);
  t->tree_ = std::move(tree);
  return t;
}

// Stands in for a tree where the caller's return type has no room for an error: Resolve gives the
// kept error back, and TreeAt hands it on to the views below.
std::shared_ptr<Tree> Tree::OfError(RepoHandle repo, base::Error err) {
  auto t = std::make_shared<Tree>();
  t->repo_ = std::move(repo);
  t->err_ = std::move(err);
  return t;
}

// Only a tree missing from the store becomes ErrTreeNotFound; other failures keep libgit2's own
// error.
base::Result<TreeHandle> CommitTree(git_commit* commit) {
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc < 0) {
    if (rc == GIT_ENOTFOUND) return std::unexpected(storeapi::ErrTreeNotFound);
    return std::unexpected(GitError(rc));
  }
  return Own(tree);
}

// A kept error comes first, then the tree found earlier, and only then the commit is read. Success
// is remembered in tree_, but a failure is not put in err_, so a later call tries again.
base::Result<TreeHandle> Tree::Resolve() {
  if (err_) return std::unexpected(err_);
  if (tree_) return tree_;
  ASSIGN_OR_RETURN(TreeHandle root, CommitTree(commit_.get()));
  if (IsRootPath(CleanTreePath(scope_))) {
    tree_ = root;
    return tree_;
  }
  ASSIGN_OR_RETURN(EntryHandle entry, EntryByPath(root.get(), scope_));
  // The lookup asks for a tree, so a scope that names a file fails here.
  ASSIGN_OR_RETURN(tree_, LookupTree(repo_.get(), git_tree_entry_id(entry.get())));
  return tree_;
}

// Goes down one name at a time from the view's tree; the path must be cleaned and not the root.
// For "a/b/c" it opens "a", then "a/b", and looks up "c" in the last. A name that is not there is
// a result with a null entry, while an error means that something could not be read.
base::Result<Tree::Found> Tree::Walk(std::string_view clean) {
  ASSIGN_OR_RETURN(TreeHandle dir, Resolve());
  std::string name;
  for (size_t start = 0;;) {
    const size_t slash = clean.find('/', start);
    name.assign(clean.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // The entries are sorted: a binary search, as libgit2's walk by path does.
    const git_tree_entry* entry = git_tree_entry_byname(dir.get(), name.c_str());
    Found found;
    // Two ways to miss: the name is absent, or it is a file with more path to follow. For "a/b"
    // where "a" is a file, missing is "a" and not_dir is true. A file as the last name is a hit.
    if (entry == nullptr || (slash != std::string_view::npos && !IsTreeEntry(entry))) {
      found.missing = std::move(name);
      found.not_dir = entry != nullptr;
      return found;
    }
    if (slash == std::string_view::npos) {
      // The entry points into the directory's tree, so the handle travels with it: dropping dir
      // while entry is in use would leave a dangling pointer.
      found.dir = std::move(dir);
      found.entry = entry;
      return found;
    }
    // The key is the whole path so far, not the last name, so that "x/docs" and "y/docs" are kept
    // apart.
    auto sub = Folder(clean.substr(0, slash), entry);
    // libgit2's walk gives -1 for a directory it cannot read on the way.
    if (!sub) return std::unexpected(GitError(-1));
    dir = std::move(*sub);
    start = slash + 1;
  }
}

// Walk for callers to whom a missing entry is a failure. On success the entry is never null.
base::Result<Tree::Found> Tree::Find(std::string_view clean) {
  ASSIGN_OR_RETURN(Found found, Walk(clean));
  if (found.entry != nullptr) return found;
  // libgit2's texts, and a cause that storeapi::IsNotFound recognises.
  return std::unexpected(base::Error::WithCause(
      "the path '" + found.missing + (found.not_dir ? "' exists but is not a tree" : "' does not exist in the given tree"),
      storeapi::ErrObjectNotFound));
}

// Entry must be the one that path leads to, since a kept directory is returned by its path alone.
// The lock is not held while the object is read: two threads may both read the same directory, and
// emplace then keeps the first one's handle, which does no harm as both name the same tree.
base::Result<TreeHandle> Tree::Folder(std::string_view path, const git_tree_entry* entry) {
  {
    std::lock_guard lock(folders_mu_);
    if (auto it = folders_.find(std::string(path)); it != folders_.end()) return it->second;
  }
  ASSIGN_OR_RETURN(TreeHandle dir, LookupTree(repo_.get(), git_tree_entry_id(entry)));
  // A directory of 63 entries is read anew through libgit2 each time, one of 64 stays in folders_
  // as long as the view lives.
  if (git_tree_entrycount(dir.get()) >= kKeptFolderEntries) {
    std::lock_guard lock(folders_mu_);
    folders_.emplace(std::string(path), dir);
  }
  return dir;
}

// A path that names a file passes Find and fails in Folder, whose lookup accepts only a tree.
base::Result<TreeHandle> Tree::DirAt(std::string_view path) {
  const std::string clean = CleanTreePath(path);
  if (IsRootPath(clean)) return Resolve();
  ASSIGN_OR_RETURN(Found found, Find(clean));
  return Folder(clean, found.entry);
}

// A view that cannot be resolved gives an empty string, so the reason is lost here; EntrySHA
// reports it.
std::string Tree::SHA() {
  auto tree = Resolve();
  return tree ? OidToSHA(git_tree_id(tree->get())) : std::string();
}

base::Result<std::string> Tree::EntrySHA(std::string_view path) {
  const std::string clean = CleanTreePath(path);
  if (IsRootPath(clean)) {
    ASSIGN_OR_RETURN(TreeHandle root, Resolve());
    return OidToSHA(git_tree_id(root.get()));
  }
  ASSIGN_OR_RETURN(Found found, Find(clean));
  return OidToSHA(git_tree_entry_id(found.entry));
}

base::Result<bool> Tree::EntryExists(std::string_view path) {
  // Resolved even for the root path, so that a view holding an error, or one whose scope is gone,
  // fails instead of answering true.
  ASSIGN_OR_RETURN(TreeHandle root, Resolve());
  const std::string clean = CleanTreePath(path);
  if (IsRootPath(clean)) return true;
  // A missing entry is an answer, not a failure: no error is made for it
  // (each captures a stack, which cost more than the lookup).
  ASSIGN_OR_RETURN(Found found, Walk(clean));
  return found.entry != nullptr;
}

base::Result<std::string> Tree::EntryBytes(std::string_view path) {
  auto found = Find(CleanTreePath(path));
  if (!found) return std::unexpected(base::Wrap(found.error(), "failed to lookup blob"));
  git_blob* blob = nullptr;
  // The lookup asks for a blob, so a path that names a directory fails here with the same wrapping
  // as a missing one.
  if (int rc = git_blob_lookup(&blob, repo_.get(), git_tree_entry_id(found->entry)); rc < 0) {
    return std::unexpected(base::Wrap(GitError(rc), "failed to lookup blob"));
  }
  // Copied by length, as the content may hold zero bytes, and before the blob that owns it is
  // freed.
  std::string bytes(static_cast<const char*>(git_blob_rawcontent(blob)), git_blob_rawsize(blob));
  git_blob_free(blob);
  return bytes;
}

// A file gives its own size, a directory the sum of all files below it.
base::Result<int64_t> Tree::EntrySize(std::string_view path) {
  ASSIGN_OR_RETURN(TreeHandle root, Resolve());
  const std::string clean = CleanTreePath(path);
  if (IsRootPath(clean)) return TreeSize(repo_.get(), root.get());
  ASSIGN_OR_RETURN(Found found, Find(clean));
  if (!IsTreeEntry(found.entry)) return ObjectSize(repo_.get(), git_tree_entry_id(found.entry));
  ASSIGN_OR_RETURN(TreeHandle sub, LookupTree(repo_.get(), git_tree_entry_id(found.entry)));
  return TreeSize(repo_.get(), sub.get());
}

// The names of one level only, in the order git stores them, which compares a directory as if its
// name ended in a slash: the file "foo.c" comes before the directory "foo".
base::Result<std::vector<std::string>> Tree::Entries(std::string_view path) {
  ASSIGN_OR_RETURN(TreeHandle dir, DirAt(path));
  std::vector<std::string> names;
  size_t n = git_tree_entrycount(dir.get());
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) names.emplace_back(git_tree_entry_name(git_tree_entry_byindex(dir.get(), i)));
  return names;
}

base::Result<storeapi::TreeEntry> Tree::Entry(std::string_view path) {
  ASSIGN_OR_RETURN(TreeHandle root, Resolve());
  if (IsRootPath(CleanTreePath(path))) {
    // The root has no entry in any tree, so it is described by an empty name and the resolved
    // tree's own SHA.
    return storeapi::TreeEntry{"", OidToSHA(git_tree_id(root.get())), storeapi::ObjectTree};
  }
  auto found = Find(CleanTreePath(path));
  if (!found) return std::unexpected(base::Wrap(found.error(), "failed to lookup object"));
  return storeapi::TreeEntry{git_tree_entry_name(found->entry), OidToSHA(git_tree_entry_id(found->entry)),
                             IsTreeEntry(found->entry) ? storeapi::ObjectTree : storeapi::ObjectBlob};
}

base::Error Tree::EachEntry(std::string_view path, const storeapi::EntryFunc& fn) {
  // Without a callback nothing is resolved, so this succeeds even on a view that holds an error.
  if (!fn) return {};
  ASSIGN_OR_RETURN(TreeHandle dir, DirAt(path));
  size_t n = git_tree_entrycount(dir.get());
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(dir.get(), i);
    bool is_dir = git_tree_entry_type(e) == GIT_OBJECT_TREE;
    fn(storeapi::TreeEntry{git_tree_entry_name(e), OidToSHA(git_tree_entry_id(e)),
                           is_dir ? storeapi::ObjectTree : storeapi::ObjectBlob});
  }
  return {};
}

// A view of a commit stays unread: the path is joined to the scope and first checked when the new
// view is used. A view of a tree looks the directory up now, and a failure comes back as an error
// view.
storeapi::TreePtr Tree::TreeAt(std::string_view path) {
  if (err_) return OfError(repo_, err_);
  if (commit_) return OfCommit(repo_, commit_, CleanTreePath(JoinTreePath(scope_, path)));
  auto sub = DirAt(path);
  if (!sub) return OfError(repo_, sub.error());
  return OfTree(repo_, *sub);
}

// Resolve's result is passed on as it is: the builder keeps a failure and reports it when it is
// written.
storeapi::TreeBuilderPtr Tree::TreeBuilder() { return GitTreeBuilder::FromTree(repo_, Resolve()); }

// A directory or a file of the builder. A directory's sha names its stored
// tree while nothing changed in it, and stored the tree its entries came
// from (empty for a new one); loaded tells whether its entries hold the
// stored ones.
struct GitTreeBuilder::Node {
  std::string name;
  std::string sha;
  std::string stored;
  bool is_dir = false;
  bool loaded = false;
  uint32_t mode = kModeFile;  // of a file
  // The transparent comparison lets RemoveFile and WriteNode look names up by string_view without
  // building a string.
  std::map<std::string, std::shared_ptr<Node>, std::less<>> entries;
};

namespace {

using Node = GitTreeBuilder::Node;

// Counts as loaded because there is nothing to read. With sha and stored both empty, WriteNode
// builds it from nothing.
std::shared_ptr<Node> NewDir(std::string name) {
  auto n = std::make_shared<Node>();
  n->name = std::move(name);
  n->is_dir = true;
  n->loaded = true;
  return n;
}

// A loaded node of a stored tree: subdirectories not loaded, files with
// their stored modes.
base::Result<std::shared_ptr<Node>> NodeForTree(git_repository* repo, std::string_view sha, std::string name) {
  ASSIGN_OR_RETURN(TreeHandle tree, LookupTreeBySHA(repo, sha));
  auto node = NewDir(std::move(name));
  node->sha = std::string(sha);
  node->stored = node->sha;
  size_t n = git_tree_entrycount(tree.get());
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(tree.get(), i);
    auto child = std::make_shared<Node>();
    child->name = git_tree_entry_name(e);
    child->sha = OidToSHA(git_tree_entry_id(e));
    git_object_t type = git_tree_entry_type(e);
    if (type == GIT_OBJECT_TREE) {
      child->is_dir = true;
    } else if (type == GIT_OBJECT_BLOB) {
      child->mode = git_tree_entry_filemode(e);
    } else {
      // Any entry that is neither tree nor blob, such as a submodule's commit, is refused, and the
      // whole directory with it.
      return std::unexpected(base::Errorf("unknown object type {}", static_cast<int>(type)));
    }
    // The key is copied before the pointer is moved into the map, and the node that holds the name
    // does not move.
    node->entries.emplace(child->name, std::move(child));
  }
  return node;
}

const base::Error ErrBuilderWritten = base::Error::New("gitTree has already been written");
const base::Error ErrTreeWritten = base::Error::New("tree has already been written");

}  // namespace

GitTreeBuilder::GitTreeBuilder(RepoHandle repo) : repo_(std::move(repo)) {}

std::shared_ptr<GitTreeBuilder> GitTreeBuilder::New(RepoHandle repo) {
  std::shared_ptr<GitTreeBuilder> b(new GitTreeBuilder(std::move(repo)));
  b->root_ = NewDir("");
  // The root under the empty path is where OpenDir's recursion ends. trees_ holds plain pointers
  // to nodes owned through root_, so a node taken out of the tree must leave trees_ too.
  b->trees_[""] = b->root_.get();
  return b;
}

// A failure is kept in err_ instead of returned, and Write and Tree give it back.
std::shared_ptr<GitTreeBuilder> GitTreeBuilder::FromTree(RepoHandle repo, const base::Result<TreeHandle>& tree) {
  std::shared_ptr<GitTreeBuilder> b(new GitTreeBuilder(repo));
  if (!tree) {
    b->err_ = tree.error();
    return b;
  }
  auto root = NodeForTree(repo.get(), OidToSHA(git_tree_id(tree->get())), "");
  if (!root) {
    b->err_ = root.error();
    return b;
  }
  b->root_ = *root;
  b->trees_[""] = b->root_.get();
  return b;
}

// That the builder was written outranks a kept error, and each caller chooses the wording for it.
// An empty err_ means the builder may still be changed.
base::Error GitTreeBuilder::CheckOpen(const base::Error& written_error) {
  if (oid_) return written_error;
  return err_;
}

base::Error GitTreeBuilder::Complete(Node& dir) {
  if (dir.loaded) return {};
  auto stored = NodeForTree(repo_.get(), dir.sha, dir.name);
  if (!stored) {
    err_ = stored.error();
    return err_;
  }
  // An entry already in the builder wins over the stored one of the same name.
  for (auto& [name, child] : (*stored)->entries) dir.entries.try_emplace(name, child);
  // Taken while sha still names the stored tree. Callers clear sha only after this call; the other
  // way round, WriteNode would have no tree to start from.
  dir.stored = dir.sha;
  dir.loaded = true;
  return {};
}

// Opens the directory at a cleaned path, reusing stored subdirectories and
// replacing a file of that name by a new directory.
base::Result<Node*> GitTreeBuilder::OpenDir(const std::string& dir) {
  // For "a/b" with nothing opened, it goes up to "a" and then to the root, which is always found,
  // and opens the two on the way back.
  if (auto it = trees_.find(dir); it != trees_.end()) return it->second;
  auto [parent_path, name] = SplitTreePath(dir);
  ASSIGN_OR_RETURN(Node * parent, OpenDir(parent_path));
  RETURN_IF_ERROR(Complete(*parent));
  // Makes an empty slot when the name is new, which the next branch fills. A stored subdirectory
  // is reused unread, until Complete is called on it.
  auto& slot = parent->entries[name];
  if (!slot || !slot->is_dir) {
    slot = NewDir(name);
    parent->sha.clear();
  }
  trees_[dir] = slot.get();
  return slot.get();
}

base::Error GitTreeBuilder::PutEntry(std::string_view path, std::string_view sha, storeapi::ObjectType type,
                                  uint32_t mode) {
  git_oid oid;
  // The SHA's form, the name and the type are checked before OpenDir, so a call refused for one of
  // them leaves no new directories behind.
  if (!ParseSHA(sha, &oid)) return storeapi::ErrInvalidSHA;
  auto [dir_path, name] = SplitTreePath(path);
  if (name.empty() || name == "." || name == "..") return base::Error::New("invalid entry name");
  if (type != storeapi::ObjectTree && type != storeapi::ObjectBlob) {
    return base::Errorf("invalid object type {}", static_cast<int>(type));
  }
  ASSIGN_OR_RETURN(Node * dir, OpenDir(dir_path));
  RETURN_IF_ERROR(Complete(*dir));

  std::shared_ptr<Node> node;
  if (type == storeapi::ObjectTree) {
    // Reading the tree here means it must be in this repository's store, and lets later writes
    // below this path change single entries of it. A file's SHA is not looked up at this point.
    ASSIGN_OR_RETURN(node, NodeForTree(repo_.get(), sha, name));
  } else {
    node = std::make_shared<Node>();
    node->name = name;
    node->sha = std::string(sha);
    node->mode = mode;
  }
  std::string joined = JoinTreePath(dir_path, name);
  auto& slot = dir->entries[name];
  // The order matters. The old directory's pointers leave trees_ before the slot drops its nodes,
  // and the new directory is entered after that, or it would be forgotten too; both come before
  // node is moved away.
  if (slot && slot->is_dir) ForgetOpened(joined);
  if (node->is_dir) trees_[joined] = node.get();
  slot = std::move(node);
  // Only this directory loses its sha. Those above keep theirs, but OpenDir has loaded them, and
  // WriteNode goes through every loaded directory whatever its sha says.
  dir->sha.clear();
  return {};
}

// Directories opened at or below a replaced or removed entry are gone with it.
void GitTreeBuilder::ForgetOpened(const std::string& path) {
  // The slash test keeps neighbours with a longer name: forgetting "a/b" drops "a/b/c" but not
  // "a/bc", whose fourth character is no slash.
  std::erase_if(trees_, [&](const auto& kv) {
    return kv.first == path ||
           (kv.first.size() > path.size() && kv.first.starts_with(path) && kv.first[path.size()] == '/');
  });
}

base::Error GitTreeBuilder::WriteEntry(std::string_view path, std::string_view sha, storeapi::ObjectType type) {
  if (oid_) return ErrBuilderWritten;
  // No mode is asked for: a file put in by its SHA becomes a plain one. For a tree PutEntry does
  // not use the mode.
  return PutEntry(path, sha, type, kModeFile);
}

base::Error GitTreeBuilder::WriteBlob(std::string_view path, std::string_view bytes) {
  RETURN_IF_ERROR(CheckOpen(ErrBuilderWritten));
  git_oid oid;
  // The blob goes into the store at once, before PutEntry checks the path, so a refused name
  // leaves an unused blob there. A failure to store it is kept and stops the builder.
  if (int rc = git_blob_create_from_buffer(&oid, repo_.get(), bytes.data(), bytes.size()); rc < 0) {
    err_ = GitError(rc);
    return err_;
  }
  return PutEntry(path, OidToSHA(&oid), storeapi::ObjectBlob, kModeFile);
}

// Adds to what is already at the path and replaces only entries of the same name. Directories come
// into being through the files in them, so an empty folder leaves no trace. An error halfway
// leaves the files before it in the builder.
base::Error GitTreeBuilder::LoadFolder(std::string_view path, const std::string& folder) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, store::internal::SortedFolderNames(folder));
  std::error_code ec;
  for (const std::string& name : names) {
    if (name == ".git") continue;  // the repository's own folder is never content
    std::filesystem::path child = std::filesystem::path(folder) / name;
    std::string target = JoinTreePath(path, name);
    struct stat st;
    // Not stat: a link is stored as a link, and one that points to a folder is not followed into
    // it.
    if (lstat(child.c_str(), &st) != 0) return base::ErrnoError("stat " + child.string(), errno);
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR(LoadFolder(target, child.string()));
      continue;
    }
    std::string bytes;
    uint32_t mode;
    if (S_ISLNK(st.st_mode)) {
      bytes = std::filesystem::read_symlink(child, ec).string();
      if (ec) return base::ErrnoError("read link " + child.string(), ec.value());
      mode = kModeLink;
    } else if (S_ISREG(st.st_mode)) {
      ASSIGN_OR_RETURN(bytes, base::ReadFile(child));
      // Only the owner's execute bit counts: 0755 becomes executable, 0654 does not.
      mode = (st.st_mode & S_IXUSR) ? kModeExecutable : kModeFile;
    } else {
      return base::Errorf("no equivalent git mode for {}", base::Quote(child.string()));
    }
    git_oid oid;
    if (int rc = git_blob_create_from_buffer(&oid, repo_.get(), bytes.data(), bytes.size()); rc < 0) {
      err_ = GitError(rc);
      return err_;
    }
    RETURN_IF_ERROR(PutEntry(target, OidToSHA(&oid), storeapi::ObjectBlob, mode));
  }
  return {};
}

base::Error GitTreeBuilder::WriteTree(std::string_view path, const storeapi::TreePtr& tree) {
  RETURN_IF_ERROR(CheckOpen(ErrTreeWritten));
  if (auto* folder = dynamic_cast<fs::Tree*>(tree.get())) return LoadFolder(path, folder->Root());
  storeapi::TreePtr source = tree;
  if (auto* builder = dynamic_cast<internal::GitTreeBuilder*>(tree.get())) {
    // Writes the other builder, which closes it to further changes.
    auto written = builder->Tree();
    if (!written) {
      err_ = written.error();
      return err_;
    }
    source = *written;
  }
  // From here on only the SHA counts, and PutEntry looks it up in this builder's own repository.
  auto sha = source->EntrySHA("");
  if (!sha) {
    err_ = sha.error();
    return err_;
  }
  return PutEntry(path, *sha, storeapi::ObjectTree, 0);
}

base::Error GitTreeBuilder::Remove(std::string_view path) {
  RETURN_IF_ERROR(CheckOpen(ErrBuilderWritten));
  auto [dir_path, name] = SplitTreePath(path);
  if (name.empty() || name == ".") return base::Error::New("invalid entry name");
  // Only directories this builder has already opened are searched; for another one nothing happens
  // and the call succeeds. RemoveFile walks down from the root instead. A directory emptied here
  // stays as an empty one.
  auto it = trees_.find(dir_path);
  if (it == trees_.end()) return {};
  Node* dir = it->second;
  RETURN_IF_ERROR(Complete(*dir));
  auto entry = dir->entries.find(name);
  if (entry == dir->entries.end()) return {};
  if (entry->second->is_dir) ForgetOpened(JoinTreePath(dir_path, name));
  dir->entries.erase(entry);
  dir->sha.clear();
  return {};
}

base::Error GitTreeBuilder::PutFile(std::string_view path, std::string_view sha, uint32_t mode) {
  RETURN_IF_ERROR(CheckOpen(ErrBuilderWritten));
  return PutEntry(path, sha, storeapi::ObjectBlob, mode);
}

// Also takes out the directories that the removal empties. With "a/b/c" as the only entry of "b",
// and "a" holding a "d" as well, "c" and then "b" are erased, and "a" stays.
base::Error GitTreeBuilder::RemoveFile(std::string_view path) {
  RETURN_IF_ERROR(CheckOpen(ErrBuilderWritten));
  const std::string clean = CleanTreePath(path);
  if (IsRootPath(clean)) return base::Error::New("invalid entry name");
  // Each directory from the root down to the entry's, with the name taken in
  // it; a name missing on the way leaves nothing to remove.
  std::vector<std::pair<Node*, std::string_view>> way;
  Node* dir = root_.get();
  std::string_view rest = clean;
  for (;;) {
    RETURN_IF_ERROR(Complete(*dir));
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    auto it = dir->entries.find(name);
    if (it == dir->entries.end()) return {};
    // The names are views into clean, which must therefore stay unchanged until the loop below is
    // done.
    way.emplace_back(dir, name);
    if (slash == std::string_view::npos) break;
    if (!it->second->is_dir) return {};
    dir = it->second.get();
    rest.remove_prefix(slash + 1);
  }
  for (size_t i = way.size(); i-- > 0;) {
    auto [parent, name] = way[i];
    auto it = parent->entries.find(name);
    // The name lies inside clean, so the text from clean's start to the name's end is this entry's
    // path: for "b" in "a/b/c" that is "a/b".
    if (it->second->is_dir) ForgetOpened(std::string(clean.data(), name.data() + name.size()));
    parent->entries.erase(it);
    parent->sha.clear();
    // Stops at the first directory that still has entries, or at the root, which is kept even when
    // empty.
    if (i == 0 || !parent->entries.empty()) break;
  }
  return {};
}

// Writes a directory bottom-up. One that nothing reached is its stored tree;
// one read from a stored tree starts from it, and only the entries that
// differ from it are put in (and checked) or taken out: a project's root of
// hundreds of documents changes in one or two. Where none differs, as when a
// commit's meta is put again as it was, the stored tree is the one written,
// byte for byte, and is not encoded and summed again.
base::Result<std::string> GitTreeBuilder::WriteNode(Node& node) {
  // A sha is trusted only on a directory that was never loaded. A loaded one may still carry its
  // old sha although something deeper has changed, so its entries are gone through.
  if (!node.loaded && !node.sha.empty()) return node.sha;
  TreeHandle source;
  if (!node.stored.empty()) {
    ASSIGN_OR_RETURN(source, LookupTreeBySHA(repo_.get(), node.stored));
  }
  git_treebuilder* bld = nullptr;
  if (int rc = git_treebuilder_new(&bld, repo_.get(), source.get()); rc < 0) return std::unexpected(GitError(rc));
  std::unique_ptr<git_treebuilder, void (*)(git_treebuilder*)> owned(bld, git_treebuilder_free);
  // A directory without a stored tree is always written, even when it is empty.
  bool differs = !source;
  for (auto& [name, child] : node.entries) {
    git_oid oid;
    git_filemode_t mode;
    if (child->is_dir) {
      ASSIGN_OR_RETURN(std::string written, WriteNode(*child));
      // Not checked, as WriteNode has just returned a valid SHA.
      ParseSHA(written, &oid);
      mode = GIT_FILEMODE_TREE;
    } else {
      if (!ParseSHA(child->sha, &oid)) return std::unexpected(storeapi::ErrInvalidSHA);
      mode = static_cast<git_filemode_t>(child->mode);
    }
    // The stored entry's own mode, not the one git reads it as: an entry
    // stored with an unusual mode is written anew as it always was.
    if (const git_tree_entry* held = source ? git_treebuilder_get(bld, name.c_str()) : nullptr;
        held != nullptr && git_tree_entry_filemode_raw(held) == mode && git_oid_equal(git_tree_entry_id(held), &oid)) {
      continue;
    }
    if (int rc = git_treebuilder_insert(nullptr, bld, name.c_str(), &oid, mode); rc < 0) {
      return std::unexpected(GitError(rc));
    }
    differs = true;
  }
  // Entries are only missing where something was changed, and each change clears sha, so an intact
  // sha saves this pass. It runs over source because bld loses entries on the way.
  if (source && node.sha.empty()) {
    for (size_t i = 0, n = git_tree_entrycount(source.get()); i < n; ++i) {
      const char* name = git_tree_entry_name(git_tree_entry_byindex(source.get(), i));
      if (node.entries.contains(std::string_view(name))) continue;
      if (int rc = git_treebuilder_remove(bld, name); rc < 0) return std::unexpected(GitError(rc));
      differs = true;
    }
  }
  if (!differs) {
    node.sha = node.stored;
    return node.sha;
  }
  git_oid written;
  if (int rc = git_treebuilder_write(&written, bld); rc < 0) return std::unexpected(GitError(rc));
  node.sha = OidToSHA(&written);
  return node.sha;
}

// Writes once: later calls give the same SHA, and the builder takes no more changes. A failure is
// kept too and returned again without another try.
base::Result<std::string> GitTreeBuilder::Write() {
  if (oid_) return *oid_;
  if (err_) return std::unexpected(err_);
  auto sha = WriteNode(*root_);
  if (!sha) {
    err_ = sha.error();
    return std::unexpected(err_);
  }
  oid_ = *sha;
  return *oid_;
}

// Writes the builder if that has not been done, so asking for the view closes it to changes. The
// view is kept for later calls.
base::Result<storeapi::TreePtr> GitTreeBuilder::Tree() {
  if (view_) return view_;
  if (!oid_) {
    if (err_) return std::unexpected(err_);
    if (auto written = Write(); !written) return std::unexpected(written.error());
  }
  auto tree = LookupTreeBySHA(repo_.get(), *oid_);
  if (!tree) {
    err_ = tree.error();
    return std::unexpected(err_);
  }
  // Qualified because Tree alone means this method here.
  view_ = internal::Tree::OfTree(repo_, *tree);
  return view_;
}

// Empty until Write or Tree has succeeded; asking for it writes nothing.
std::string GitTreeBuilder::SHA() { return oid_.value_or(""); }

storeapi::TreePtr GitTreeBuilder::TreeAt(std::string_view path) {
  auto tree = Tree();
  if (!tree) return internal::Tree::OfError(repo_, tree.error());
  return (*tree)->TreeAt(path);
}

// Each reading method below goes through the written tree, so the first read ends the building,
// and a later write is refused.
#define VIEW_OR_RETURN(view) ASSIGN_OR_RETURN(storeapi::TreePtr view, Tree())

base::Error GitTreeBuilder::EachEntry(std::string_view path, const storeapi::EntryFunc& fn) {
  VIEW_OR_RETURN(view);
  return view->EachEntry(path, fn);
}
base::Result<std::vector<std::string>> GitTreeBuilder::Entries(std::string_view path) {
  VIEW_OR_RETURN(view);
  return view->Entries(path);
}
base::Result<storeapi::TreeEntry> GitTreeBuilder::Entry(std::string_view path) {
  VIEW_OR_RETURN(view);
  return view->Entry(path);
}
base::Result<std::string> GitTreeBuilder::EntryBytes(std::string_view path) {
  VIEW_OR_RETURN(view);
  return view->EntryBytes(path);
}
base::Result<bool> GitTreeBuilder::EntryExists(std::string_view path) {
  VIEW_OR_RETURN(view);
  return view->EntryExists(path);
}
base::Result<std::string> GitTreeBuilder::EntrySHA(std::string_view path) {
  VIEW_OR_RETURN(view);
  return view->EntrySHA(path);
}
base::Result<int64_t> GitTreeBuilder::EntrySize(std::string_view path) {
  VIEW_OR_RETURN(view);
  return view->EntrySize(path);
}

#undef VIEW_OR_RETURN

base::Result<storeapi::TreePtr> Repository::GetTree(std::string_view sha) {
  ASSIGN_OR_RETURN(TreeHandle tree, LookupTreeBySHA(repo_.get(), sha));
  return Tree::OfTree(repo_, std::move(tree));
}

storeapi::TreeBuilderPtr Repository::NewTreeBuilder() { return GitTreeBuilder::New(repo_); }

// A view or a builder of this kind gives its tree directly. Any other tree is known only by its
// root's SHA and must be in this repository's store.
base::Result<TreeHandle> Repository::ToGitTree(const storeapi::TreePtr& tree) {
  if (auto* view = dynamic_cast<internal::Tree*>(tree.get())) return view->Resolve();
  if (auto* builder = dynamic_cast<internal::GitTreeBuilder*>(tree.get())) {
    ASSIGN_OR_RETURN(storeapi::TreePtr written, builder->Tree());
    // The cast holds because Tree makes its view with OfTree; GetTree below does the same.
    return static_cast<internal::Tree*>(written.get())->Resolve();
  }
  ASSIGN_OR_RETURN(std::string sha, tree->EntrySHA(""));
  ASSIGN_OR_RETURN(storeapi::TreePtr own, GetTree(sha));
  return static_cast<internal::Tree*>(own.get())->Resolve();
}

}  // namespace store::g2g::internal
