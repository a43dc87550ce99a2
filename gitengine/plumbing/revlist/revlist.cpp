#include "gitengine/plumbing/revlist/revlist.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <queue>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/id_map.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/tag.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/plumbing/storer/hold.h"

namespace gitengine::plumbing::revlist {
namespace {

// The ids met so far.
struct Met {};
using IdSet = plumbing::IdMap<Met>;

base::Error InvalidType(ObjectType t, const plumbing::Hash& h) {
  return base::Errorf("object type not valid: {}. Object reference: {}", t, h);
}

// The commits to send: what the wanted commits reach and the ignored ones do
// not. Both sides are walked together, the newest commit first, an ignored
// commit making its parents ignored; the walk ends when only ignored commits
// wait, none newer than the oldest wanted commit met, and a few more of them
// were taken in case a clock set wrong dated a commit out of place. The older
// ignored history is never read. Ignored commits are read from the storage
// of the ignored side, where one that it lacks is passed over: it and what
// it leads to count as not held there.
class CommitWalk {
 public:
  CommitWalk(storer::EncodedObjectStorer* s, storer::EncodedObjectStorer* ignore_s)
      : s_(s), ignore_s_(ignore_s), split_(s != ignore_s) {}

  // `c` is the wanted commit `h`, read from the wanted storage.
  [[nodiscard]] base::Error Want(const plumbing::Hash& h, const plumbing::EncodedObject& c) {
    const uint32_t i = NodeOf(h);
    if (nodes_[i].flags & kQueued) return {};
    RETURN_IF_ERROR(Parse(i, c));
    Enqueue(i);
    return {};
  }

  // `c` is the ignored commit `h`, read from the storage of the ignored side.
  [[nodiscard]] base::Error Ignore(const plumbing::Hash& h, const plumbing::EncodedObject& c) {
    const uint32_t i = NodeOf(h);
    nodes_[i].flags |= kHeldByIgnored;
    if (nodes_[i].flags & kQueued) return MarkIgnored(i);
    nodes_[i].flags |= kIgnored;
    RETURN_IF_ERROR(Parse(i, c));
    Enqueue(i);
    return {};
  }

  [[nodiscard]] base::Error Run() {
    int64_t oldest_wanted = std::numeric_limits<int64_t>::max();
    int slop = kSlop;
    while (!queue_.empty()) {
      const uint32_t i = queue_.top().node;
      queue_.pop();
      nodes_[i].flags &= ~kWaiting;
      if (!(nodes_[i].flags & kIgnored)) --waiting_wanted_;
      RETURN_IF_ERROR(QueueParents(i));
      if (nodes_[i].flags & kIgnored) {
        if (queue_.empty()) break;
        const bool more = waiting_wanted_ > 0 || oldest_wanted <= queue_.top().time;
        slop = more ? kSlop : slop - 1;
        if (slop == 0) break;
        continue;
      }
      oldest_wanted = nodes_[i].time;
      met_wanted_.push_back(i);
    }
    return {};
  }

  // After Run: `fn(commit, tree)` for each commit to send, in walk order.
  template <class Fn>
  void ForEachToSend(Fn&& fn) const {
    for (uint32_t i : met_wanted_) {
      if (!(nodes_[i].flags & kIgnored)) fn(nodes_[i].id, nodes_[i].tree);
    }
  }

  // After Run: the trees of the boundary, whose content the receiver holds:
  // of the ignored parents of commits to send, and of commits met as wanted
  // and found ignored later.
  std::vector<plumbing::Hash> BoundaryTrees() {
    std::vector<plumbing::Hash> trees;
    auto add = [&](uint32_t i) {
      if (nodes_[i].flags & kBoundary) return;
      nodes_[i].flags |= kBoundary;
      trees.push_back(nodes_[i].tree);
    };
    for (uint32_t i : met_wanted_) {
      if (nodes_[i].flags & kIgnored) {
        add(i);
        continue;
      }
      for (uint32_t k = nodes_[i].parents_begin; k < nodes_[i].parents_end; ++k) {
        const uint8_t flags = nodes_[parent_links_[k]].flags;
        if ((flags & kIgnored) && (flags & kQueued)) add(parent_links_[k]);
      }
    }
    return trees;
  }

 private:
  enum : uint8_t {
    kQueued = 1,         // read and put in the queue, once
    kWaiting = 2,        // in the queue now
    kIgnored = 4,        // reached from an ignored commit
    kDropped = 8,        // reached so, but lacking in the ignored side's storage
    kHeldByIgnored = 16, // known to be in the ignored side's storage
    kBoundary = 32,      // its tree is among the boundary trees
  };
  static constexpr int kSlop = 5;

