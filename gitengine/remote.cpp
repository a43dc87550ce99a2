/*
 * Fetches from, pushes to and lists a remote repository over transport sessions. A fetch reads the
 * advertisement, turns it into wanted ids through the refspecs, receives a pack, checks it,
 * commits it, records the shallow boundary and moves references last, so a refused pack moves
 * none. A push turns refspecs into commands, encodes the objects on a second thread while the
 * session reads them, and then updates the local tracking references from the server's answer.
 * Each operation runs its steps in a lambda, so that an early return still leads to the closing of
 * the session.
 */
#include "gitengine/remote.h"

#include <map>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/pipe.h"
#include "base/text.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/packfile/encoder.h"
#include "gitengine/plumbing/format/packfile/parser.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/commit_walker.h"
#include "gitengine/plumbing/protocol/packp/advrefs.h"
#include "gitengine/plumbing/protocol/packp/capability/capability.h"
#include "gitengine/plumbing/protocol/packp/sideband/demux.h"
#include "gitengine/plumbing/protocol/packp/ulreq.h"
#include "gitengine/plumbing/protocol/packp/updreq.h"
#include "gitengine/plumbing/protocol/packp/uppackresp.h"
#include "gitengine/plumbing/revlist/revlist.h"
#include "gitengine/plumbing/transport/client/client.h"
#include "gitengine/repository.h"
#include "gitengine/storage/filesystem/dotgit/refname.h"
#include "gitengine/storage/filesystem/storage.h"
#include "gitengine/storage/memory/reference_storage.h"

