#include "gitengine/plumbing/format/packfile/delta_selector.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/packfile/diff_delta.h"
#include "gitengine/plumbing/format/packfile/packfile.h"

namespace gitengine::plumbing::format::packfile {

namespace {

bool Deltifiable(ObjectType t) { return t == ObjectType::Tree || t == ObjectType::Blob; }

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

base::Error DeltaSelector::RestoreStoredDelta(ObjectToPack& obj) {
  if (obj.Object || !obj.IsDelta()) return {};
  auto* deltas = dynamic_cast<storer::DeltaObjectStorer*>(storer_);
  if (deltas) {
    base::Result<std::shared_ptr<EncodedObject>> read;
    {
      std::lock_guard lock(storer_mu_);
      read = deltas->DeltaObject(ObjectType::Any, obj.Hash());
    }
    ASSIGN_OR_RETURN(auto delta, std::move(read));
    const auto* d = dynamic_cast<const DeltaObject*>(delta.get());
    if (d && d->BaseHash() == obj.Base->Hash()) {
      obj.Object = std::move(delta);
      return {};
    }
  }
  // No longer stored against that base: written whole.
  RETURN_IF_ERROR(RestoreOriginal(obj));
  obj.BackToOriginal();
  return {};
}

base::Result<ObjectsToPackList> DeltaSelector::Collect(const std::vector<plumbing::Hash>& hashes, int window,
                                                       std::vector<StoredDeltaBase>& deltas) {
  auto* packs = window > 0 ? dynamic_cast<storer::StoredEntryStorer*>(storer_) : nullptr;
  auto* stored = window > 0 ? dynamic_cast<storer::DeltaObjectStorer*>(storer_) : nullptr;
  // The entries are made first, so that the contents read and let go one by
  // one leave whole free runs of memory behind them.
  ObjectsToPackList out(hashes.size());
  for (auto& o : out) o = std::make_unique<ObjectToPack>();
  storer::StoredObjectInfo info;
  for (size_t i = 0; i < hashes.size(); ++i) {
    ObjectToPack& o = *out[i];
    // A packed object is known by its entry's headers: nothing is inflated
    // but a delta's first bytes.
    base::Error err = packs ? packs->ReadStoredObjectInfo(hashes[i], info) : plumbing::ErrObjectNotFound;
    if (!err) {
      o.SetMetadata(hashes[i], info.Type, info.Size);
      if (info.Delta) {
        deltas.push_back({i, info.Base});
      } else {
        o.WholeInPack = info.Pack;
      }
      continue;
    }
    if (!base::Is(err, plumbing::ErrObjectNotFound)) return std::unexpected(err);
    ASSIGN_OR_RETURN(auto obj, stored ? stored->DeltaObject(ObjectType::Any, hashes[i])
                                      : storer_->EncodedObject(ObjectType::Any, hashes[i]));
    const auto* d = dynamic_cast<const DeltaObject*>(obj.get());
    if (!d) {
      o.SetOriginal(std::move(obj));
      o.Release();
      continue;
    }
    // A delta of a storage without entries: its type and size come from
    // the whole object, and the delta is kept.
    deltas.push_back({i, d->BaseHash()});
    o.Object = obj;
    RETURN_IF_ERROR(RestoreOriginal(o));
    o.Release();
    o.Object = std::move(obj);
  }
  return out;
}

void DeltaSelector::KeepStoredDeltas(ObjectsToPackList& objects, const std::vector<StoredDeltaBase>& deltas) {
  if (deltas.empty()) return;
  std::unordered_map<plumbing::Hash, ObjectToPack*> by_hash;
  by_hash.reserve(objects.size());
  for (auto& o : objects) by_hash[o->Hash()] = o.get();
  // Stored deltas stay deltas only against objects of this pack; the others
  // are written whole.
  for (const auto& [i, base_hash] : deltas) {
    auto base = by_hash.find(base_hash);
    ObjectToPack& o = *objects[i];
    if (base == by_hash.end()) {
      o.Object.reset();
      continue;
    }
    o.Base = base->second;
    o.Depth = base->second->Depth + 1;
  }
}

base::Result<ObjectsToPackList> DeltaSelector::ObjectsToPack(const std::vector<plumbing::Hash>& hashes,
                                                             int window) {
  std::vector<StoredDeltaBase> deltas;
  ASSIGN_OR_RETURN(auto objects, Collect(hashes, window, deltas));
  if (window <= 0) return objects;
  KeepStoredDeltas(objects, deltas);
  std::vector<StoredDeltaBase>().swap(deltas);

  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) {
    const auto ta = a->Type(), tb = b->Type();
    if (ta != tb) return ta > tb;
    return a->Size() > b->Size();
  });

  // The candidates of each type that can hold deltas, cut into segments
  // searched side by side; a delta's base has its type and lies in the
  // target's segment, so the segments share no object. Deltas reused from
  // the storage are written as they are and are no bases here: resolving
  // each one whole to index it was the bulk of the search, and their bases
  // are in the list already.
  std::vector<ObjectToPack*> candidates;
  candidates.reserve(objects.size());
  std::vector<std::span<ObjectToPack* const>> segments;
  for (size_t start = 0; start < objects.size();) {
    size_t end = start + 1;
    while (end < objects.size() && objects[end]->Type() == objects[start]->Type()) ++end;
    if (Deltifiable(objects[start]->Type())) {
      const size_t first = candidates.size();
      for (size_t i = start; i < end; ++i) {
        if (!objects[i]->IsDelta()) candidates.push_back(objects[i].get());
      }
      std::span<ObjectToPack* const> run(candidates.data() + first, candidates.size() - first);
      while (!run.empty()) {
        const size_t n = SegmentLength(run);
        segments.push_back(run.first(n));
        run = run.subspan(n);
      }
    }
    start = end;
  }

