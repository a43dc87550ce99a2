// The file-level changes between two git trees.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/utils/merkletrie/change.h"

namespace gitengine::plumbing::object {

inline const base::Error ErrMalformedChange = base::Error::New("malformed change: empty from and to");

// One side of a change; every field empty for a side that does not exist.
struct ChangeEntry {
  std::string Name;                    // the full slash path from the compared root
  std::shared_ptr<object::Tree> Tree;  // the tree that holds the entry
  object::TreeEntry TreeEntry;

  bool Empty() const { return Name.empty() && !Tree && TreeEntry == object::TreeEntry{}; }
};

class Patch;

struct ChangeFiles {
  std::optional<object::File> From;
  std::optional<object::File> To;
};

struct Change {
  ChangeEntry From;
  ChangeEntry To;

  // Insert without From, Delete without To, Modify with both.
  base::Result<utils::merkletrie::Action> Action() const;
  // Both sides' files; none (and no failure) when a side is not a file
  // (a submodule, for example).
  base::Result<ChangeFiles> Files() const;
  // "<Action: Modify, Path: a/b>".
  std::string String() const;
  // The new side's name for an insertion, else the old side's.
  const std::string& Path() const { return From.Empty() ? To.Name : From.Name; }
  // The patch of this one change (patch.h); ErrCanceled once `ctx` ends.
  base::Result<object::Patch> Patch() const;
  base::Result<object::Patch> PatchContext(const base::Context& ctx) const;
};

class Changes : public std::vector<Change> {
 public:
  // By path, byte by byte.
  bool Less(size_t i, size_t j) const { return (*this)[i].Path() < (*this)[j].Path(); }
  void Sort();
  // "[<...>, <...>]".
  std::string String() const;
  // The patch of all the changes in list order (patch.h); ErrCanceled once `ctx` ends.
  base::Result<object::Patch> Patch() const;
  base::Result<object::Patch> PatchContext(const base::Context& ctx) const;
};

// The changes from `from` to `to`; either may be null. Equal subtrees are
// never opened; a subtree that cannot be read fails the comparison.
// ErrCanceled once `ctx` ends.
base::Result<Changes> DiffTree(const std::shared_ptr<Tree>& from, const std::shared_ptr<Tree>& to);
base::Result<Changes> DiffTreeContext(const base::Context& ctx, const std::shared_ptr<Tree>& from,
                                      const std::shared_ptr<Tree>& to);

}  // namespace gitengine::plumbing::object
