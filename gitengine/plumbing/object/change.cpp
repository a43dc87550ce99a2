/*
 * Turns the node-level differences between two trees into changes with a name, tree and entry on
 * each side. DiffTreeContext wraps both trees as root nodes, lets the merkletrie comparison find
 * the differing paths, and converts the two paths of each result. A side that does not exist
 * becomes an empty entry, and it is from this emptiness that Action tells insertion, deletion and
 * modification apart; Files, String and Path build on the same rule.
 */
#include "gitengine/plumbing/object/change.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "gitengine/plumbing/object/treenoder.h"
#include "gitengine/utils/merkletrie/difftree.h"

namespace gitengine::plumbing::object {
namespace {

using utils::merkletrie::Action;
namespace noder = utils::merkletrie::noder;

base::Result<ChangeEntry> NewChangeEntry(const noder::Path& p) {
  // An empty path is no error: it is the missing side of an insertion or deletion.
  if (p.Empty()) return ChangeEntry{};
  auto* tn = dynamic_cast<const TreeNoder*>(p.Last().get());
  if (!tn) return std::unexpected(base::Error::New("cannot transform non-TreeNoders"));
  return ChangeEntry{p.String(), tn->Parent(), tn->Entry()};
}

bool SameNodeHash(const noder::Hasher& a, const noder::Hasher& b) {
  auto x = a.Hash();
  auto y = b.Hash();
  // Comparing the lengths first keeps memcmp within both buffers; hashes of unequal length count
  // as different.
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
}

}  // namespace

base::Result<Action> Change::Action() const {
  if (From.Empty() && To.Empty()) return std::unexpected(ErrMalformedChange);
  if (From.Empty()) return Action::Insert;
  if (To.Empty()) return Action::Delete;
  return Action::Modify;
}

base::Result<ChangeFiles> Change::Files() const {
  ASSIGN_OR_RETURN(auto action, Action());
  ChangeFiles files;
  if (action == Action::Insert || action == Action::Modify) {
    if (!To.TreeEntry.Mode.IsFile()) return ChangeFiles{};
    ASSIGN_OR_RETURN(files.To, To.Tree->TreeEntryFile(To.TreeEntry));
  }
  if (action == Action::Delete || action == Action::Modify) {
    // The new side may already be loaded by now. Returning a fresh value drops it, so a submodule
    // replaced by a file yields neither side instead of looking like an insertion.
    if (!From.TreeEntry.Mode.IsFile()) return ChangeFiles{};
    ASSIGN_OR_RETURN(files.From, From.Tree->TreeEntryFile(From.TreeEntry));
  }
  return files;
}

std::string Change::String() const {
  auto action = Action();
  if (!action) return "malformed change";
  return fmt::format("<Action: {}, Path: {}>", utils::merkletrie::String(*action), Path());
}

void Changes::Sort() {
  // std::sort is not stable, so changes with equal paths, such as a deletion and an insertion of
  // one name, may come out in either order.
  std::sort(begin(), end(), [](const Change& a, const Change& b) { return a.Path() < b.Path(); });
}

std::string Changes::String() const {
  std::string out = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ", ";
    out += (*this)[i].String();
  }
  return out + "]";
}

base::Result<Changes> DiffTree(const std::shared_ptr<Tree>& from, const std::shared_ptr<Tree>& to) {
  return DiffTreeContext(base::Context::Background(), from, to);
}

base::Result<Changes> DiffTreeContext(const base::Context& ctx, const std::shared_ptr<Tree>& from,
                                      const std::shared_ptr<Tree>& to) {
  auto found = utils::merkletrie::DiffTreeContext(ctx, NewTreeRootNode(from), NewTreeRootNode(to), SameNodeHash);
  if (!found) {
    // The comparison's own cancellation error is swapped for this namespace's ErrCanceled, the one
    // callers are told to expect; other errors pass unchanged.
    if (base::Is(found.error(), utils::merkletrie::ErrCanceled)) return std::unexpected(ErrCanceled);
    return std::unexpected(found.error());
  }
  Changes changes;
  changes.reserve(found->size());
  for (size_t i = 0; i < found->size(); ++i) {
    const auto& c = (*found)[i];
    auto from_entry = NewChangeEntry(c.From);
    if (!from_entry) {
      return std::unexpected(base::Errorf("change #{}: From field: {}", i, from_entry.error().Message()));
    }
    auto to_entry = NewChangeEntry(c.To);
    if (!to_entry) return std::unexpected(base::Errorf("change #{}: To field: {}", i, to_entry.error().Message()));
    changes.push_back(Change{std::move(*from_entry), std::move(*to_entry)});
  }
  return changes;
}

}  // namespace gitengine::plumbing::object
