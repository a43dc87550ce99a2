#include "gitengine/plumbing/format/packfile/delta_selector.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "gitengine/plumbing/format/packfile/diff_delta.h"

namespace gitengine::plumbing::format::packfile {

namespace {

bool Deltifiable(ObjectType t) { return t == ObjectType::Tree || t == ObjectType::Blob; }

using IndexMap = std::unordered_map<plumbing::Hash, DeltaIndex>;

}  // namespace

int64_t DeltaSelector::DeltaSizeLimit(int64_t target_size, int base_depth, int target_depth,
                                      bool target_is_delta) {
  if (!target_is_delta) return (target_size >> 1) * (kMaxDeltaDepth - base_depth) / kMaxDeltaDepth;
  if (target_depth >= kMaxDeltaDepth) return 0;
  return target_size * (kMaxDeltaDepth - base_depth) / (kMaxDeltaDepth - target_depth);
}

base::Error DeltaSelector::RestoreOriginal(ObjectToPack& obj) {
  if (obj.Original) return {};
  base::Result<std::shared_ptr<EncodedObject>> read;
  {
    std::lock_guard lock(storer_mu_);
    read = storer_->EncodedObject(ObjectType::Any, obj.Hash());
  }
  ASSIGN_OR_RETURN(auto whole, std::move(read));
  if (!obj.Object) obj.Object = whole;
  obj.SetOriginal(std::move(whole));
  return {};
}

base::Result<ObjectsToPackList> DeltaSelector::Collect(const std::vector<plumbing::Hash>& hashes, int window) {
  auto* deltas = window > 0 ? dynamic_cast<storer::DeltaObjectStorer*>(storer_) : nullptr;
  auto* packs = window > 0 ? dynamic_cast<storer::StoredEntryStorer*>(storer_) : nullptr;
  // The entries are made first, so that the contents read and let go one by
  // one leave whole free runs of memory behind them.
  ObjectsToPackList out(hashes.size());
  for (auto& o : out) o = std::make_unique<ObjectToPack>();
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto obj = deltas ? deltas->DeltaObject(ObjectType::Any, hashes[i])
                      : storer_->EncodedObject(ObjectType::Any, hashes[i]);
    if (!obj) return std::unexpected(obj.error());
    ObjectToPack& o = *out[i];
    o.Object = *obj;
    if (!IsDelta((*obj)->Type())) {
      if (packs) o.WholeInPack = packs->PackOf(hashes[i]);
      o.Original = std::move(*obj);
      o.Release();
    }
  }
  return out;
}

base::Error DeltaSelector::FixAndBreakChains(ObjectsToPackList& objects) {
  // Only whole objects (held as none): nothing to fix.
  if (std::all_of(objects.begin(), objects.end(), [](const auto& o) { return !o->Object; })) return {};
  std::unordered_map<plumbing::Hash, ObjectToPack*> by_hash;
  by_hash.reserve(objects.size());
  for (auto& o : objects) by_hash[o->Hash()] = o.get();
  for (auto& o : objects) {
    // Reused deltas stay deltas only against objects of this pack.
    if (!o->Object || !IsDelta(o->Object->Type()) || o->Base) continue;
    RETURN_IF_ERROR(RestoreOriginal(*o));
    const auto* d = dynamic_cast<const DeltaObject*>(o->Object.get());
    auto base = d ? by_hash.find(d->BaseHash()) : by_hash.end();
    if (base == by_hash.end()) {
      o->Object = o->Original;
      o->Depth = 0;
    } else {
      o->Base = base->second;
      o->Depth = base->second->Depth + 1;
    }
    o->Release();
  }
  return {};
}

base::Result<ObjectsToPackList> DeltaSelector::ObjectsToPack(const std::vector<plumbing::Hash>& hashes,
                                                             int window) {
  ASSIGN_OR_RETURN(auto objects, Collect(hashes, window));
  if (window <= 0) return objects;
  RETURN_IF_ERROR(FixAndBreakChains(objects));

  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) {
    const auto ta = a->Type(), tb = b->Type();
    if (ta != tb) return ta > tb;
    return a->Size() > b->Size();
  });

  // The runs of one type that can hold deltas are searched side by side; a
  // delta's base has its type, so the runs share no object. The last is
  // searched here: a task of its own would only add its own stack and heap.
  std::vector<std::span<std::unique_ptr<ObjectToPack>>> runs;
  std::span<std::unique_ptr<ObjectToPack>> all(objects);
  for (size_t start = 0; start < all.size();) {
    size_t end = start + 1;
    while (end < all.size() && all[end]->Type() == all[start]->Type()) ++end;
    if (Deltifiable(all[start]->Type())) runs.push_back(all.subspan(start, end - start));
    start = end;
  }
  std::mutex mu;  // guards first_error
  base::Error first_error;
  auto walk = [this, window, &mu, &first_error](std::span<std::unique_ptr<ObjectToPack>> run) {
    if (base::Error err = Walk(run, window); err) {
      std::lock_guard lock(mu);
      if (!first_error) first_error = std::move(err);
    }
  };
  if (!runs.empty()) {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i + 1 < runs.size(); ++i) tasks.emplace_back(walk, runs[i]);
    walk(runs.back());
  }
  if (first_error) return std::unexpected(first_error);
  return objects;
}

base::Error DeltaSelector::Walk(std::span<std::unique_ptr<ObjectToPack>> run, int window) {
  // Deltas reused from the storage are written as they are and are no
  // bases here: resolving each one whole to index it was the bulk of the
  // search, and their bases are in the run already.
  std::vector<ObjectToPack*> candidates;
  candidates.reserve(run.size());
  for (const auto& o : run) {
    if (!o->IsDelta() && Deltifiable(o->Type())) candidates.push_back(o.get());
  }
  IndexMap indexes;
  const size_t w = static_cast<size_t>(window);
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Keep at most about a window's worth of indexes and whole forms alive.
    if (i >= w) {
      ObjectToPack& gone = *candidates[i - w];
      indexes.erase(gone.Hash());
      gone.Release();
    }
    ObjectToPack& target = *candidates[i];
    for (size_t j = i; j-- > 0 && i - j < w;) {
      ObjectToPack& base = *candidates[j];
      // As git does when it reuses deltas: two objects that one pack holds
      // whole were tried against each other when that pack was made.
      if (target.WholeInPack >= 0 && target.WholeInPack == base.WholeInPack) continue;
      RETURN_IF_ERROR(RestoreOriginal(target));
      RETURN_IF_ERROR(RestoreOriginal(base));
      // Too different in size to be worth a delta.
      if (target.Size() < (base.Size() >> 4)) continue;
      const int64_t limit = DeltaSizeLimit(target.Object->Size(), base.Depth, target.Depth, target.IsDelta());
      if (limit <= 8 || base.Size() - target.Size() > limit) continue;
      ASSIGN_OR_RETURN(auto delta,
                       GetDelta(indexes[base.Hash()], *base.Original, *target.Original, static_cast<size_t>(limit)));
      if (delta) target.SetDelta(&base, std::move(delta));
    }
  }
  return {};
}

}  // namespace gitengine::plumbing::format::packfile
