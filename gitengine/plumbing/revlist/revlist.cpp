#include "gitengine/plumbing/revlist/revlist.h"

#include <string>
#include <utility>

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/id_map.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/tag.h"
#include "gitengine/plumbing/object/tree.h"

namespace gitengine::plumbing::revlist {
namespace {

// The ids met so far.
struct Met {};
using IdSet = plumbing::IdMap<Met>;

// One listing over one storage. Commits, trees and blobs are reported once;
// history and subtrees already reported (or ignored) are cut off where they
// start. Objects are read in place: of a commit only its tree and parents,
// of a tree its entries as views into its content.
class Listing {
 public:
  // `seen` holds the ids to ignore. With `keep_result` the reported ids are
  // also kept in report order.
  Listing(storer::EncodedObjectStorer* s, IdSet seen, bool keep_result)
      : s_(s), seen_(std::move(seen)), keep_result_(keep_result) {}

  // With `tolerate_missing`, a root that meets a missing object is left
  // there, keeping what it reported so far.
  [[nodiscard]] base::Error Run(const std::vector<plumbing::Hash>& roots, bool tolerate_missing) {
    for (const auto& h : roots) {
      base::Error err = Process(h);
      if (err && !(tolerate_missing && base::Is(err, plumbing::ErrObjectNotFound))) return err;
    }
    return {};
  }

  std::vector<plumbing::Hash> TakeResult() { return std::move(result_); }
  IdSet TakeSeen() { return std::move(seen_); }

 private:
  // A tree being listed, with its entries read in place.
  struct Level {
    std::shared_ptr<plumbing::EncodedObject> tree;  // keeps the entries' names valid
    std::vector<std::byte> content;                 // for trees not held in memory
    std::vector<object::TreeEntryView> entries;
    size_t pos = 0;
    std::string_view name;  // of the entry it was reached through
  };

  void Report(const plumbing::Hash& h) {
    if (seen_.Emplace(h).second && keep_result_) result_.push_back(h);
  }

  base::Error Process(plumbing::Hash h) {
    // A tag's target is processed in turn; tags may name tags.
    for (;;) {
      if (seen_.Contains(h)) return {};
      ASSIGN_OR_RETURN(auto o, s_->EncodedObject(ObjectType::Any, h));
      switch (o->Type()) {
        case ObjectType::Commit: return History(h, *o);
        case ObjectType::Tree: return ListTree(h, std::move(o));
        case ObjectType::Blob: Report(h); return {};
        case ObjectType::Tag: {
          ASSIGN_OR_RETURN(auto tag, object::DecodeObject(s_, std::move(o)));
          Report(h);
          h = static_cast<const object::Tag&>(*tag).Target;
          continue;
        }
        default: return base::Errorf("object type not valid: {}. Object reference: {}", o->Type(), h);
      }
    }
  }

  // Depth first from `start` (not seen yet): a commit, its first parent's
  // line, then the next parent not seen of the nearest commit that has one.
  base::Error History(const plumbing::Hash& start, const plumbing::EncodedObject& o) {
    parents_.clear();
    RETURN_IF_ERROR(Visit(start, o));
    while (!parents_.empty()) {
      const plumbing::Hash h = parents_.back();
      parents_.pop_back();
      if (seen_.Contains(h)) continue;
      ASSIGN_OR_RETURN(auto c, s_->EncodedObject(ObjectType::Commit, h));
      RETURN_IF_ERROR(Visit(h, *c));
    }
    return {};
  }

  // Reports commit `h` and lists its tree; its parents wait, the first on top.
  base::Error Visit(const plumbing::Hash& h, const plumbing::EncodedObject& c) {
    ASSIGN_OR_RETURN(auto content, ContentOf(c, commit_content_));
    object::DecodeCommitLinks(content, links_);
    Report(h);
    for (auto p = links_.ParentHashes.rbegin(); p != links_.ParentHashes.rend(); ++p) {
      if (!seen_.Contains(*p)) parents_.push_back(*p);
    }
    // Merges and empty commits often keep their parent's tree.
    const plumbing::Hash tree_id = links_.TreeHash;
    if (seen_.Contains(tree_id)) return {};
    ASSIGN_OR_RETURN(auto tree, s_->EncodedObject(ObjectType::Tree, tree_id));
    return ListTree(tree_id, std::move(tree));
  }

