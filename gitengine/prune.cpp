// The walk over every object the references reach, pruning of the loose
// objects it does not reach, and repacking of those it does.
#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "gitengine/plumbing/format/packfile/encoder.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/object.h"
#include "gitengine/plumbing/object/tag.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/plumbing/storer/object.h"
#include "gitengine/plumbing/storer/reference.h"
#include "gitengine/repository.h"

namespace gitengine {
namespace {

namespace object = plumbing::object;
namespace filemode = plumbing::filemode;
using plumbing::Hash;

// Collects the ids of every object reachable from the references. Blobs,
// symbolic links and submodule entries of trees are never read: file and
// link ids are marked as they are met, and a submodule's commit lives in
// another repository. The history ends at the commits of the shallow list,
// whose parents the repository does not hold.
class ObjectWalker {
 public:
  explicit ObjectWalker(storage::Storer& s) : s_(s) {}

  base::Error WalkAllRefs() {
    ASSIGN_OR_RETURN(auto shallow, s_.Shallow());
    shallow_.insert(shallow.begin(), shallow.end());
    ASSIGN_OR_RETURN(auto refs, s_.IterReferences());
    return refs->ForEach([&](const std::shared_ptr<const plumbing::Reference>& ref) -> base::Error {
      if (ref->Type() != plumbing::ReferenceType::Hash) return {};
      return WalkObjectTree(ref->Hash());
    });
  }

  // An explicit work list, so that a long history cannot exhaust the stack.
  base::Error WalkObjectTree(const Hash& start) {
    std::vector<Hash> pending{start};
    while (!pending.empty()) {
      Hash id = pending.back();
      pending.pop_back();
      if (!seen_.insert(id).second) continue;
      auto obj = object::GetObject(&s_, id);
      if (!obj) return base::Errorf("Getting object {} failed: {}", id.String(), obj.error().Message());
      if (auto* commit = dynamic_cast<object::Commit*>(obj->get())) {
        pending.push_back(commit->TreeHash);
        if (shallow_.contains(id)) continue;
        // Reversed so that parents are taken in the commit's order.
        pending.insert(pending.end(), commit->ParentHashes.rbegin(), commit->ParentHashes.rend());
      } else if (auto* tree = dynamic_cast<object::Tree*>(obj->get())) {
        for (auto it = tree->Entries.rbegin(); it != tree->Entries.rend(); ++it) {
          if (it->Mode == filemode::Submodule) continue;
          if (it->Mode.IsFile()) {
            seen_.insert(it->Hash);
          } else {
            pending.push_back(it->Hash);
          }
        }
      } else if (auto* tag = dynamic_cast<object::Tag*>(obj->get())) {
        pending.push_back(tag->Target);
      }
      // A blob named by a reference or a tag is reachable and has no links.
    }
    return {};
  }

  const std::unordered_set<Hash>& Seen() const { return seen_; }

 private:
  storage::Storer& s_;
  std::unordered_set<Hash> seen_;
  std::unordered_set<Hash> shallow_;
};

}  // namespace

base::Error Repository::Prune(const PruneOptions& o) {
  auto* loose = dynamic_cast<plumbing::storer::LooseObjectStorer*>(storer_.get());
  if (!loose) return ErrLooseObjectsNotSupported;
  std::optional<ObjectWalker> walker;
  return loose->ForEachObjectHash([&](const Hash& id) -> base::Error {
    if (!walker) {
      walker.emplace(*storer_);
      RETURN_IF_ERROR(walker->WalkAllRefs());
    }
    if (walker->Seen().contains(id)) return {};
    if (o.OnlyObjectsOlderThan != std::chrono::system_clock::time_point{}) {
      auto written = loose->LooseObjectTime(id);
      if (!written || *written >= o.OnlyObjectsOlderThan) return {};
    }
    return o.Handler(id);
  });
}

base::Error Repository::DeleteObject(const Hash& h) {
  auto* loose = dynamic_cast<plumbing::storer::LooseObjectStorer*>(storer_.get());
  if (!loose) return ErrLooseObjectsNotSupported;
  return loose->DeleteLooseObject(h);
}

base::Error Repository::RepackObjects(const RepackConfig& cfg) {
  auto* packed = dynamic_cast<plumbing::storer::PackedObjectStorer*>(storer_.get());
  if (!packed) return ErrPackedObjectsNotSupported;
  ASSIGN_OR_RETURN(std::vector<Hash> old_packs, packed->ObjectPacks());
  ASSIGN_OR_RETURN(Hash new_pack, CreateNewObjectPack(cfg));
  for (const Hash& pack : old_packs) {
    if (pack == new_pack) continue;
    RETURN_IF_ERROR(packed->DeleteOldObjectPackAndIndex(pack, cfg.OnlyDeletePacksOlderThan));
  }
  return {};
}

base::Result<Hash> Repository::CreateNewObjectPack(const RepackConfig& cfg) {
  ObjectWalker walker(*storer_);
  RETURN_IF_ERROR(walker.WalkAllRefs());
  std::vector<Hash> ids(walker.Seen().begin(), walker.Seen().end());
  auto* writer_storer = dynamic_cast<plumbing::storer::PackfileWriterStorer*>(storer_.get());
  if (!writer_storer) return std::unexpected(base::Error::New("Repository storer is not a storer.PackfileWriter"));
  ASSIGN_OR_RETURN(auto writer, writer_storer->PackfileWriter());
  ASSIGN_OR_RETURN(config::Config c, storer_->Config());
  plumbing::format::packfile::Encoder encoder(writer.get(), storer_.get(), cfg.UseRefDeltas);
  auto pack = encoder.Encode(ids, static_cast<int>(c.Pack.Window));
  // The pack is complete and indexed only once its writer is closed: the
  // loose copies go only after that.
  base::Error closed = writer->Close();
  if (!pack) return std::unexpected(pack.error());
  RETURN_IF_ERROR(closed);
  if (auto* loose = dynamic_cast<plumbing::storer::LooseObjectStorer*>(storer_.get())) {
    std::vector<Hash> packed_loose;
    RETURN_IF_ERROR(loose->ForEachObjectHash([&](const Hash& id) -> base::Error {
      if (walker.Seen().contains(id)) packed_loose.push_back(id);
      return {};
    }));
    for (const Hash& id : packed_loose) RETURN_IF_ERROR(loose->DeleteLooseObject(id));
  }
  return *pack;
}

}  // namespace gitengine
