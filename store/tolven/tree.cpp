// The read-only tree view and the refused tree builder.
#include <algorithm>
#include <span>

#include "base/io.h"
#include "gitengine/plumbing/object/blob.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/repository.h"
#include "store/internal/tree_path.h"
#include "store/tolven/internal/repository.h"

namespace store::tolven::internal {
namespace {

namespace object = gitengine::plumbing::object;
namespace filemode = gitengine::plumbing::filemode;
using store::internal::CleanTreePath;
using store::internal::IsRootPath;
using store::internal::JoinTreePath;
using store::internal::SplitTreePath;
using TreePtr = std::shared_ptr<object::Tree>;

// Regular, group-writable, executable files and symbolic links are blobs;
// directories and submodules are trees.
storeapi::ObjectType TypeOf(filemode::FileMode mode) {
  return mode.IsFile() ? storeapi::ObjectBlob : storeapi::ObjectTree;
}

// A blob's content read into a string of its size: read in growing chunks,
// each of a page of thousands of small layers held 32 KiB while the export
// kept it.
base::Result<std::string> ReadBlob(base::Reader& r, size_t size) {
  // One Read may give fewer bytes than asked, so the string is filled in steps. With size 10 and
  // reads of 4 and 6, got goes to 4, then 10, and the loop ends. With size 0 the loop is skipped
  // and ReadAll does all the reading.
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    auto n = r.Read(std::span(reinterpret_cast<std::byte*>(out.data()) + got, size - got));
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) return std::unexpected(n.error());
      // The content ended before the stated size, so the unfilled zero bytes are cut off: size 10
      // with 4 bytes read gives a string of 4.
      out.resize(got);
      return out;
    }
    got += *n;
  }
  // Whatever follows the size the object gave, as a plain read would.
  ASSIGN_OR_RETURN(std::string rest, base::ReadAll(r));
  out += rest;
  return out;
}

// Tells a path that is absent from a failed lookup: EntryExists turns these two errors into false
// and returns the others as errors.
bool IsNotFoundInTree(const base::Error& err) {
  return base::Is(err, object::ErrDirectoryNotFound) || base::Is(err, object::ErrEntryNotFound);
}

// A view works from a commit and a scope, from a tree already loaded, or from an error alone. Load
// turns the first into the second on demand. When tree_ and commit_ are both null, err_ must be
// set, because only the err_ checks keep Load from dereferencing a null commit_.
class Tree : public storeapi::Tree {
 public:
  Tree(EngineRepo repo, std::shared_ptr<object::Commit> commit, TreePtr tree, std::string scope, base::Error err)
      : commit_(std::move(commit)),
        repo_(std::move(repo)),
        tree_(std::move(tree)),
        scope_(std::move(scope)),
        err_(std::move(err)) {}

  base::Error EachEntry(std::string_view path, const storeapi::EntryFunc& fn) override {
    // An empty callback ends here with success, even when err_ is set.
    if (!fn) return {};
    RETURN_IF_ERROR(err_);
    ASSIGN_OR_RETURN(TreePtr tree, TreeAtPath(path));
    return WalkBelow(tree, [&](const object::TreeWalker::Item& item) -> base::Error {
      fn({item.Entry.Name, item.Entry.Hash.String(), TypeOf(item.Entry.Mode)});
      return {};
    });
  }

  base::Result<std::vector<std::string>> Entries(std::string_view path) override {
    RETURN_IF_ERROR(err_);
    ASSIGN_OR_RETURN(TreePtr tree, TreeAtPath(path));
    std::vector<std::string> paths;
    RETURN_IF_ERROR(WalkBelow(tree, [&](const object::TreeWalker::Item& item) -> base::Error {
      paths.push_back(item.Name);
      return {};
    }));
    return paths;
  }

  base::Result<storeapi::TreeEntry> Entry(std::string_view path) override {
    RETURN_IF_ERROR(err_);
    auto entry = FindEntry(path);
    if (!entry) return std::unexpected(base::Wrap(entry.error(), "failed to lookup object"));
    return storeapi::TreeEntry{SplitTreePath(path).second, entry->Hash.String(), TypeOf(entry->Mode)};
  }

  base::Result<std::string> EntryBytes(std::string_view path) override {
    RETURN_IF_ERROR(err_);
    ASSIGN_OR_RETURN(object::TreeEntry entry, FindEntry(path));
    auto blob = object::GetBlob(repo_->Storer().get(), entry.Hash);
    if (!blob) return std::unexpected(base::Wrap(blob.error(), "failed to lookup blob"));
    auto reader = (*blob)->Reader();
    if (!reader) return std::unexpected(base::Wrap(reader.error(), "failed to get a reader to the content"));
    // A negative Size is raised to 0 before the cast, since -1 as size_t would ask for a huge
    // string.
    auto bytes = ReadBlob(**reader, static_cast<size_t>(std::max<int64_t>((*blob)->Size, 0)));
    // Close runs before either result is checked, so a failed read closes the reader too. A read
    // error takes precedence over a close error.
    base::Error closed = (*reader)->Close();
    if (!bytes) return std::unexpected(bytes.error());
    RETURN_IF_ERROR(closed);
    return bytes;
  }

