#include "gitengine/plumbing/revlist/revlist.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/tasks.h"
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

// The ignored trees are listed in runs of the trees of this many commits.
constexpr size_t kCommitsPerRun = 256;

// One listing over one storage. Commits, trees and blobs are reported once;
// history and subtrees already reported (or ignored) are cut off where they
// start. Objects are read in place: of a commit only its tree and parents,
// of a tree its entries as views into its content.
class Listing {
 public:
  // `seen` holds the ids to ignore, and so do the sets of `also_seen`, which
  // are only read and must outlive the listing. With `keep_result` the
  // reported ids are also kept in report order.
  Listing(storer::EncodedObjectStorer* s, IdSet seen, bool keep_result, std::span<const IdSet> also_seen = {})
      : s_(s), seen_(std::move(seen)), also_seen_(also_seen), keep_result_(keep_result) {}

  // From now on the trees that commits and roots name are not listed but
  // collected in the order met and handed to `take` in runs of `run` trees;
  // TakeDeferredTrees gives the last, shorter run.
  void DeferTrees(size_t run, std::function<void(std::vector<plumbing::Hash>)> take) {
    run_ = run;
    take_ = std::move(take);
  }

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
  std::vector<plumbing::Hash> TakeDeferredTrees() { return std::move(deferred_); }
  IdSet TakeSeen() { return std::move(seen_); }

 private:
  // A tree being listed, with its entries read in place.
  struct Level {
    std::shared_ptr<plumbing::EncodedObject> tree;  // keeps the entries' names valid
    std::vector<std::byte> content;                 // for trees not held in memory
    object::TreeEntryCursor entries;
    std::string_view name;  // of the entry it was reached through
  };

  bool Seen(const plumbing::Hash& h) const {
    return seen_.Contains(h) ||
           std::any_of(also_seen_.begin(), also_seen_.end(), [&](const IdSet& set) { return set.Contains(h); });
  }

  void Defer(const plumbing::Hash& tree) {
    deferred_.push_back(tree);
    if (deferred_.size() == run_) take_(std::exchange(deferred_, {}));
  }

  void Report(const plumbing::Hash& h) {
    if (seen_.Emplace(h).second && keep_result_) result_.push_back(h);
  }