  struct Node {
    plumbing::Hash id;
    plumbing::Hash tree;
    int64_t time = 0;
    uint32_t parents_begin = 0, parents_end = 0;  // into parent_links_
    uint8_t flags = 0;
  };
  struct Index {
    uint32_t i = 0;
  };
  struct Queued {
    int64_t time;
    uint64_t order;  // of queueing: of commits of the same time, the first queued comes first
    uint32_t node;
    bool operator<(const Queued& o) const { return time != o.time ? time < o.time : order > o.order; }
  };

  uint32_t NodeOf(const plumbing::Hash& h) {
    auto [index, added] = ids_.Emplace(h);
    if (added) {
      index->i = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back().id = h;
    }
    return index->i;
  }

  base::Error Parse(uint32_t i, const plumbing::EncodedObject& c) {
    ASSIGN_OR_RETURN(auto content, ContentOf(c, content_));
    object::DecodeCommitLinks(content, links_);
    nodes_[i].tree = links_.TreeHash;
    nodes_[i].time = links_.CommitterTime;
    const auto begin = static_cast<uint32_t>(parent_links_.size());
    for (const auto& p : links_.ParentHashes) {
      const uint32_t parent = NodeOf(p);
      parent_links_.push_back(parent);
    }
    nodes_[i].parents_begin = begin;
    nodes_[i].parents_end = static_cast<uint32_t>(parent_links_.size());
    return {};
  }

  void Enqueue(uint32_t i) {
    Node& n = nodes_[i];
    n.flags |= kQueued | kWaiting;
    if (!(n.flags & kIgnored)) ++waiting_wanted_;
    queue_.push({n.time, next_order_++, i});
  }

  // Reads the parents of commit `i` that are new to the walk and queues
  // them; those of an ignored commit become ignored.
  base::Error QueueParents(uint32_t i) {
    const bool ignored = nodes_[i].flags & kIgnored;
    for (uint32_t k = nodes_[i].parents_begin; k < nodes_[i].parents_end; ++k) {
      const uint32_t p = parent_links_[k];
      if (ignored) RETURN_IF_ERROR(MarkIgnored(p));
      if (nodes_[p].flags & kQueued) continue;
      if (nodes_[p].flags & kIgnored) {
        auto c = ignore_s_->EncodedObject(ObjectType::Commit, nodes_[p].id);
        if (c) {
          nodes_[p].flags |= kHeldByIgnored;
          RETURN_IF_ERROR(Parse(p, **c));
          Enqueue(p);
          continue;
        }
        if (!base::Is(c.error(), plumbing::ErrObjectNotFound)) return c.error();
        nodes_[p].flags = (nodes_[p].flags & ~kIgnored) | kDropped;
      }
      // Not held by the ignored side: wanted only when a wanted commit leads to it.
      if (ignored) continue;
      ASSIGN_OR_RETURN(auto c, s_->EncodedObject(ObjectType::Commit, nodes_[p].id));
      RETURN_IF_ERROR(Parse(p, *c));
      Enqueue(p);
    }
    return {};
  }

  // Makes commit `i` ignored and, through the commits already read, what it
  // leads to.
  base::Error MarkIgnored(uint32_t i) {
    marking_.assign(1, i);
    while (!marking_.empty()) {
      Node& n = nodes_[marking_.back()];
      marking_.pop_back();
      if (n.flags & (kIgnored | kDropped)) continue;
      // Read from the wanted side's storage: the ignored side may lack it.
      if (split_ && (n.flags & kQueued) && !(n.flags & kHeldByIgnored)) {
        if (base::Error err = ignore_s_->HasEncodedObject(n.id)) {
          if (!base::Is(err, plumbing::ErrObjectNotFound)) return err;
          n.flags |= kDropped;
          continue;
        }
        n.flags |= kHeldByIgnored;
      }
      n.flags |= kIgnored;
      if (n.flags & kWaiting) --waiting_wanted_;
      if (!(n.flags & kQueued)) continue;
      for (uint32_t k = n.parents_begin; k < n.parents_end; ++k) marking_.push_back(parent_links_[k]);
    }
    return {};
  }

