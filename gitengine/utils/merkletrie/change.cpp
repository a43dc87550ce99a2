/*
 * Builds and classifies changes, and expands a path into one change per file. The kind of a change
 * is not stored but read from which of its two paths is empty.
 */
#include "gitengine/utils/merkletrie/change.h"

#include "base/io.h"
#include "gitengine/utils/merkletrie/iter.h"

namespace gitengine::utils::merkletrie {

std::string_view String(Action a) {
  switch (a) {
    case Action::Insert: return "Insert";
    case Action::Delete: return "Delete";
    case Action::Modify: return "Modify";
  }
  return "";
}

base::Result<Action> Change::Action() const {
  // Tested first, since a change with both sides empty would otherwise pass for an insertion.
  if (From.Empty() && To.Empty()) return std::unexpected(ErrMalformedChange);
  if (From.Empty()) return Action::Insert;
  if (To.Empty()) return Action::Delete;
  return Action::Modify;
}

Change NewInsert(noder::Path to) { return Change{{}, std::move(to)}; }
Change NewDelete(noder::Path from) { return Change{std::move(from), {}}; }
Change NewModify(noder::Path from, noder::Path to) { return Change{std::move(from), std::move(to)}; }

base::Error Changes::AddRecursiveInsert(const noder::Path& path) { return AddRecursive(path, true); }
base::Error Changes::AddRecursiveDelete(const noder::Path& path) { return AddRecursive(path, false); }

base::Error Changes::AddRecursive(const noder::Path& path, bool insert) {
  auto add = [&](noder::Path p) { Add(insert ? NewInsert(std::move(p)) : NewDelete(std::move(p))); };
  // Handled apart because the iterator starts below the path and would never yield the file
  // itself.
  if (!path.IsDir()) {
    add(path);
    return {};
  }
  ASSIGN_OR_RETURN(auto it, NewIterFromPath(path));
  for (;;) {
    auto current = it.Step();
    if (!current) {
      if (base::Is(current.error(), base::ErrEOF)) return {};
      return current.error();
    }
    // Step still enters folders, but they get no change of their own, so an empty folder adds
    // nothing.
    if (!current->IsDir()) add(std::move(*current));
  }
}

}  // namespace gitengine::utils::merkletrie
