// Commits of the worktree's index: its trees are written bottom-up, then the
// commit, and what HEAD names moves to it.
#include <map>

#include "base/io.h"
#include "base/text.h"
#include "gitengine/plumbing/filemode/filemode.h"
#include "gitengine/plumbing/format/index/index.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/openpgp.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/repository.h"
#include "gitengine/worktree.h"

namespace gitengine {
namespace {

namespace index = plumbing::format::index;
namespace object = plumbing::object;
namespace filemode = plumbing::filemode;
using plumbing::Hash;

// Git's tree order: names byte by byte, a folder's name as if it ended in "/".
bool TreeEntryLess(const object::TreeEntry& a, const object::TreeEntry& b) {
  std::string x = a.Name, y = b.Name;
  if (a.Mode == filemode::Dir) x += '/';
  if (b.Mode == filemode::Dir) y += '/';
  return x < y;
}

// The trees of one index, by folder path ("" for the root).
class TreeBuilder {
 public:
  explicit TreeBuilder(storage::Storer& s) : s_(s) {}

  base::Result<Hash> Build(const index::Index& idx) {
    RETURN_IF_ERROR(Check(idx));
    trees_[""];
    for (const auto& e : idx.Entries) {
      std::string parent;
      std::string_view rest = e->Name;
      for (;;) {
        const size_t slash = rest.find('/');
        const std::string_view element = rest.substr(0, slash);
        const std::string path = parent.empty() ? std::string(element) : parent + "/" + std::string(element);
        if (!trees_.contains(path)) {
          if (slash == std::string_view::npos) {
            trees_[parent].push_back({std::string(element), e->Mode, e->Hash});
          } else {
            trees_[parent].push_back({std::string(element), filemode::Dir, Hash()});
            trees_[path];
          }
        }
        if (slash == std::string_view::npos) break;
        parent = path;
        rest.remove_prefix(slash + 1);
      }
    }
    return Store("");
  }

 private:
  // One tree per folder needs one entry per path, each naming a stored
  // object; conflict stages or a path below a file would give a tree two
  // entries of one name, and a zero id an entry that names nothing.
  static base::Error Check(const index::Index& idx) {
    std::map<std::string_view, const index::Entry*> by_name;
    for (const auto& e : idx.Entries) {
      if (e->Mode != filemode::Dir && e->Hash.IsZero()) {
        return base::Wrapf(ErrIndexEntryWithoutObject, "{}", base::Quote(e->Name));
      }
      if (!by_name.emplace(e->Name, e.get()).second) {
        return base::Wrapf(ErrDuplicateIndexEntry, "{}", base::Quote(e->Name));
      }
    }
    for (const auto& [name, e] : by_name) {
      for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
        if (by_name.contains(name.substr(0, slash))) {
          return base::Wrapf(ErrDuplicateIndexEntry, "{} lies below the file {}", base::Quote(name),
                             base::Quote(name.substr(0, slash)));
        }
      }
    }
    return {};
  }

  base::Result<Hash> Store(const std::string& path) {
    std::vector<object::TreeEntry>& entries = trees_[path];
    std::sort(entries.begin(), entries.end(), TreeEntryLess);
    for (object::TreeEntry& e : entries) {
      if (e.Mode != filemode::Dir) continue;
      ASSIGN_OR_RETURN(e.Hash, Store(path.empty() ? e.Name : path + "/" + e.Name));
    }
    object::Tree t;
    t.Entries = entries;
    auto obj = s_.NewEncodedObject();
    RETURN_IF_ERROR(t.Encode(*obj));
    if (!s_.HasEncodedObject(obj->Hash())) return obj->Hash();
    return s_.SetEncodedObject(obj);
  }

  storage::Storer& s_;
  std::map<std::string, std::vector<object::TreeEntry>> trees_;
};

}  // namespace

base::Result<Hash> Worktree::Commit(std::string_view message, CommitOptions& o) {
  RETURN_IF_ERROR(o.Validate(*r_));
  auto& s = *r_->Storer();
  if (o.All) {
    // Modified and deleted tracked files; new files stay untracked.
    ASSIGN_OR_RETURN(gitengine::Status status, Status());
    for (const auto& [path, fs] : status.Files) {
      if (fs.Worktree != StatusCode::Modified && fs.Worktree != StatusCode::Deleted) continue;
      if (auto added = Add(path); !added) return std::unexpected(added.error());
    }
  }
  ASSIGN_OR_RETURN(index::Index idx, s.Index());
  ASSIGN_OR_RETURN(Hash tree, TreeBuilder(s).Build(idx));

  object::Commit c;
  c.Author = *o.Author;
  c.Committer = *o.Committer;
  c.Message = std::string(message);
  c.TreeHash = tree;
  c.ParentHashes = o.Parents;
  if (o.SignKey) {
    plumbing::MemoryObject unsigned_commit;
    RETURN_IF_ERROR(c.Encode(unsigned_commit));
    ASSIGN_OR_RETURN(auto r, unsigned_commit.Reader());
    ASSIGN_OR_RETURN(std::string data, base::ReadAll(*r));
    ASSIGN_OR_RETURN(c.PGPSignature,
                     object::SignArmoredDetached(o.SignKey->ArmoredSecretKey, o.SignKey->Passphrase, base::AsBytes(data)));
  }
  auto obj = s.NewEncodedObject();
  RETURN_IF_ERROR(c.Encode(*obj));
  ASSIGN_OR_RETURN(Hash id, s.SetEncodedObject(obj));
  RETURN_IF_ERROR(UpdateHEAD(id));
  return id;
}

}  // namespace gitengine