  storer::EncodedObjectStorer* s_;
  storer::EncodedObjectStorer* ignore_s_;
  bool split_;
  IdMap<Index> ids_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> parent_links_;
  std::priority_queue<Queued> queue_;
  uint64_t next_order_ = 0;
  size_t waiting_wanted_ = 0;     // commits in the queue not ignored
  std::vector<uint32_t> met_wanted_;  // taken from the queue not ignored, in that order
  // Reused from commit to commit.
  object::CommitLinks links_;
  std::vector<std::byte> content_;
  std::vector<uint32_t> marking_;
};

// Adds to `seen` what trees reach; trees wait on a stack. A tree that the
// storage lacks is passed over, and so is what only it reaches.
class TreeMarks {
 public:
  TreeMarks(storer::EncodedObjectStorer* s, IdSet& seen) : s_(s), seen_(seen) {}

  [[nodiscard]] base::Error Add(std::span<const plumbing::Hash> ids) {
    for (const auto& root : ids) {
      pending_.push_back({root, 0});
      while (!pending_.empty()) {
        const Pending tree = pending_.back();
        pending_.pop_back();
        RETURN_IF_ERROR(Read(tree));
      }
    }
    return {};
  }

 private:
  struct Pending {
    plumbing::Hash id;
    size_t depth;  // the root's is 0
  };

  base::Error Read(const Pending& tree) {
    if (seen_.Contains(tree.id)) return {};
    if (tree.depth > object::kMaxTreeDepth) return object::ErrMaxTreeDepth;
    auto o = s_->EncodedObject(ObjectType::Tree, tree.id);
    if (!o && base::Is(o.error(), plumbing::ErrObjectNotFound)) return {};
    if (!o) return o.error();
    if ((*o)->Type() != ObjectType::Tree) return object::ErrUnsupportedObject;
    seen_.Emplace(tree.id);
    if ((*o)->Size() == 0) return {};
    ASSIGN_OR_RETURN(auto content, ContentOf(**o, content_));
    object::TreeEntryCursor entries(content);
    for (object::TreeEntryView e;;) {
      ASSIGN_OR_RETURN(const bool more, entries.Next(e));
      if (!more) return {};
      // A gitlink's commit lives in another repository.
      if (e.Mode == filemode::Submodule) continue;
      if (e.Mode == filemode::Dir) {
        if (!seen_.Contains(e.Hash)) pending_.push_back({e.Hash, tree.depth + 1});
      } else {
        seen_.Emplace(e.Hash);
      }
    }
  }

  storer::EncodedObjectStorer* s_;
  IdSet& seen_;
  std::vector<Pending> pending_;
  std::vector<std::byte> content_;  // for trees not held in memory
};

// One listing of the objects to send. Commits, trees and blobs are reported
// once; what the receiver holds, the trees of the boundary commits with all
// they reach, is marked seen first, so that subtrees are cut off where they
// start. Objects are read in place: of a tree its entries as views into its
// content.
class Listing {
 public:
  Listing(storer::EncodedObjectStorer* s, storer::EncodedObjectStorer* ignore_s) : s_(s), ignore_s_(ignore_s), walk_(s, ignore_s) {}

  [[nodiscard]] base::Error Run(const std::vector<plumbing::Hash>& objs, const std::vector<plumbing::Hash>& ignore) {
    // The ignored side first: its tags and blobs are seen, its commits wait
    // until the wanted ones are queued (of the same time, those come first).
    std::vector<std::pair<plumbing::Hash, std::shared_ptr<plumbing::EncodedObject>>> ignored_commits;
    std::vector<plumbing::Hash> ignored_trees;
    for (const auto& root : ignore) {
      auto seen = [&](const plumbing::Hash& h) { seen_.Emplace(h); };
      base::Error err = Peel(ignore_s_, root, seen, [&](const plumbing::Hash& h, std::shared_ptr<plumbing::EncodedObject> o) {
        switch (o->Type()) {
          case ObjectType::Commit: ignored_commits.emplace_back(h, std::move(o)); break;
          case ObjectType::Tree: ignored_trees.push_back(h); break;
          default: seen_.Emplace(h); break;
        }
        return base::Error();
      });
      // A root that the storage lacks is passed over.
      if (err && !base::Is(err, plumbing::ErrObjectNotFound)) return err;
    }
    std::vector<std::pair<plumbing::Hash, std::shared_ptr<plumbing::EncodedObject>>> wanted_rest;
    for (const auto& root : objs) {
      auto report = [&](const plumbing::Hash& h) { Report(h); };
      RETURN_IF_ERROR(Peel(s_, root, report, [&](const plumbing::Hash& h, std::shared_ptr<plumbing::EncodedObject> o) {
        if (o->Type() == ObjectType::Commit) return walk_.Want(h, *o);
        wanted_rest.emplace_back(h, std::move(o));
        return base::Error();
      }));
    }
    for (const auto& [h, c] : ignored_commits) RETURN_IF_ERROR(walk_.Ignore(h, *c));
    ignored_commits.clear();
    RETURN_IF_ERROR(walk_.Run());

    TreeMarks marks(ignore_s_, seen_);
    RETURN_IF_ERROR(marks.Add(ignored_trees));
    RETURN_IF_ERROR(marks.Add(walk_.BoundaryTrees()));

    base::Error err;
    walk_.ForEachToSend([&](const plumbing::Hash& commit, const plumbing::Hash& tree) {
      if (err) return;
      Report(commit);
      // Merges and empty commits often keep their parent's tree.
      if (seen_.Contains(tree)) return;
      auto o = s_->EncodedObject(ObjectType::Tree, tree);
      err = o ? ListTree(tree, std::move(*o)) : o.error();
    });
    RETURN_IF_ERROR(err);
    for (auto& [h, o] : wanted_rest) {
      if (seen_.Contains(h)) continue;
      if (o->Type() == ObjectType::Tree) {
        RETURN_IF_ERROR(ListTree(h, std::move(o)));
      } else {
        Report(h);
      }
    }
    return {};
  }