namespace gitengine {

namespace packp = plumbing::protocol::packp;
namespace cap = plumbing::protocol::packp::capability;
namespace transport = plumbing::transport;
using plumbing::Hash;
using plumbing::ReferenceName;
using plumbing::ReferenceType;

namespace {

// Limits what one local reference adds to the haves: the walk in GetHaves stops once it has
// recorded its hundredth commit.
constexpr size_t kMaxHavesPerReference = 100;

using RefMap = std::map<ReferenceName, ReferencePtr>;

// Gathers the references in a vector because callers go over them several times, while the
// iterator is used up by one pass.
base::Result<std::vector<ReferencePtr>> AllReferencesOf(plumbing::storer::ReferenceStorer& s) {
  ASSIGN_OR_RETURN(auto iter, s.IterReferences());
  std::vector<ReferencePtr> out;
  RETURN_IF_ERROR(iter->ForEach([&](const ReferencePtr& r) -> base::Error {
    out.push_back(r);
    return {};
  }));
  return out;
}

// Closes the session on the way out; its failure counts only when nothing else failed.
template <class Session>
base::Error CloseSession(Session& session, base::Error err) {
  // The caller's steps have already run when this is called, because their error is its argument.
  return base::First(std::move(err), session.Close());
}

// Writes the parsed endpoint to `ep`, which must not be null; the caller passes it on when it
// opens the session.
base::Result<std::shared_ptr<transport::Transport>> TransportFor(const std::string& url, transport::Endpoint* ep) {
  ASSIGN_OR_RETURN(*ep, transport::NewEndpoint(url));
  return transport::client::NewClient(*ep);
}

// Puts the advertisement into a memory storage, so that symbolic references can be resolved and
// names looked up as in a local one.
base::Result<std::shared_ptr<storage::memory::ReferenceStorage>> RemoteReferences(const packp::AdvRefs& ar) {
  auto refs = std::make_shared<storage::memory::ReferenceStorage>();
  RETURN_IF_ERROR(ar.AllReferences(refs.get()));
  return refs;
}

// An empty list gives true. A fetch by hashes without refspecs is therefore treated like a
// wildcard fetch, and its tags are taken from the whole advertisement.
bool AllWildcards(const std::vector<config::RefSpec>& specs) {
  for (const config::RefSpec& s : specs) {
    if (!s.IsWildcard()) return false;
  }
  return true;
}

// HasEncodedObject answers with an error value, so a false result means the object is there. When
// the read fails, not-found becomes false and other errors go to the caller, so a broken storage
// does not pass for a missing object.
base::Result<bool> ObjectExists(storage::Storer& s, const Hash& h) {
  // Asked without reading the object first; only what that misses (an
  // alternate's objects) is read.
  if (!s.HasEncodedObject(h)) return true;
  auto obj = s.EncodedObject(plumbing::ObjectType::Any, h);
  if (obj) return true;
  if (base::Is(obj.error(), plumbing::ErrObjectNotFound)) return false;
  return std::unexpected(obj.error());
}

// The request is returned even when a capability could not be set. The first such failure is kept
// in `err`, which the caller has to check before using the request.
packp::UploadPackRequest NewUploadPackRequest(const FetchOptions& o, const packp::AdvRefs& ar, base::Error* err) {
  auto req = packp::NewUploadPackRequestFromCapabilities(ar.Capabilities);
  // Depth 0 sets no limit; UpdateShallow then leaves the recorded boundary alone as well.
  if (o.Depth != 0) {
    req.Depth = packp::DepthCommits{o.Depth};
    *err = base::First(std::move(*err), req.Capabilities.Set(cap::kShallow));
  }
  if (!o.Progress && ar.Capabilities.Supports(cap::kNoProgress)) {
    *err = base::First(std::move(*err), req.Capabilities.Set(cap::kNoProgress));
  }
  // Asks the server to add the annotated tags of the commits it sends. The condition matches the
  // tag step of UpdateLocalReferenceStorage, which looks beyond the fetched references only when
  // the refspecs are all wildcards.
  if (AllWildcards(o.RefSpecs) && o.Tags == TagsFollow && ar.Capabilities.Supports(cap::kIncludeTag)) {
    *err = base::First(std::move(*err), req.Capabilities.Set(cap::kIncludeTag));
  }
  return req;
}

// Gives the matching remote references keyed by their remote name, so one matched by two refspecs
// appears once. The refspecs are taken by value because the tags refspec may be appended, and the
// caller's list must not gain it.
base::Result<RefMap> CalculateRefs(std::vector<config::RefSpec> specs, storage::memory::ReferenceStorage& remote,
                                   TagMode tags) {
  if (tags == TagsAll) specs.emplace_back("+refs/tags/*:refs/tags/*");
  ASSIGN_OR_RETURN(auto remote_refs, AllReferencesOf(remote));
  RefMap fetched;
  for (const config::RefSpec& spec : specs) {
    bool matched = false;
    for (const ReferencePtr& ref : remote_refs) {
      if (!spec.Match(ref->Name())) continue;
      ReferencePtr taken = ref;
      // Later steps read an id from each entry, so a symbolic reference is replaced by a hash
      // reference of the same name. HEAD pointing at refs/heads/main with id A is entered as HEAD
      // with id A.
      if (ref->Type() == ReferenceType::Symbolic) {
        ASSIGN_OR_RETURN(ReferencePtr target, plumbing::storer::ResolveReference(remote, ref->Name()));
        if (!target) return std::unexpected(plumbing::ErrReferenceNotFound);
        taken = plumbing::NewHashReference(ref->Name(), target->Hash());
      }
      fetched[taken->Name()] = taken;
      matched = true;
      // An exact refspec names one reference, so there is nothing more to find.
      if (!spec.IsWildcard()) break;
    }
    // A wildcard may match nothing, as with a remote that has no tags. A name asked for exactly
    // has to exist, or the fetch ends before a pack is requested.
    if (!matched && !spec.IsWildcard()) {
      return std::unexpected(base::Errorf("couldn't find remote ref {}", base::Quote(spec.Src())));
    }
  }
  return fetched;
}

// A remote name git would refuse, or a local name that is not one git would
// store below refs/, must not reach the storage: the fetch stops before
// anything is requested.
base::Error CheckStorableName(const ReferenceName& remote_name, const ReferenceName& local_name) {
  base::Error err = storage::filesystem::dotgit::CheckReferenceName(remote_name.String());
  if (!err) err = storage::filesystem::dotgit::CheckReferenceName(local_name.String());
  if (!err && !local_name.String().starts_with("refs/")) {
    err = base::Wrapf(storage::filesystem::dotgit::ErrInvalidReferenceName, "{}", base::Quote(local_name.String()));
  }
  if (!err) return {};
  return base::Wrapf(err, "remote reference {} cannot be stored as {}", base::Quote(remote_name.String()),
                     base::Quote(local_name.String()));
}

// The references the fetch would store under the refspecs, and the tags it
// would take.
base::Error CheckFetchedNames(const std::vector<config::RefSpec>& specs, const RefMap& fetched,
                              const std::vector<ReferencePtr>& remote_refs, TagMode tags) {
  // Goes over the same names as UpdateLocalReferenceStorage. The two have to change together, or a
  // name could be stored that was not checked here.
  for (const config::RefSpec& spec : specs) {
    for (const auto& [name, ref] : fetched) {
      if (spec.Match(name)) RETURN_IF_ERROR(CheckStorableName(name, spec.Dst(name)));
    }
  }
  if (tags == TagsNone) return {};
  // A tag is stored under its own name, so that name is checked both as the remote and as the
  // local one.
  auto check_tag = [](const ReferencePtr& ref) -> base::Error {
    return ref->Name().IsTag() ? CheckStorableName(ref->Name(), ref->Name()) : base::Error();
  };
  if (AllWildcards(specs)) {
    for (const ReferencePtr& ref : remote_refs) RETURN_IF_ERROR(check_tag(ref));
  } else {
    for (const auto& [name, ref] : fetched) RETURN_IF_ERROR(check_tag(ref));
  }
  return {};
}

// Whether the storage holds the object, and for a commit its tree as well: a
// commit without its tree (what a refused fetch left before fetches kept their
// packs apart) is fetched again rather than taken as had.
base::Result<bool> Held(storage::Storer& s, const Hash& h) {
  // The object is read and not merely asked for, because its type decides whether a tree has to be
  // looked up too.
  auto obj = s.EncodedObject(plumbing::ObjectType::Any, h);
  if (!obj) {
    if (base::Is(obj.error(), plumbing::ErrObjectNotFound)) return false;
    return std::unexpected(obj.error());
  }
  // For a tag, tree or blob, presence alone is enough.
  if ((*obj)->Type() != plumbing::ObjectType::Commit) return true;
  ASSIGN_OR_RETURN(auto commit, plumbing::object::DecodeCommit(&s, *obj));
  return ObjectExists(s, commit->TreeHash);
}

// Collects the ids in a set, so two branches at the same commit ask for it once.
base::Result<std::vector<Hash>> GetWants(storage::Storer& s, const RefMap& fetched) {
  ASSIGN_OR_RETURN(auto shallow_list, s.Shallow());
  const std::unordered_set<Hash> shallows(shallow_list.begin(), shallow_list.end());
  std::unordered_set<Hash> wants;
  for (const auto& [name, ref] : fetched) {
    const Hash& h = ref->Hash();
    ASSIGN_OR_RETURN(bool held, Held(s, h));
    // A commit on the shallow list is wanted although it is held: its parents may be missing, and
    // leaving it out would keep a deeper fetch from asking for them.
    if (!held || shallows.contains(h)) wants.insert(h);
  }
  return std::vector<Hash>(wants.begin(), wants.end());
}

// Chooses the ids offered to the server as already held. A local reference whose id the server
// advertises is offered without a walk. From the others the history is walked until it meets an
// advertised commit: with local D on C on B and the remote at B, the walk records D, C and B and
// stops there.
base::Result<std::vector<Hash>> GetHaves(const std::vector<ReferencePtr>& local,
                                         const std::vector<ReferencePtr>& remote, storage::Storer& s) {
  std::unordered_set<Hash> remote_ids;
  for (const ReferencePtr& r : remote) {
    if (r->Type() == ReferenceType::Hash) remote_ids.insert(r->Hash());
  }
  // The parents of the shallow commits are missing: the walks stop above them.
  std::vector<Hash> beyond_shallow;
  ASSIGN_OR_RETURN(auto shallow, s.Shallow());
  // The shallow commits themselves are present and are read for their parents' ids, which the
  // walks are then told to leave out.
  for (const Hash& h : shallow) {
    ASSIGN_OR_RETURN(auto commit, plumbing::object::GetCommit(&s, h));
    beyond_shallow.insert(beyond_shallow.end(), commit->ParentHashes.begin(), commit->ParentHashes.end());
  }
  plumbing::object::HashSet haves;
  for (const ReferencePtr& ref : local) {
    // Symbolic references carry no id of their own, and an id collected by an earlier walk need
    // not be walked again.
    if (ref->Type() != ReferenceType::Hash || haves.contains(ref->Hash())) continue;
    if (remote_ids.contains(ref->Hash())) {
      haves.insert(ref->Hash());
      continue;
    }
    auto commit = plumbing::object::GetCommit(&s, ref->Hash());
    // An id that cannot be loaded as a commit has no history to walk and is offered alone.
    if (!commit) {
      haves.insert(ref->Hash());
      continue;
    }
    // A bounded walk: the server needs only a few commits of each line to
    // find what both sides share.
    size_t visited = 0;
    // The iterator gets a pointer to `haves` so that commits collected for earlier references are
    // passed over. That is why this walk gathers its own in `found` and merges them once it has
    // ended.
    auto walk = plumbing::object::NewCommitPreorderIter(*commit, &haves, beyond_shallow);
    std::vector<Hash> found;
    base::Error err = walk->ForEach([&](std::shared_ptr<plumbing::object::Commit> c) -> base::Error {
      found.push_back(c->Hash);
      // The commit is recorded before this test, so the shared commit itself is among the haves.
      // What lies below it is shared too and need not be named.
      if (++visited >= kMaxHavesPerReference || remote_ids.contains(c->Hash)) return base::ErrStopIter;
      return {};
    });
    haves.insert(found.begin(), found.end());
    // Checked after the merge; a walk ended by ErrStopIter counts as a success.
    RETURN_IF_ERROR(err);
  }
  return std::vector<Hash>(haves.begin(), haves.end());
}

// The shallow boundary that the server's answer moves.
struct ShallowUpdate {
  // Shallows are commits where the history now ends; Unshallows are commits that no longer end it
  // because their parents were sent.
  std::vector<Hash> Shallows, Unshallows;
};

base::Error UpdateShallow(storage::Storer& s, const FetchOptions& o, const ShallowUpdate& update) {
  // A fetch without a depth, or an answer that moves nothing, keeps the stored list unwritten.
  if (o.Depth == 0 || (update.Shallows.empty() && update.Unshallows.empty())) return {};
  ASSIGN_OR_RETURN(auto current, s.Shallow());
  const std::unordered_set<Hash> unshallow(update.Unshallows.begin(), update.Unshallows.end());
  std::unordered_set<Hash> seen;
  std::vector<Hash> next;
  // Merges the old list with the new one, drops what was unshallowed and keeps each id once, in
  // order. With A and B stored, B and C as new shallows and A unshallowed, the result is B, C. The
  // cast gives both pointers the same type, which the braced list needs.
  for (const std::vector<Hash>* list : {static_cast<const std::vector<Hash>*>(&current), &update.Shallows}) {
    for (const Hash& h : *list) {
      if (!unshallow.contains(h) && seen.insert(h).second) next.push_back(h);
    }
  }
  return s.SetShallow(next);
}

// Where a fetch receives its pack: apart from the storage's own objects when
// the storage can keep them apart, so that a pack refused below leaves
// nothing that later reads or the next fetch's negotiation would find.
struct Incoming {
  // Null when the storage has no quarantine. The pack then goes straight into the storage and
  // there is nothing to commit.
  std::unique_ptr<plumbing::storer::ObjectQuarantine> quarantine;
  // Not owned: points into the quarantine, or at the storage itself, and must not be used after
  // either is gone.
  plumbing::storer::EncodedObjectStorer* objects = nullptr;
};

base::Result<Incoming> NewIncoming(storage::Storer& s) {
  auto* q = dynamic_cast<plumbing::storer::QuarantineStorer*>(&s);
  if (!q) return Incoming{nullptr, &s};
  ASSIGN_OR_RETURN(auto quarantine, q->NewQuarantine());
  // Taken before the quarantine is moved into the result. The move hands over ownership and leaves
  // the quarantine where it is, so the pointer stays good.
  plumbing::storer::EncodedObjectStorer* objects = &quarantine->Objects();
  return Incoming{std::move(quarantine), objects};
}

// Receives the pack into `into`; gives the shallow boundary the server
// answered with, for the caller to record once the pack is taken.
base::Result<ShallowUpdate> FetchPack(const base::Context& ctx, plumbing::storer::EncodedObjectStorer& into,
                                      const FetchOptions& o, transport::UploadPackSession& session,
                                      packp::UploadPackRequest& req) {
  ASSIGN_OR_RETURN(auto resp, session.UploadPack(ctx, req));
  // Copied out of the answer now, since the answer does not outlive this call.
  ShallowUpdate update{resp->Shallows, resp->Unshallows};
  std::unique_ptr<packp::sideband::Demuxer> demux;
  // The request's capabilities decide, not the server's, because the answer comes in the form that
  // was asked for. With neither of them set the pack is read straight from the answer.
  if (req.Capabilities.Supports(cap::kSideband)) {
    demux = std::make_unique<packp::sideband::Demuxer>(packp::sideband::Type::kSideband, resp.get());
  } else if (req.Capabilities.Supports(cap::kSideband64k)) {
    demux = std::make_unique<packp::sideband::Demuxer>(packp::sideband::Type::kSideband64k, resp.get());
  }
  base::Reader* reader = resp.get();
  if (demux) {
    demux->progress = o.Progress;
    reader = demux.get();
  }
  base::Error err = plumbing::format::packfile::UpdateObjectStorage(&into, reader, o.ProgressReporter);
  // The answer is closed even when the pack could not be stored. The storing error comes first, as
  // a failure to close may just follow from it.
  err = base::First(std::move(err), resp->Close());
  if (err) return std::unexpected(err);
  return update;
}

// What the received pack must have brought before any reference moves: each
// wanted object, and for a commit its tree, either received or held before.
// A pack without them would leave references that name missing objects.
base::Error CheckWantsReceived(plumbing::storer::EncodedObjectStorer& received, storage::Storer& s,
                               const std::vector<Hash>& wants) {
  // Looks among the received objects first and then in the storage, since a server may leave out
  // what the haves covered. When there is no quarantine both are the same object, and a second
  // look could find nothing new.
  auto find = [&](const Hash& h) -> base::Result<std::shared_ptr<plumbing::EncodedObject>> {
    auto obj = received.EncodedObject(plumbing::ObjectType::Any, h);
    if (obj || !base::Is(obj.error(), plumbing::ErrObjectNotFound) || &received == &s) return obj;
    return s.EncodedObject(plumbing::ObjectType::Any, h);
  };
  for (const Hash& h : wants) {
    auto obj = find(h);
    if (!obj) return base::Wrapf(obj.error(), "the fetched pack lacks the wanted object {}", h.String());
    if ((*obj)->Type() != plumbing::ObjectType::Commit) continue;
    // Decoded just for the id of its tree, which is then looked up in both places like the commit.
    ASSIGN_OR_RETURN(auto commit, plumbing::object::DecodeCommit(&received, *obj));
    auto tree = find(commit->TreeHash);
    if (!tree) {
      return base::Wrapf(tree.error(), "the fetched pack lacks the tree {} of the wanted commit {}",
                         commit->TreeHash.String(), h.String());
    }
  }
  return {};
}

// Stores the fetched references under their local names and tells whether one changed. A branch
// that would need force is skipped and remembered, so the others are still updated before the
// fetch fails with ErrForceNeeded.
base::Result<bool> UpdateLocalReferenceStorage(storage::Storer& s, const std::vector<config::RefSpec>& specs,
                                               const RefMap& fetched, const std::vector<ReferencePtr>& remote_refs,
                                               TagMode tags, bool force) {
  bool updated = false, force_needed = false;
  for (const config::RefSpec& spec : specs) {
    for (const auto& [name, ref] : fetched) {
      if (!spec.Match(name) || ref->Type() != ReferenceType::Hash) continue;
      const ReferenceName local = spec.Dst(name);
      auto resolved = plumbing::storer::ResolveReference(s, local);
      ReferencePtr old = resolved ? *resolved : nullptr;
      ReferencePtr neu = plumbing::NewHashReference(local, ref->Hash());
      // The check concerns existing local branches. Other names, such as remote-tracking ones, are
      // set without it, and so are new branches. A branch at A moves to B without force when A is
      // in the history of B.
      if (old && old->Name().IsBranch() && !force && !spec.IsForceUpdate()) {
        ASSIGN_OR_RETURN(bool ff, IsFastForward(&s, old->Hash(), neu->Hash()));
        if (!ff) {
          force_needed = true;
          continue;
        }
      }
      ASSIGN_OR_RETURN(bool changed, CheckAndUpdateReferenceStorerIfNeeded(s, neu, old));
      updated = updated || changed;
    }
  }
  // Without tags the refused branch still fails the fetch: it must not pass
  // for a success.
  if (tags != TagsNone) {
    // Stores a tag only if its object is there. The pack need not hold the objects of all
    // advertised tags, and a tag stored without its object would name something missing.
    auto store_tag = [&](const ReferencePtr& ref) -> base::Error {
      if (!ref->Name().IsTag()) return {};
      ASSIGN_OR_RETURN(bool exists, ObjectExists(s, ref->Hash()));
      if (!exists) return {};
      ASSIGN_OR_RETURN(bool changed, CheckAndUpdateReferenceStorerIfNeeded(s, ref, nullptr));
      updated = updated || changed;
      return {};
    };
    // The same choice as in CheckFetchedNames, so the tags considered here had their names checked
    // before the pack was requested.
    if (AllWildcards(specs)) {
      for (const ReferencePtr& ref : remote_refs) RETURN_IF_ERROR(store_tag(ref));
    } else {
      for (const auto& [name, ref] : fetched) RETURN_IF_ERROR(store_tag(ref));
    }
  }
  if (force_needed) return std::unexpected(ErrForceNeeded);
  return updated;
}

base::Error CheckFastForwardUpdate(storage::Storer& s, storage::memory::ReferenceStorage& remote,
                                   const packp::Command& cmd) {
  bool ff = false;
  // A zero old id means a creation. Nothing can be lost if the remote has no reference of that
  // name, so this counts as a fast-forward.
  if (cmd.Old.IsZero()) {
    auto existing = remote.Reference(cmd.Name);
    if (!existing && !base::Is(existing.error(), plumbing::ErrReferenceNotFound)) return existing.error();
    ff = !existing;
  } else {
    // The walk uses local objects. When the remote holds a commit that is not in the new history,
    // the old id is not found and the update is refused.
    ASSIGN_OR_RETURN(ff, IsFastForward(&s, cmd.Old, cmd.New));
  }
  if (ff) return {};
  return base::Errorf("non-fast-forward update: {}", cmd.Name.String());
}

base::Error AddReferenceIfRefSpecMatches(storage::Storer& s, const config::RefSpec& spec,
                                         storage::memory::ReferenceStorage& remote, const ReferencePtr& local,
                                         packp::ReferenceUpdateRequest& req) {
  if (local->Type() != ReferenceType::Hash || !spec.Match(local->Name())) return {};
  // Starts as a creation with a zero old id and becomes an update once the remote's id is known.
  // With the remote's main at A and the local one at B, the command reads main, A, B.
  packp::Command cmd{spec.Dst(local->Name()), plumbing::ZeroHash, local->Hash()};
  auto existing = remote.Reference(cmd.Name);
  if (existing) {
    // A symbolic reference on the remote is left alone, as it has no id that could serve as the
    // old value.
    if ((*existing)->Type() != ReferenceType::Hash) return {};
    cmd.Old = (*existing)->Hash();
  } else if (!base::Is(existing.error(), plumbing::ErrReferenceNotFound)) {
    return existing.error();
  }
  // Equal ids need no command; if none is left at the end, PushContext answers ErrAlreadyUpToDate.
  if (cmd.Old == cmd.New) return {};
  if (!spec.IsForceUpdate()) RETURN_IF_ERROR(CheckFastForwardUpdate(s, remote, cmd));
  req.Commands.push_back(std::move(cmd));
  return {};
}

// Serves two callers. Without `prune` the refspec is a deletion and removes the one remote name it
// gives. With `prune` it removes the remote names that the refspec covers but that have no local
// counterpart. A name the remote does not list gets no command either way.
base::Error DeleteReferences(const config::RefSpec& spec, const std::vector<ReferencePtr>& remote_refs,
                             const RefMap& index, packp::ReferenceUpdateRequest& req, bool prune) {
  const config::RefSpec reversed = spec.Reverse();
  for (const ReferencePtr& ref : remote_refs) {
    if (ref->Type() != ReferenceType::Hash) continue;
    bool remove = false;
    if (!prune) {
      remove = ref->Name() == spec.Dst(ReferenceName(""));
    } else if (reversed.Match(ref->Name())) {
      std::string local = reversed.Dst(ref->Name()).String();
      if (local.starts_with('+')) local.erase(0, 1);
      remove = !index.contains(ReferenceName(local));
    }
    // The zero new id is what makes the command a deletion; the old id is the one the remote
    // advertised.
    if (remove) req.Commands.push_back({ref->Name(), ref->Hash(), plumbing::ZeroHash});
  }
  return {};
}

base::Result<packp::ReferenceUpdateRequest> NewReferenceUpdateRequest(
    storage::Storer& s, const PushOptions& o, const std::vector<ReferencePtr>& local_refs,
    storage::memory::ReferenceStorage& remote, const std::vector<ReferencePtr>& remote_refs,
    const packp::AdvRefs& ar) {
  auto req = packp::NewReferenceUpdateRequestFromCapabilities(ar.Capabilities);
  // Progress messages travel in a side band, so one is requested only when somebody listens, and
  // the larger packets are preferred.
  if (o.Progress) {
    req.Progress = o.Progress;
    if (ar.Capabilities.Supports(cap::kSideband64k)) {
      RETURN_IF_ERROR(req.Capabilities.Set(cap::kSideband64k));
    } else if (ar.Capabilities.Supports(cap::kSideband)) {
      RETURN_IF_ERROR(req.Capabilities.Set(cap::kSideband));
    }
  }
  // Used to find the source of an exact refspec and, when pruning, to tell which names still exist
  // locally.
  RefMap index;
  for (const ReferencePtr& r : local_refs) index[r->Name()] = r;
  for (const config::RefSpec& spec : o.RefSpecs) {
    if (spec.IsDelete()) {
      RETURN_IF_ERROR(DeleteReferences(spec, remote_refs, index, req, false));
      continue;
    }
    if (spec.IsWildcard()) {
      for (const ReferencePtr& r : local_refs) RETURN_IF_ERROR(AddReferenceIfRefSpecMatches(s, spec, remote, r, req));
    } else if (auto it = index.find(ReferenceName(spec.Src())); it != index.end()) {
      RETURN_IF_ERROR(AddReferenceIfRefSpecMatches(s, spec, remote, it->second, req));
    }
    if (o.Prune) RETURN_IF_ERROR(DeleteReferences(spec, remote_refs, index, req, true));
  }
  return req;
}

// Sends the request with a pack of `hashes` encoded on a task of its own
// into a pipe that the session reads.
transport::ReceivePackResult PushHashes(const base::Context& ctx, transport::ReceivePackSession& session,
                                        storage::Storer& s, packp::ReferenceUpdateRequest& req,
                                        const std::vector<Hash>& hashes, bool use_ref_deltas, bool all_delete) {
  // Read before the encoder starts, because the encoding needs the delta window and a failure here
  // should stop the push before anything is sent.
  auto cfg = s.Config();
  if (!cfg) return {nullptr, cfg.error()};
  // Deletions need no pack, so the request goes out without one and no encoder is started.
  if (all_delete) return session.ReceivePack(ctx, req);
  auto [reader, writer] = base::Pipe(ctx);
  std::shared_ptr<base::PipeReader> pack(std::move(reader));
  req.Packfile = pack;
  // Written by the encoder and read here after the join, which is what makes the access free of a
  // race. It is declared before the thread, so it still exists when the thread is joined on an
  // early exit.
  base::Error encode_err;
  // Takes the writer over but holds the rest by reference, so this function must not return before
  // the thread has ended.
  std::jthread encoder([&, w = std::move(writer)] {
    auto enc = plumbing::format::packfile::NewEncoder(w.get(), &s, use_ref_deltas);
    auto sum = enc->Encode(hashes, static_cast<int>(cfg->Pack.Window));
    encode_err = sum ? base::Error() : sum.error();
    if (encode_err) {
      // Passes the cause to the reading side; a plain close would look like the end of a complete
      // pack.
      w->CloseWithError(encode_err);
    } else {
      (void)w->Close();
    }
  });
  transport::ReceivePackResult result = session.ReceivePack(ctx, req);
  // Unblocks the encoder's writes when the session stopped reading early.
  (void)pack->Close();
  encoder.join();
  // A session failure without a report comes before the encoder's error, since a write may have
  // failed merely because the session stopped reading.
  if (result.Err && !result.Report) return result;
  if (encode_err) return {nullptr, encode_err};
  return result;
}

base::Error UpdateRemoteReferenceStorage(storage::Storer& s, const config::RemoteConfig& c,
                                         const packp::ReferenceUpdateRequest& req,
                                         const std::unordered_set<ReferenceName>* accepted) {
  for (const config::RefSpec& spec : c.Fetch) {
    for (const packp::Command& cmd : req.Commands) {
      if (!spec.Match(cmd.Name) || (accepted && !accepted->contains(cmd.Name))) continue;
      const ReferenceName local = spec.Dst(cmd.Name);
      switch (cmd.GetAction()) {
        case packp::Action::kCreate:
        case packp::Action::kUpdate:
          RETURN_IF_ERROR(s.SetReference(plumbing::NewHashReference(local, cmd.New)));
          break;
        case packp::Action::kDelete:
          RETURN_IF_ERROR(s.RemoveReference(local));
          break;
        case packp::Action::kInvalid:
          break;
      }
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<Remote> NewRemote(std::shared_ptr<storage::Storer> s, config::RemoteConfig c) {
  return std::make_shared<Remote>(std::move(s), std::move(c));
}

std::string Remote::String() const {
  // The same URL is printed for fetch and push, and an empty one when none is configured.
  const std::string url = c_.URLs.empty() ? "" : c_.URLs.front();
  return fmt::format("{0}\t{1} (fetch)\n{0}\t{1} (push)", c_.Name, url);
}

base::Result<std::string> Remote::FirstURL() const {
  // Only a configuration file written by hand lacks one.
  if (c_.URLs.empty()) return std::unexpected(base::Wrapf(config::ErrRemoteConfigEmptyURL, "remote {}", base::Quote(c_.Name)));
  return c_.URLs.front();
}

FetchResult Remote::fetch(const base::Context& ctx, FetchOptions& o) {
  // Set before Validate, which therefore sees a name. This and the refspecs below are written into
  // the caller's options.
  if (o.RemoteName.empty()) o.RemoteName = c_.Name;
  if (base::Error err = o.Validate()) return {nullptr, err};
  // The configured refspecs serve when the caller named nothing at all; hashes alone are fetched
  // without them.
  if (o.RefSpecs.empty() && o.Hashes.empty()) o.RefSpecs = c_.Fetch;
  auto url = FirstURL();
  if (!url) return {nullptr, url.error()};
  transport::Endpoint ep;
  auto t = TransportFor(*url, &ep);
  if (!t) return {nullptr, t.error()};
  auto session = (*t)->NewUploadPackSession(ep, o.Auth);
  if (!session) return {nullptr, session.error()};

  // Declared outside the lambda because the caller gets the remote's references in the result.
  std::shared_ptr<storage::memory::ReferenceStorage> remote;
  auto run = [&]() -> base::Result<bool> {
    ASSIGN_OR_RETURN(auto ar, (*session)->AdvertisedReferencesContext(ctx));
    base::Error cap_err;
    auto req = NewUploadPackRequest(o, *ar, &cap_err);
    RETURN_IF_ERROR(cap_err);
    ASSIGN_OR_RETURN(remote, RemoteReferences(*ar));
    ASSIGN_OR_RETURN(auto remote_refs, AllReferencesOf(*remote));
    ASSIGN_OR_RETURN(auto local_refs, AllReferencesOf(*s_));
    ASSIGN_OR_RETURN(RefMap fetched, CalculateRefs(o.RefSpecs, *remote, o.Tags));
    RETURN_IF_ERROR(CheckFetchedNames(o.RefSpecs, fetched, remote_refs, o.Tags));
    ASSIGN_OR_RETURN(auto wants, GetWants(*s_, fetched));
    // The hashes the caller asked for go in as they are, while those from references were filtered
    // by what is already held.
    req.Wants = o.Hashes;
    req.Wants.insert(req.Wants.end(), wants.begin(), wants.end());
    // With nothing wanted no pack is requested, but the references are still brought up to date
    // below, as for a new branch at a commit already held.
    if (!req.Wants.empty()) {
      ASSIGN_OR_RETURN(req.Haves, GetHaves(local_refs, remote_refs, *s_));
      ASSIGN_OR_RETURN(req.Shallows, s_->Shallow());
      ASSIGN_OR_RETURN(Incoming incoming, NewIncoming(*s_));
      ASSIGN_OR_RETURN(ShallowUpdate shallow, FetchPack(ctx, *incoming.objects, o, **session, req));
      // Checked before the commit: a pack refused here goes away with its quarantine, when there
      // is one.
      RETURN_IF_ERROR(CheckWantsReceived(*incoming.objects, *s_, req.Wants));
      if (incoming.quarantine) RETURN_IF_ERROR(incoming.quarantine->Commit());
      // Recorded only for a pack taken: a boundary naming commits of a
      // refused pack would make every later fetch fail to walk it.
      RETURN_IF_ERROR(UpdateShallow(*s_, o, shallow));
    }
    return UpdateLocalReferenceStorage(*s_, o.RefSpecs, fetched, remote_refs, o.Tags, o.Force);
  };
  auto updated = run();
  base::Error err = CloseSession(**session, updated ? base::Error() : updated.error());
  if (err) return {nullptr, err};
  // The references come along with this error, so a caller can use them although nothing changed.
  if (!*updated) return {remote, ErrAlreadyUpToDate};
  return {remote, {}};
}

base::Error Remote::PushContext(const base::Context& ctx, PushOptions& o) {
  RETURN_IF_ERROR(o.Validate());
  if (o.RemoteName != c_.Name) return base::Errorf("remote names don't match: {} != {}", o.RemoteName, c_.Name);
  ASSIGN_OR_RETURN(std::string url, FirstURL());
  transport::Endpoint ep;
  ASSIGN_OR_RETURN(auto t, TransportFor(url, &ep));
  ASSIGN_OR_RETURN(auto session, t->NewReceivePackSession(ep, o.Auth));

  auto run = [&]() -> base::Error {
    ASSIGN_OR_RETURN(auto ar, session->AdvertisedReferencesContext(ctx));
    ASSIGN_OR_RETURN(auto remote, RemoteReferences(*ar));
    ASSIGN_OR_RETURN(auto remote_refs, AllReferencesOf(*remote));
    // All refspecs being deletions spares the object walk; a single one is enough to require the
    // server's support for deleting.
    bool has_delete = false, all_delete = true;
    for (const config::RefSpec& spec : o.RefSpecs) {
      has_delete = has_delete || spec.IsDelete();
      all_delete = all_delete && spec.IsDelete();
    }
    if (has_delete && !ar->Capabilities.Supports(cap::kDeleteRefs)) return ErrDeleteRefNotSupported;
    ASSIGN_OR_RETURN(auto local_refs, AllReferencesOf(*s_));
    ASSIGN_OR_RETURN(auto req, NewReferenceUpdateRequest(*s_, o, local_refs, *remote, remote_refs, *ar));
    if (req.Commands.empty()) return ErrAlreadyUpToDate;

    std::vector<Hash> objs, have;
    for (const packp::Command& cmd : req.Commands) {
      // Deletions have a zero new id, which names no object to send.
      if (!cmd.New.IsZero()) objs.push_back(cmd.New);
    }
    for (const ReferencePtr& r : remote_refs) {
      if (r->Type() == ReferenceType::Hash) have.push_back(r->Hash());
    }
    ASSIGN_OR_RETURN(auto shallow, s_->Shallow());
    // The parents of shallow commits are missing, so these commits are given as had and the object
    // walk ends at them.
    have.insert(have.end(), shallow.begin(), shallow.end());
    std::vector<Hash> hashes;
    if (!all_delete) {
      if (c_.IsFirstURLLocal()) {
        // What the target has is looked up in the target itself.
        auto target = storage::filesystem::NewStorage(utils::fs::Filesystem(url));
        ASSIGN_OR_RETURN(hashes, plumbing::revlist::ObjectsWithStorageForIgnores(s_.get(), target.get(), objs, have));
      } else {
        ASSIGN_OR_RETURN(hashes, plumbing::revlist::Objects(s_.get(), objs, have));
      }
    }
    // An empty object list is not enough to leave out the pack. A new branch at a commit the
    // server has needs no objects, yet its command creates a reference, so a pack without objects
    // is still sent.
    bool only_deletes = hashes.empty();
    for (const packp::Command& cmd : req.Commands) {
      only_deletes = only_deletes && cmd.GetAction() == packp::Action::kDelete;
    }
    // Deltas name their base by id where the server does not take offsets.
    const bool use_ref_deltas = !ar->Capabilities.Supports(cap::kOFSDelta);
    transport::ReceivePackResult result = PushHashes(ctx, *session, *s_, req, hashes, use_ref_deltas, only_deletes);
    if (!result.Report) {
      if (result.Err) return result.Err;
      // A server that offers the report and sends none has not said that it
      // took anything.
      if (req.Capabilities.Supports(cap::kReportStatus)) return ErrNoPushReport;
      return UpdateRemoteReferenceStorage(*s_, c_, req, nullptr);
    }
    const packp::ReportStatus& report = *result.Report;
    // If the unpacking failed nothing was stored on the server, so no tracking reference moves.
    if (report.UnpackStatus != "ok") return report.Error();
    std::unordered_set<ReferenceName> accepted;
    for (const packp::CommandStatus& st : report.CommandStatuses) {
      if (st.Status == "ok") accepted.insert(st.ReferenceName);
    }
    base::Error update = UpdateRemoteReferenceStorage(*s_, c_, req, &accepted);
    // The server may accept some references and refuse others. Tracking references of the accepted
    // ones have moved by now, and the refusal is still returned.
    return base::First(report.Error(), std::move(update));
  };
  return CloseSession(*session, run());
}

base::Result<std::vector<ReferencePtr>> Remote::List(const ListOptions& o) {
  ASSIGN_OR_RETURN(std::string url, FirstURL());
  transport::Endpoint ep;
  ASSIGN_OR_RETURN(auto t, TransportFor(url, &ep));
  ASSIGN_OR_RETURN(auto session, t->NewUploadPackSession(ep, o.Auth));
  std::vector<ReferencePtr> out;
  auto run = [&]() -> base::Error {
    // Listing takes no context from its caller, so it cannot be cancelled through one.
    ASSIGN_OR_RETURN(auto ar, session->AdvertisedReferencesContext(base::Context::Background()));
    ASSIGN_OR_RETURN(auto remote, RemoteReferences(*ar));
    ASSIGN_OR_RETURN(out, AllReferencesOf(*remote));
    return {};
  };
  // A failure to close discards the list even though it was read.
  RETURN_IF_ERROR(CloseSession(*session, run()));
  return out;
}

// Walks the history of the new commit until it meets the old one, so equal ids count as a
// fast-forward. When the old commit is not an ancestor the whole history is walked before the
// answer is false. A commit that cannot be read gives an error and not false.
base::Result<bool> IsFastForward(plumbing::storer::EncodedObjectStorer* s, const Hash& old_id, const Hash& new_id) {
  ASSIGN_OR_RETURN(auto commit, plumbing::object::GetCommit(s, new_id));
  bool found = false;
  auto walk = plumbing::object::NewCommitPreorderIter(commit);
  RETURN_IF_ERROR(walk->ForEach([&](std::shared_ptr<plumbing::object::Commit> c) -> base::Error {
    if (c->Hash != old_id) return {};
    found = true;
    return base::ErrStopIter;
  }));
  return found;
}

}  // namespace gitengine