  // Each task takes the next segment not yet taken; the caller is one of
  // them, as a task of its own would only add its own stack and heap. One
  // task per processor: nothing else of the pack's writing runs until the
  // search ends.
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards first_error
  base::Error first_error;
  auto work = [this, window, &segments, &next, &mu, &first_error] {
    for (size_t i; (i = next.fetch_add(1)) < segments.size();) {
      if (base::Error err = Walk(segments[i], window); err) {
        std::lock_guard lock(mu);
        if (!first_error) first_error = std::move(err);
        next = segments.size();
      }
    }
  };
  {
    const size_t tasks = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), segments.size());
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < tasks; ++i) helpers.emplace_back(work);
    work();
  }
  if (first_error) return std::unexpected(first_error);
  return objects;
}

size_t DeltaSelector::SegmentLength(std::span<ObjectToPack* const> run) {
  // Cut by content only, never by the number of tasks, so that a pack comes
  // out the same on any machine.
  int64_t bytes = 0;
  for (size_t n = 0; n < run.size(); ++n) {
    if (n >= kMinSegmentObjects && bytes >= kSegmentBytes) return n;
    bytes += run[n]->Size();
  }
  return run.size();
}

// One candidate while the window can still make it a base: its content and
// the index of that content, both let go when the window's memory is spent
// and made again for the next target that tries it.
struct DeltaSelector::WindowEntry {
  ObjectToPack* obj = nullptr;
  std::vector<std::byte> buf;  // the content, unless the object holds it in memory
  std::span<const std::byte> content;
  DeltaIndex index;
  bool loaded = false;

  size_t HeldBytes() const { return loaded ? content.size() + index.HeldBytes() : 0; }
  // Lets the content and index go; with `release` also the object's whole form.
  void Unload(bool release) {
    std::vector<std::byte>().swap(buf);
    content = {};
    index = DeltaIndex();
    loaded = false;
    if (release) obj->Release();
  }
};

base::Error DeltaSelector::Load(WindowEntry& e) {
  RETURN_IF_ERROR(RestoreOriginal(*e.obj));
  ASSIGN_OR_RETURN(e.content, UncachedContentOf(*e.obj->Original, e.buf));
  e.loaded = true;
  return {};
}

base::Error DeltaSelector::Walk(std::span<ObjectToPack* const> candidates, int window) {
  const size_t w = static_cast<size_t>(window);
  // Candidate i is in ring[i % w] until candidate i + w takes its place.
  // Its content is read at the first try that needs it: most pairs are
  // passed over by their sizes or their pack, and a candidate never tried
  // (an object that one pack holds whole beside its neighbours) is then
  // never read and inflated here.
  std::vector<WindowEntry> ring(w);
  WindowEntry reloaded;  // a base read apart for one try
  size_t held = 0;       // the bytes that the ring's entries hold
  base::Error err;
  for (size_t i = 0; i < candidates.size() && !err; ++i) {
    WindowEntry& t = ring[i % w];
    if (t.obj) {
      held -= t.HeldBytes();
      t.Unload(true);
    }
    t.obj = candidates[i];
    // The oldest entries let their content go while the window holds more
    // than its share of memory; the target always stays.
    auto fit = [&] {
      for (size_t j = i >= w ? i - w + 1 : 0; j < i && held > kWindowMemory; ++j) {
        WindowEntry& old = ring[j % w];
        held -= old.HeldBytes();
        if (old.loaded) old.Unload(true);
      }
    };
    ObjectToPack& target = *t.obj;
    for (size_t j = i; j-- > 0 && i - j < w;) {
      WindowEntry* b = &ring[j % w];
      ObjectToPack& base = *b->obj;
      // As git does when it reuses deltas: two objects that one pack holds
      // whole were tried against each other when that pack was made.
      if (target.WholeInPack >= 0 && target.WholeInPack == base.WholeInPack) continue;
      // Too different in size to be worth a delta.
      if (target.Size() < (base.Size() >> 4)) continue;
      // Against the target's current form: whole, or the best delta so far.
      const int64_t current = target.IsDelta() ? target.Object->Size() : target.Size();
      const int64_t limit = DeltaSizeLimit(current, base.Depth, target.Depth, target.IsDelta());
      if (limit <= 8 || base.Size() - target.Size() > limit) continue;
      if (!t.loaded) {
        if ((err = Load(t))) break;
        held += t.HeldBytes();
        fit();
      }
      if (!b->loaded) {
        // Read into its place while the window's memory allows, else apart.
        if (held + static_cast<size_t>(base.Size()) > kWindowMemory) {
          reloaded.obj = &base;
          b = &reloaded;
        }
        if ((err = Load(*b))) break;
        if (b != &reloaded) held += b->HeldBytes();
      }
      const size_t before = b->HeldBytes();
      auto delta = GetDelta(b->index, b->content, t.content, static_cast<size_t>(limit));
      if (b == &reloaded) {
        reloaded.Unload(true);
      } else {
        held += b->HeldBytes() - before;
      }
      if (delta) target.SetDelta(&base, std::move(delta));
    }
  }
  // Nothing stays held: the encoder reads each whole object when it writes it.
  for (WindowEntry& e : ring) {
    if (e.obj) e.Unload(true);
  }
  return err;
}

}  // namespace gitengine::plumbing::format::packfile