  base::Error Process(plumbing::Hash h) {
    // A tag's target is processed in turn; tags may name tags.
    for (;;) {
      if (Seen(h)) return {};
      ASSIGN_OR_RETURN(auto o, s_->EncodedObject(ObjectType::Any, h));
      switch (o->Type()) {
        case ObjectType::Commit: return History(h, *o);
        case ObjectType::Tree:
          if (take_) {
            Defer(h);
            return {};
          }
          return ListTree(h, std::move(o));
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
      if (Seen(h)) continue;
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
      if (!Seen(*p)) parents_.push_back(*p);
    }
    // Merges and empty commits often keep their parent's tree.
    const plumbing::Hash tree_id = links_.TreeHash;
    if (Seen(tree_id)) return {};
    if (take_) {
      Defer(tree_id);
      return {};
    }
    ASSIGN_OR_RETURN(auto tree, s_->EncodedObject(ObjectType::Tree, tree_id));
    return ListTree(tree_id, std::move(tree));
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
      if (Seen(entry.Hash)) continue;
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
  std::span<const IdSet> also_seen_;
  bool keep_result_;
  std::vector<plumbing::Hash> result_;  // in report order, each id once
  // Trees to list, in the order met, and where their runs go.
  std::vector<plumbing::Hash> deferred_;
  size_t run_ = 0;
  std::function<void(std::vector<plumbing::Hash>)> take_;
  // Reused from object to object.
  std::vector<plumbing::Hash> parents_;  // of the commits met, waiting
  object::CommitLinks links_;
  std::vector<std::byte> commit_content_;
  std::vector<Level> levels_;
};

// What some trees reach, in no defined order: trees wait on a stack, and
// each entry costs one look-up, into a set of this closure's own.
class TreeClosure {
 public:
  explicit TreeClosure(storer::EncodedObjectStorer* s) : s_(s) {}

  // Adds what the trees `ids` reach; the first fault ends it.
  [[nodiscard]] base::Error Add(std::span<const plumbing::Hash> ids) {
    for (const auto& root : ids) {
      if (seen_.Emplace(root).second) pending_.push_back({root, 0});
      while (!pending_.empty()) {
        const Pending tree = pending_.back();
        pending_.pop_back();
        RETURN_IF_ERROR(Read(tree));
      }
    }
    return {};
  }

  IdSet TakeSeen() { return std::move(seen_); }

 private:
  struct Pending {
    plumbing::Hash id;
    size_t depth;  // the root's is 0
  };

  base::Error Read(const Pending& tree) {
    if (tree.depth > object::kMaxTreeDepth) return object::ErrMaxTreeDepth;
    ASSIGN_OR_RETURN(auto o, s_->EncodedObject(ObjectType::Tree, tree.id));
    if (o->Type() != ObjectType::Tree) return object::ErrUnsupportedObject;
    if (o->Size() == 0) return {};
    ASSIGN_OR_RETURN(auto content, ContentOf(*o, content_));
    object::TreeEntryCursor entries(content);
    for (object::TreeEntryView e;;) {
      ASSIGN_OR_RETURN(const bool more, entries.Next(e));
      if (!more) return {};
      // A gitlink's commit lives in another repository.
      if (e.Mode == filemode::Submodule || !seen_.Emplace(e.Hash).second) continue;
      if (e.Mode == filemode::Dir) pending_.push_back({e.Hash, tree.depth + 1});
    }
  }

  storer::EncodedObjectStorer* s_;
  IdSet seen_;
  std::vector<Pending> pending_;
  std::vector<std::byte> content_;  // for trees not held in memory
};

// What the ignore ids reach: `own`, and the sets of the tasks that listed
// its trees apart, if any.
struct Closure {
  IdSet own;
  std::vector<IdSet> trees;
};

// The closure with the commits walked on this task and the trees they name
// listed meanwhile, in runs of history taken by tasks that each keep a set
// of their own (the trees of nearby commits are mostly the same). A task
// starts with each run as long as there are processors for it, so that a
// small history starts none. Trees reach no commit, so without a fault
// that is what the walk in one piece lists. On any fault in the trees,
// nothing: what that walk keeps of a root cut short depends on its order,
// so it must run as it did.
std::optional<Closure> ListClosureConcurrently(storer::EncodedObjectStorer* s, const std::vector<plumbing::Hash>& ignore) {
  const size_t bound = base::DefaultTasks();
  base::Channel<std::vector<plumbing::Hash>> runs(std::numeric_limits<size_t>::max());
  std::vector<IdSet> sets(bound);  // sets[t] is written by task t alone, at its end
  std::atomic<bool> failed = false;
  auto list = [&](size_t t) {
    TreeClosure closure(s);
    for (auto run = runs.Receive(); run; run = runs.Receive()) {
      if (!failed && closure.Add(*run)) failed = true;
    }
    sets[t] = closure.TakeSeen();
  };
  std::vector<std::jthread> tasks;
  tasks.reserve(bound);  // starting one never grows the list, which could fail with others waiting
  Listing commits(s, {}, false);
  commits.DeferTrees(kCommitsPerRun, [&](std::vector<plumbing::Hash> run) {
    // Unbounded: never waits.
    (void)runs.Send(base::Context::Background(), std::move(run));
    const size_t t = tasks.size() + 1;
    if (t >= bound) return;
    try {
      tasks.emplace_back(list, t);
    } catch (const std::system_error&) {
      // A task that cannot start leaves the runs to the others.
    }
  });
  if (commits.Run(ignore, true)) failed = true;
  (void)runs.Send(base::Context::Background(), commits.TakeDeferredTrees());
  runs.Close();
  list(0);
  sets.resize(tasks.size() + 1);
  tasks.clear();  // joins them
  if (failed) return std::nullopt;
  return Closure{commits.TakeSeen(), std::move(sets)};
}

base::Result<Closure> ListClosure(storer::EncodedObjectStorer* s, const std::vector<plumbing::Hash>& ignore) {
  if (s->ConcurrentReads()) {
    if (auto closure = ListClosureConcurrently(s, ignore)) return std::move(*closure);
  }
  Listing closure(s, {}, false);
  RETURN_IF_ERROR(closure.Run(ignore, true));
  return Closure{closure.TakeSeen(), {}};
}

}  // namespace

base::Result<std::vector<plumbing::Hash>> ObjectsWithStorageForIgnores(storer::EncodedObjectStorer* s,
                                                                        storer::EncodedObjectStorer* ignore_s,
                                                                        const std::vector<plumbing::Hash>& objs,
                                                                        const std::vector<plumbing::Hash>& ignore) {
  const auto hold = storer::HoldReads(s);
  const auto ignore_hold = storer::HoldReads(ignore_s);
  ASSIGN_OR_RETURN(Closure closure, ListClosure(ignore_s, ignore));
  // Listed from nothing ignored, the closure's sets hold exactly what it
  // reported: the wanted listing starts from them as they stand.
  Listing wanted(s, std::move(closure.own), true, closure.trees);
  RETURN_IF_ERROR(wanted.Run(objs, false));
  return wanted.TakeResult();
}

base::Result<std::vector<plumbing::Hash>> Objects(storer::EncodedObjectStorer* s,
                                                  const std::vector<plumbing::Hash>& objs,
                                                  const std::vector<plumbing::Hash>& ignore) {
  return ObjectsWithStorageForIgnores(s, s, objs, ignore);
}

}  // namespace gitengine::plumbing::revlist