  std::vector<plumbing::Hash> TakeResult() { return std::move(result_); }

 private:
  // A tree being listed, with its entries read in place.
  struct Level {
    std::shared_ptr<plumbing::EncodedObject> tree;  // keeps the entries' names valid
    std::vector<std::byte> content;                 // for trees not held in memory
    object::TreeEntryCursor entries;
    std::string_view name;  // of the entry it was reached through
  };

  // Reads `h` from `s`, hands the tags on the way to `tag` (tags may name
  // tags) and what the last one names, or `h` itself, to `take`; an id
  // already seen ends it.
  template <class Tag, class Take>
  base::Error Peel(storer::EncodedObjectStorer* s, plumbing::Hash h, Tag&& tag, Take&& take) {
    for (;;) {
      if (seen_.Contains(h)) return {};
      ASSIGN_OR_RETURN(auto o, s->EncodedObject(ObjectType::Any, h));
      switch (o->Type()) {
        case ObjectType::Commit:
        case ObjectType::Tree:
        case ObjectType::Blob: return take(h, std::move(o));
        case ObjectType::Tag: {
          ASSIGN_OR_RETURN(auto decoded, object::DecodeObject(s, std::move(o)));
          tag(h);
          h = static_cast<const object::Tag&>(*decoded).Target;
          continue;
        }
        default: return InvalidType(o->Type(), h);
      }
    }
  }

  void Report(const plumbing::Hash& h) {
    if (seen_.Emplace(h).second) result_.push_back(h);
  }

  // Reads the entries of `tree` into the level at `depth`.
  base::Error Open(size_t depth, std::shared_ptr<plumbing::EncodedObject> tree, std::string_view name) {
    if (tree->Type() != ObjectType::Tree) return object::ErrUnsupportedObject;
    if (depth == levels_.size()) levels_.emplace_back();
    Level& level = levels_[depth];
    level.entries = {};
    level.name = name;
    level.tree = std::move(tree);
    if (level.tree->Size() == 0) return {};
    ASSIGN_OR_RETURN(auto content, ContentOf(*level.tree, level.content));
    level.entries = object::TreeEntryCursor(content);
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
      object::TreeEntryView entry;
      ASSIGN_OR_RETURN(const bool more, level.entries.Next(entry));
      if (!more) {
        --open;
        continue;
      }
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
  storer::EncodedObjectStorer* ignore_s_;
  CommitWalk walk_;
  IdSet seen_;
  std::vector<plumbing::Hash> result_;  // in report order, each id once
  std::vector<Level> levels_;           // reused from tree to tree
};

}  // namespace

base::Result<std::vector<plumbing::Hash>> ObjectsWithStorageForIgnores(storer::EncodedObjectStorer* s,
                                                                        storer::EncodedObjectStorer* ignore_s,
                                                                        const std::vector<plumbing::Hash>& objs,
                                                                        const std::vector<plumbing::Hash>& ignore) {
  const auto hold = storer::HoldReads(s);
  const auto ignore_hold = storer::HoldReads(ignore_s);
  Listing listing(s, ignore_s);
  RETURN_IF_ERROR(listing.Run(objs, ignore));
  return listing.TakeResult();
}

base::Result<std::vector<plumbing::Hash>> Objects(storer::EncodedObjectStorer* s,
                                                  const std::vector<plumbing::Hash>& objs,
                                                  const std::vector<plumbing::Hash>& ignore) {
  return ObjectsWithStorageForIgnores(s, s, objs, ignore);
}

}  // namespace gitengine::plumbing::revlist