  base::Result<bool> EntryExists(std::string_view path) override {
    RETURN_IF_ERROR(err_);
    auto entry = FindEntry(path);
    if (entry) return true;
    if (IsNotFoundInTree(entry.error())) return false;
    return std::unexpected(entry.error());
  }

  base::Result<std::string> EntrySHA(std::string_view path) override {
    RETURN_IF_ERROR(err_);
    // The root is not an entry of any tree in the view, so its id is the loaded tree's own hash.
    if (IsRootPath(path)) {
      ASSIGN_OR_RETURN(TreePtr tree, Load());
      return tree->Hash.String();
    }
    ASSIGN_OR_RETURN(object::TreeEntry entry, FindEntry(path));
    return entry.Hash.String();
  }

  base::Result<int64_t> EntrySize(std::string_view path) override {
    RETURN_IF_ERROR(err_);
    auto entry = FindEntry(path);
    if (!entry) return std::unexpected(base::Wrapf(entry.error(), "could not find given entry at {}", path));
    if (entry->Mode.IsFile()) {
      auto size = BlobSize(entry->Hash);
      if (!size) {
        return std::unexpected(base::Wrapf(size.error(), "could not find entry file for entry {}", entry->Hash.String()));
      }
      return size;
    }
    // What is not a file is sized as a tree: the files below it are added up, so files of 3 and 5
    // bytes give 8. One size that cannot be read fails the call instead of giving a partial total.
    auto tree = TreeAtPath(path);
    if (!tree) return std::unexpected(base::Wrapf(tree.error(), "could not find tree {}", path));
    int64_t total = 0;
    RETURN_IF_ERROR(WalkBelow(*tree, [&](const object::TreeWalker::Item& item) -> base::Error {
      if (!item.Entry.Mode.IsFile()) return {};
      auto size = BlobSize(item.Entry.Hash);
      if (!size) {
        return base::Wrapf(size.error(), "could not find blob for entry {} ({})", item.Name,
                           item.Entry.Hash.String());
      }
      total += *size;
      return {};
    }));
    return total;
  }

  // The id of the view's tree; empty when it cannot be loaded (a missing
  // object of a partial repository, a scope that does not exist).
  std::string SHA() override {
    // A plain string cannot carry an error, so err_ gives an empty id. The check also keeps Load
    // from running on a view with neither tree nor commit.
    if (err_) return "";
    auto tree = Load();
    return tree ? (*tree)->Hash.String() : std::string();
  }

  storeapi::TreePtr TreeAt(std::string_view path) override {
    // With a commit, the child only gets a longer scope and nothing is read, so a path that does
    // not exist shows up at the child's first load. An err_ is passed down the same way.
    if (err_ || commit_) {
      return std::make_shared<Tree>(repo_, commit_, nullptr, CleanTreePath(JoinTreePath(scope_, path)), err_);
    }
    // Without a commit the child could not load its tree later, so the subtree is resolved now. A
    // failure becomes the child's err_, since this method cannot return an error.
    auto sub = TreeAtPath(path);
    if (!sub) return std::make_shared<Tree>(repo_, nullptr, nullptr, "", sub.error());
    return std::make_shared<Tree>(repo_, nullptr, std::move(*sub), "", base::Error());
  }

  storeapi::TreeBuilderPtr TreeBuilder() override { return NewRefusedTreeBuilder(); }

 private:
  // Callers check err_ first, as this needs tree_ or commit_ to be set. scope_ matters only when
  // loading from the commit; a tree given at construction is used as it is.
  base::Result<TreePtr> Load() {
    if (tree_) return tree_;
    ASSIGN_OR_RETURN(TreePtr root, object::GetTree(commit_->Storer(), commit_->TreeHash));
    if (!IsRootPath(CleanTreePath(scope_))) {
      ASSIGN_OR_RETURN(root, root->Subtree(CleanTreePath(scope_)));
    }
    // Stored only after the steps above succeed, so a failed load leaves tree_ null and the next
    // call tries again.
    tree_ = std::move(root);
    return tree_;
  }

  // The path is relative to the view's tree, which Load has already narrowed to scope_, so scope_
  // must not be joined to it again.
  base::Result<object::TreeEntry> FindEntry(std::string_view path) {
    ASSIGN_OR_RETURN(TreePtr tree, Load());
    return tree->FindEntry(CleanTreePath(path));
  }

