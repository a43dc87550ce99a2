#include "gitengine/plumbing/revlist/revlist.h"

#include <unordered_set>

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/commit_walker.h"
#include "gitengine/plumbing/object/tag.h"
#include "gitengine/plumbing/object/tree.h"

namespace gitengine::plumbing::revlist {
namespace {

// One listing over one storage. The commit walker and the tree walker read
// `seen_` live, so every commit, tree and blob is reported once and history
// or subtrees already reported (or ignored) are cut off where they start.
class Listing {
 public:
  // `seen` holds exactly the ids of `ignore`, which must outlive the listing.
  Listing(storer::EncodedObjectStorer* s, const std::vector<plumbing::Hash>& ignore,
          std::unordered_set<plumbing::Hash> seen)
      : s_(s), ignore_(ignore), seen_(std::move(seen)) {}

  // With `tolerate_missing`, a root that meets a missing object is left
  // there, keeping what it reported so far.
  [[nodiscard]] base::Error Run(const std::vector<plumbing::Hash>& roots, bool tolerate_missing) {
    for (const auto& h : roots) {
      base::Error err = Process(h);
      if (err && !(tolerate_missing && base::Is(err, plumbing::ErrObjectNotFound))) return err;
    }
    return {};
  }

  const std::vector<plumbing::Hash>& Result() const { return result_; }
  std::vector<plumbing::Hash> TakeResult() { return std::move(result_); }
  std::unordered_set<plumbing::Hash> TakeSeen() { return std::move(seen_); }

 private:
  void Report(const plumbing::Hash& h) {
    if (seen_.insert(h).second) result_.push_back(h);
  }

  base::Error Process(plumbing::Hash h) {
    // A tag's target is processed in turn; tags may name tags.
    for (;;) {
      if (seen_.contains(h)) return {};
      ASSIGN_OR_RETURN(auto o, s_->EncodedObject(ObjectType::Any, h));
      const ObjectType type = o->Type();
      if (type != ObjectType::Commit && type != ObjectType::Tree && type != ObjectType::Blob &&
          type != ObjectType::Tag) {
        return base::Errorf("object type not valid: {}. Object reference: {}", type, h);
      }
      ASSIGN_OR_RETURN(auto decoded, object::DecodeObject(s_, std::move(o)));
      if (type == ObjectType::Commit) return History(std::static_pointer_cast<object::Commit>(std::move(decoded)));
      if (type == ObjectType::Tree) return ListTree(std::static_pointer_cast<object::Tree>(std::move(decoded)));
      Report(h);
      if (type == ObjectType::Blob) return {};
      h = static_cast<const object::Tag&>(*decoded).Target;
    }
  }

  base::Error History(std::shared_ptr<object::Commit> c) {
    auto walk = object::NewCommitPreorderIter(std::move(c), &seen_, ignore_);
    return walk->ForEach([&](std::shared_ptr<object::Commit> commit) -> base::Error {
      Report(commit->Hash);
      // Checked before loading: merges and empty commits often keep their
      // parent's tree.
      if (seen_.contains(commit->TreeHash)) return {};
      ASSIGN_OR_RETURN(auto tree, object::GetTree(s_, commit->TreeHash));
      return ListTree(std::move(tree));
    });
  }

  // `t` is not seen yet.
  base::Error ListTree(std::shared_ptr<object::Tree> t) {
    Report(t->Hash);
    object::TreeWalker walker(std::move(t), true, &seen_);
    for (;;) {
      auto item = walker.Next();
      if (!item) return base::Is(item.error(), base::ErrEOF) ? base::Error() : item.error();
      // A gitlink's commit lives in another repository.
      if (item->Entry.Mode == filemode::Submodule) continue;
      Report(item->Entry.Hash);
    }
  }

  storer::EncodedObjectStorer* s_;
  const std::vector<plumbing::Hash>& ignore_;
  std::unordered_set<plumbing::Hash> seen_;
  std::vector<plumbing::Hash> result_;  // in report order, each id once
};

}  // namespace

base::Result<std::vector<plumbing::Hash>> ObjectsWithStorageForIgnores(storer::EncodedObjectStorer* s,
                                                                        storer::EncodedObjectStorer* ignore_s,
                                                                        const std::vector<plumbing::Hash>& objs,
                                                                        const std::vector<plumbing::Hash>& ignore) {
  const std::vector<plumbing::Hash> none;
  Listing closure(ignore_s, none, {});
  RETURN_IF_ERROR(closure.Run(ignore, true));
  // Listed from nothing ignored, the closure's seen set is its result: it
  // becomes the wanted listing's seen set as it stands, not rebuilt.
  Listing wanted(s, closure.Result(), closure.TakeSeen());
  RETURN_IF_ERROR(wanted.Run(objs, false));
  return wanted.TakeResult();
}

base::Result<std::vector<plumbing::Hash>> Objects(storer::EncodedObjectStorer* s,
                                                  const std::vector<plumbing::Hash>& objs,
                                                  const std::vector<plumbing::Hash>& ignore) {
  return ObjectsWithStorageForIgnores(s, s, objs, ignore);
}

}  // namespace gitengine::plumbing::revlist