  // Reads the entries of `tree` into the level at `depth`.
  base::Error Open(size_t depth, std::shared_ptr<plumbing::EncodedObject> tree, std::string_view name) {
    if (tree->Type() != ObjectType::Tree) return object::ErrUnsupportedObject;
    if (depth == levels_.size()) levels_.emplace_back();
    Level& level = levels_[depth];
    level.entries.clear();
    level.pos = 0;
    level.name = name;
    level.tree = std::move(tree);
    if (level.tree->Size() == 0) return {};
    ASSIGN_OR_RETURN(auto content, ContentOf(*level.tree, level.content));
    RETURN_IF_ERROR(object::ScanTreeEntries(content, level.entries));
    // The entries are looked up one after another: their slots load at once.
    for (const auto& e : level.entries) seen_.Prefetch(e.Hash);
    return {};
  }

  // The slash path of entry `name` of the level at `depth`.
  std::string PathOf(size_t depth, std::string_view name) const {
    std::string path;
    for (size_t d = 1; d <= depth; ++d) path.append(levels_[d].name).push_back('/');
    return path.append(name);
  }

  // `tree` is the tree `h`, not seen yet; its entries are walked depth
  // first, each level in entry order, passing over what is seen.
  base::Error ListTree(const plumbing::Hash& h, std::shared_ptr<plumbing::EncodedObject> tree) {
    RETURN_IF_ERROR(Open(0, std::move(tree), {}));
    Report(h);
    size_t open = 1;
    while (open > 0) {
      Level& level = levels_[open - 1];
      if (level.pos == level.entries.size()) {
        --open;
        continue;
      }
      const object::TreeEntryView entry = level.entries[level.pos++];
      if (seen_.Contains(entry.Hash)) continue;
      if (entry.Mode == filemode::Dir) {
        base::Error err;
        if (auto sub = s_->EncodedObject(ObjectType::Tree, entry.Hash)) {
          err = Open(open, std::move(*sub), entry.Name);
        } else {
          err = sub.error();
        }
        if (err) return base::Wrapf(err, "reading tree {}", PathOf(open - 1, entry.Name));
        Report(entry.Hash);
        if (open++ > object::kMaxTreeDepth) return object::ErrMaxTreeDepth;
        continue;
      }
      // A gitlink's commit lives in another repository.
      if (entry.Mode != filemode::Submodule) Report(entry.Hash);
    }
    return {};
  }

  storer::EncodedObjectStorer* s_;
  IdSet seen_;
  bool keep_result_;
  std::vector<plumbing::Hash> result_;  // in report order, each id once
  // Reused from object to object.
  std::vector<plumbing::Hash> parents_;  // of the commits met, waiting
  object::CommitLinks links_;
  std::vector<std::byte> commit_content_;
  std::vector<Level> levels_;
};

}  // namespace

base::Result<std::vector<plumbing::Hash>> ObjectsWithStorageForIgnores(storer::EncodedObjectStorer* s,
                                                                        storer::EncodedObjectStorer* ignore_s,
                                                                        const std::vector<plumbing::Hash>& objs,
                                                                        const std::vector<plumbing::Hash>& ignore) {
  Listing closure(ignore_s, {}, false);
  RETURN_IF_ERROR(closure.Run(ignore, true));
  // Listed from nothing ignored, the closure's seen set is exactly what it
  // reported: the wanted listing starts from it as it stands.
  Listing wanted(s, closure.TakeSeen(), true);
  RETURN_IF_ERROR(wanted.Run(objs, false));
  return wanted.TakeResult();
}

base::Result<std::vector<plumbing::Hash>> Objects(storer::EncodedObjectStorer* s,
                                                  const std::vector<plumbing::Hash>& objs,
                                                  const std::vector<plumbing::Hash>& ignore) {
  return ObjectsWithStorageForIgnores(s, s, objs, ignore);
}

}  // namespace gitengine::plumbing::revlist
