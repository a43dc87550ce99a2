// Commits: tree, parents, author and committer, an optional OpenPGP
// signature and the message.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "gitengine/plumbing/object/blob.h"
#include "gitengine/plumbing/object/file_stats.h"
#include "gitengine/plumbing/object/object.h"
#include "gitengine/plumbing/object/openpgp.h"
#include "gitengine/plumbing/object/signature.h"

namespace gitengine::plumbing::object {

inline const base::Error ErrParentNotFound = base::Error::New("commit parent not found");

class Tree;
class FileIter;
class CommitIter;
class Patch;

class Commit : public Object {
 public:
  plumbing::Hash Hash;  // of the stored object; not written by encoding
  Signature Author;
  Signature Committer;
  std::string PGPSignature;  // armored, each line ending with "\n"; empty when unsigned
  std::string Message;
  plumbing::Hash TreeHash;
  std::vector<plumbing::Hash> ParentHashes;

  // ErrUnsupportedObject on a non-commit. Headers other than tree, parent,
  // author, committer and gpgsig are not kept.
  base::Error Decode(std::shared_ptr<plumbing::EncodedObject> o) override;
  base::Error Encode(plumbing::EncodedObject& o) const override;
  [[nodiscard]] base::Error EncodeWithoutSignature(plumbing::EncodedObject& o) const;
  plumbing::Hash ID() const override { return Hash; }
  plumbing::ObjectType Type() const override { return ObjectType::Commit; }

  base::Result<std::shared_ptr<object::Tree>> Tree() const;
  std::unique_ptr<CommitIter> Parents() const;
  size_t NumParents() const { return ParentHashes.size(); }
  // ErrParentNotFound outside 0 to NumParents() - 1.
  base::Result<std::shared_ptr<Commit>> Parent(int i) const;
  base::Result<object::File> File(std::string_view path) const;
  base::Result<FileIter> Files() const;
  // The patch from this commit's tree to `to`'s (patch.h); ErrCanceled once `ctx` ends.
  base::Result<object::Patch> Patch(const Commit& to) const;
  base::Result<object::Patch> PatchContext(const base::Context& ctx, const Commit& to) const;
  // Added and deleted lines per text file against the first parent, or
  // against the empty tree for a root commit.
  base::Result<FileStats> Stats() const;
  base::Result<FileStats> StatsContext(const base::Context& ctx) const;
  // "commit <id>\nAuthor: ...\nDate:   ...\n\n    <message>\n".
  std::string String() const;
  // The key of `armored_key_ring` that made PGPSignature over the commit
  // without its signature.
  base::Result<Entity> Verify(std::string_view armored_key_ring) const;

  storer::EncodedObjectStorer* Storer() const { return s_; }

 private:
  friend base::Result<std::shared_ptr<Commit>> DecodeCommit(storer::EncodedObjectStorer* s,
                                                            std::shared_ptr<plumbing::EncodedObject> o);
  base::Error EncodeTo(plumbing::EncodedObject& o, bool include_signature) const;

  storer::EncodedObjectStorer* s_ = nullptr;
};

base::Result<std::shared_ptr<Commit>> GetCommit(storer::EncodedObjectStorer* s, const plumbing::Hash& h);
base::Result<std::shared_ptr<Commit>> DecodeCommit(storer::EncodedObjectStorer* s,
                                                   std::shared_ptr<plumbing::EncodedObject> o);

// A sequence of commits; the commit walkers implement it too.
class CommitIter {
 public:
  virtual ~CommitIter() = default;
  virtual void Close() = 0;
  // ErrStopIter from `fn` ends the walk with success; closes on every way out.
  [[nodiscard]] virtual base::Error ForEach(const std::function<base::Error(std::shared_ptr<Commit>)>& fn) = 0;
  // ErrEOF at the end.
  virtual base::Result<std::shared_ptr<Commit>> Next() = 0;
};

// Decodes each object as a commit bound to `s`; a non-commit fails with ErrUnsupportedObject.
std::unique_ptr<CommitIter> NewCommitIter(storer::EncodedObjectStorer* s,
                                          std::unique_ptr<storer::EncodedObjectIter> iter);

// The ASCII white space that header lines are trimmed of.
std::string_view TrimSpace(std::string_view s);

// What a commit links to, read from its content as Decode reads it, for
// walks that need nothing else of it.
struct CommitLinks {
  plumbing::Hash TreeHash;
  std::vector<plumbing::Hash> ParentHashes;
  int64_t CommitterTime = 0;  // seconds since 1970-01-01 00:00:00 UTC
};
void DecodeCommitLinks(std::span<const std::byte> content, CommitLinks& out);

}  // namespace gitengine::plumbing::object
