/*
 * Merges two ordered walks into one list of changes. Each turn of the main loop looks at the
 * current node of both sides: the one whose path sorts first is missing on the other side, so its
 * whole subtree becomes insertions or deletions and only that walk moves on. Nodes with equal
 * paths go to CompareNodes, which passes over them, records changes or lets both walks enter. A
 * walk that has run out shows an empty current path, and the loop ends when both are empty.
 */
#include "gitengine/utils/merkletrie/difftree.h"

#include <fmt/format.h>

#include "base/io.h"
#include "gitengine/utils/merkletrie/iter.h"

namespace gitengine::utils::merkletrie {
namespace {

// Each side's failures carry the side's name and the cause's text.
base::Error SideError(std::string_view side, const base::Error& err) {
  return base::Error::New(fmt::format("{}: {}", side, err.Message()));
}

// One trie's iterator and its current node (empty at its end).
struct Side {
  std::string_view name;
  Iter iter;
  noder::Path current;

  base::Error Advance(bool enter) {
    auto next = enter ? iter.Step() : iter.Next();
    if (next) {
      current = std::move(*next);
      return {};
    }
    // Cleared before the error is looked at, because an empty path is how the main loop recognises
    // the end of this side; the end itself is no failure.
    current = {};
    if (base::Is(next.error(), base::ErrEOF)) return {};
    return SideError(name, next.error());
  }
};

base::Result<Side> Start(std::string_view name, const noder::NoderPtr& root) {
  auto it = NewIter(root);
  if (!it) return std::unexpected(SideError(name, it.error()));
  Side s{name, std::move(*it), {}};
  RETURN_IF_ERROR(s.Advance(false));
  return s;
}

// The insertions below a node of the second trie, the deletions below one of
// the first; a noder's failure names its trie.
base::Error AddInserts(Changes& changes, const noder::Path& p) {
  base::Error err = changes.AddRecursiveInsert(p);
  return err ? SideError("to", err) : err;
}
base::Error AddDeletes(Changes& changes, const noder::Path& p) {
  base::Error err = changes.AddRecursiveDelete(p);
  return err ? SideError("from", err) : err;
}

struct DoubleIter {
  Side from;
  Side to;
  const noder::Equal& hash_equal;

  base::Error AdvanceBoth(bool enter) {
    RETURN_IF_ERROR(from.Advance(enter));
    return to.Advance(enter);
  }

  // Both sides are at nodes with the same path.
  base::Error CompareNodes(Changes& changes) {
    bool same_hash = hash_equal(from.current, to.current);
    auto from_children = from.current.NumChildren();
    if (!from_children) return SideError("from", from_children.error());
    auto to_children = to.current.NumChildren();
    if (!to_children) return SideError("to", to_children.error());
    bool from_dir = from.current.IsDir();
    bool to_dir = to.current.IsDir();

    if (same_hash) return AdvanceBoth(false);
    if (!from_dir && !to_dir) {
      changes.Add(NewModify(from.current, to.current));
      return AdvanceBoth(false);
    }
    // A file on one side and a folder on the other cannot be a modification: the deletions go
    // first, then the insertions, as in "Delete a;Insert a/x;Insert a/y;".
    if (from_dir != to_dir) {
      RETURN_IF_ERROR(AddDeletes(changes, from.current));
      RETURN_IF_ERROR(AddInserts(changes, to.current));
      return AdvanceBoth(false);
    }
    if (*from_children == 0) {
      RETURN_IF_ERROR(AddInserts(changes, to.current));
      return AdvanceBoth(false);
    }
    if (*to_children == 0) {
      RETURN_IF_ERROR(AddDeletes(changes, from.current));
      return AdvanceBoth(false);
    }
    // Two non-empty folders that differ: both walks go down one level and their children meet in
    // the next turns.
    return AdvanceBoth(true);
  }
};

}  // namespace

base::Result<Changes> DiffTreeContext(const base::Context& ctx, const noder::NoderPtr& from,
                                      const noder::NoderPtr& to, const noder::Equal& hash_equal) {
  ASSIGN_OR_RETURN(Side from_side, Start("from", from));
  ASSIGN_OR_RETURN(Side to_side, Start("to", to));
  DoubleIter ii{std::move(from_side), std::move(to_side), hash_equal};
  Changes changes;
  for (;;) {
    if (ctx.Err()) return std::unexpected(ErrCanceled);
    const bool has_from = !ii.from.current.Empty();
    const bool has_to = !ii.to.current.Empty();
    if (!has_from && !has_to) return changes;
    // A side that has ended counts as the larger one. With b on the first side and a on the
    // second, cmp is positive and a is inserted; the second side is then empty, so cmp is -1 and b
    // is deleted.
    int cmp = !has_from ? 1 : !has_to ? -1 : ii.from.current.Compare(ii.to.current);
    if (cmp > 0) {
      RETURN_IF_ERROR(AddInserts(changes, ii.to.current));
      RETURN_IF_ERROR(ii.to.Advance(false));
    } else if (cmp < 0) {
      RETURN_IF_ERROR(AddDeletes(changes, ii.from.current));
      RETURN_IF_ERROR(ii.from.Advance(false));
    } else {
      RETURN_IF_ERROR(ii.CompareNodes(changes));
    }
  }
}

base::Result<Changes> DiffTree(const noder::NoderPtr& from, const noder::NoderPtr& to,
                               const noder::Equal& hash_equal) {
  return DiffTreeContext(base::Context::Background(), from, to, hash_equal);
}

}  // namespace gitengine::utils::merkletrie