  // "" and "." give the view's own tree.
  base::Result<TreePtr> TreeAtPath(std::string_view path) {
    if (IsRootPath(CleanTreePath(path))) return Load();
    ASSIGN_OR_RETURN(object::TreeEntry entry, FindEntry(path));
    return object::GetTree(repo_->Storer().get(), entry.Hash);
  }

  base::Result<int64_t> BlobSize(const gitengine::plumbing::Hash& id) {
    return repo_->Storer()->EncodedObjectSize(id);
  }

  // Every entry below `tree`, depth first, a directory before its content.
  // A subtree that cannot be read fails the walk: a listing that looks
  // complete must be complete.
  static base::Error WalkBelow(const TreePtr& tree,
                               const std::function<base::Error(const object::TreeWalker::Item&)>& fn) {
    object::TreeWalker walker(tree, true);
    std::string current;
    for (;;) {
      auto item = walker.Next();
      if (!item) {
        // ErrEOF is the normal end of the walk, so a tree without entries gives success and fn is
        // not called.
        if (item.error() == base::ErrEOF) return {};
        return base::Wrapf(item.error(), "could not find entry {}", current);
      }
      current = item->Name;
      // An error from fn stops the walk and is returned without further wrapping, so the message
      // EntrySize builds reaches its caller unchanged.
      RETURN_IF_ERROR(fn(*item));
    }
  }

  std::shared_ptr<object::Commit> commit_;  // null for a view of a stored tree
  // May be null when err_ is set, as in the view RefusedTreeBuilder::TreeAt returns.
  EngineRepo repo_;
  TreePtr tree_;       // loaded on first use, then kept
  std::string scope_;  // below the commit's root tree
  base::Error err_;    // inherited; every operation reports it first
};

// Answers with ErrNotImplemented wherever the return type can carry an error. SHA gives an empty
// string instead, and TreeAt gives a view whose err_ is that error, so the refusal appears when
// the view is used.
class RefusedTreeBuilder : public storeapi::TreeBuilder, public std::enable_shared_from_this<RefusedTreeBuilder> {
 public:
  base::Error EachEntry(std::string_view, const storeapi::EntryFunc&) override { return storeapi::ErrNotImplemented; }
  base::Result<std::vector<std::string>> Entries(std::string_view) override { return Refused(); }
  base::Result<storeapi::TreeEntry> Entry(std::string_view) override { return Refused(); }
  base::Result<std::string> EntryBytes(std::string_view) override { return Refused(); }
  base::Result<bool> EntryExists(std::string_view) override { return Refused(); }
  base::Result<std::string> EntrySHA(std::string_view) override { return Refused(); }
  base::Result<int64_t> EntrySize(std::string_view) override { return Refused(); }
  std::string SHA() override { return ""; }
  storeapi::TreePtr TreeAt(std::string_view) override {
    // The qualifier is needed because the Tree() method of this class hides the type of the same
    // name.
    return std::make_shared<internal::Tree>(nullptr, nullptr, nullptr, "", storeapi::ErrNotImplemented);
  }
  // shared_from_this needs the object to be owned by a shared_ptr already, so create builders
  // through NewRefusedTreeBuilder.
  storeapi::TreeBuilderPtr TreeBuilder() override { return shared_from_this(); }
  base::Error Remove(std::string_view) override { return storeapi::ErrNotImplemented; }
  base::Error WriteBlob(std::string_view, std::string_view) override { return storeapi::ErrNotImplemented; }
  base::Error WriteEntry(std::string_view, std::string_view, storeapi::ObjectType) override {
    return storeapi::ErrNotImplemented;
  }
  base::Error WriteTree(std::string_view, const storeapi::TreePtr&) override { return storeapi::ErrNotImplemented; }
  base::Result<std::string> Write() override { return Refused(); }
  base::Result<storeapi::TreePtr> Tree() override { return Refused(); }

 private:
  // A bare std::unexpected converts to a Result of any value type, so one helper serves methods
  // with different results.
  static std::unexpected<base::Error> Refused() { return std::unexpected(storeapi::ErrNotImplemented); }
};

}  // namespace

// The commit must not be null, because Load dereferences it. Nothing is read here, so a wrong
// scope is reported by the first operation that loads the tree.
storeapi::TreePtr NewCommitTree(EngineRepo repo, std::shared_ptr<object::Commit> commit, std::string scope) {
  return std::make_shared<Tree>(std::move(repo), std::move(commit), nullptr, std::move(scope), base::Error());
}

// The tree must not be null: with no commit and no error set, Load would have nothing to read
// from.
storeapi::TreePtr NewTree(EngineRepo repo, std::shared_ptr<object::Tree> tree) {
  return std::make_shared<Tree>(std::move(repo), nullptr, std::move(tree), "", base::Error());
}

storeapi::TreeBuilderPtr NewRefusedTreeBuilder() { return std::make_shared<RefusedTreeBuilder>(); }

}  // namespace store::tolven::internal
