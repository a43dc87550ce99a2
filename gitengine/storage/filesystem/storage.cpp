/*
 * Carries the calls on a repository folder to one shared dotgit object, or to the object storage
 * built over it. References go straight through. Config, index and shallow list are parsed from a
 * file opened on each call, and a missing file counts as an empty or default value rather than an
 * error. Writes build the whole text in memory, then take the lock file, write to it and commit,
 * so content that is refused never reaches the lock.
 */
#include "gitengine/storage/filesystem/storage.h"

#include "gitengine/config/config.h"
#include "gitengine/plumbing/format/index/decoder.h"
#include "gitengine/plumbing/format/index/encoder.h"
#include "gitengine/plumbing/format/index/index.h"
#include "gitengine/storage/filesystem/dotgit/dotgit.h"

namespace gitengine::storage::filesystem {

using plumbing::Hash;
using RefPtr = std::shared_ptr<const plumbing::Reference>;

// fs is copied into fs_ before it is moved into the DotGit. Members are initialised in the order
// the class declares them, so fs_ must stay ahead of dir_, and dir_ ahead of objects_, which takes
// it.
Storage::Storage(utils::fs::Filesystem fs, std::shared_ptr<plumbing::cache::Object> cache, Options options)
    : fs_(fs),
      dir_(
          std::make_shared<dotgit::DotGit>(std::move(fs), dotgit::Options{.ExclusiveAccess = options.ExclusiveAccess})),
      objects_(dir_, std::move(cache), options) {}

Storage::~Storage() = default;

std::unique_ptr<Storage> NewStorage(utils::fs::Filesystem fs, Options options) {
  return std::make_unique<Storage>(std::move(fs), plumbing::cache::NewObjectLRUDefault(), options);
}

base::Error Storage::Init() { return dir_->Initialize(); }
base::Error Storage::Close() { return objects_.Close(); }

base::Error Storage::SetReference(RefPtr ref) { return dir_->SetRef(ref, nullptr); }

// A null old makes this the same call as SetReference, with no former value to compare.
base::Error Storage::CheckAndSetReference(RefPtr ref, RefPtr old) { return dir_->SetRef(ref, old); }

base::Error Storage::CreateReference(RefPtr ref) { return dir_->CreateRef(ref); }

base::Result<RefPtr> Storage::Reference(const plumbing::ReferenceName& name) { return dir_->Ref(name); }

base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> Storage::IterReferences() {
  ASSIGN_OR_RETURN(auto refs, dir_->Refs());
  return plumbing::storer::NewReferenceSliceIter(std::move(refs));
}

base::Error Storage::RemoveReference(const plumbing::ReferenceName& name) { return dir_->RemoveRef(name); }
base::Result<int> Storage::CountLooseRefs() { return dir_->CountLooseRefs(); }
base::Error Storage::PackRefs() { return dir_->PackRefs(); }

base::Result<config::Config> Storage::Config() {
  config::Config cfg = config::NewConfig();
  auto f = dir_->Config();
  if (!f) {
    // A repository without a config file has the default configuration; other failures to open it
    // are reported.
    if (utils::fs::IsNotExist(f.error())) return cfg;
    return std::unexpected(f.error());
  }
  auto text = base::ReadAll(*f);
  // The read's error passes through CheckClose, so the file is closed on both paths and *text is
  // used only after a good read.
  RETURN_IF_ERROR(base::CheckClose(*f, text ? base::Error() : text.error()));
  RETURN_IF_ERROR(cfg.Unmarshal(*text));
  return cfg;
}

base::Error Storage::SetConfig(config::Config& cfg) {
  // Validated and marshalled before the lock is taken, so a refused configuration leaves the
  // stored file untouched.
  RETURN_IF_ERROR(cfg.Validate());
  ASSIGN_OR_RETURN(std::string text, cfg.Marshal());
  ASSIGN_OR_RETURN(dotgit::LockFile lock, dir_->ConfigWriter());
  RETURN_IF_ERROR(base::WriteString(lock, text));
  return lock.Commit();
}

base::Result<plumbing::format::index::Index> Storage::Index() {
  plumbing::format::index::Index idx;
  auto f = dir_->Index();
  if (!f) {
    if (utils::fs::IsNotExist(f.error())) return idx;
    return std::unexpected(f.error());
  }
  base::BufferedReader buffered(&*f, 4096);
  base::Error err = plumbing::format::index::NewDecoder(buffered).Decode(idx);
  RETURN_IF_ERROR(base::CheckClose(*f, std::move(err)));
  return idx;
}

base::Error Storage::SetIndex(plumbing::format::index::Index& idx) {
  // Encoded whole before the lock is taken: an index the encoder refuses
  // (another version than 2) leaves the stored one as it is.
  base::StringWriter encoded;
  RETURN_IF_ERROR(plumbing::format::index::NewEncoder(encoded).Encode(idx));
  ASSIGN_OR_RETURN(dotgit::LockFile lock, dir_->IndexWriter());
  RETURN_IF_ERROR(base::WriteString(lock, encoded.str()));
  return lock.Commit();
}

base::Result<std::vector<Hash>> Storage::Shallow() {
  ASSIGN_OR_RETURN(auto f, dir_->Shallow());
  std::vector<Hash> out;
  // Success without a file means that the repository has no shallow list.
  if (!f) return out;
  auto lines = dotgit::ReadLines(*f);
  RETURN_IF_ERROR(base::CheckClose(*f, lines ? base::Error() : lines.error()));
  out.reserve(lines->size());
  // Blank lines are not skipped: each line yields one hash, in the file's order.
  for (const std::string& line : *lines) out.push_back(plumbing::NewHash(line));
  return out;
}

// An empty list writes an empty file and does not remove it. Order and duplicates are kept as
// given.
base::Error Storage::SetShallow(const std::vector<Hash>& commits) {
  std::string text;
  text.reserve(commits.size() * (Hash::kHexSize + 1));
  for (const Hash& h : commits) {
    h.AppendHex(text);
    text += '\n';
  }
  ASSIGN_OR_RETURN(dotgit::LockFile lock, dir_->ShallowWriter());
  RETURN_IF_ERROR(base::WriteString(lock, text));
  return lock.Commit();
}

base::Result<std::unique_ptr<storage::Storer>> Storage::Module(std::string_view name) {
  ASSIGN_OR_RETURN(utils::fs::Filesystem fs, dir_->Module(name));
  // The submodule gets an object cache of its own and default options, not those of this storage.
  return std::unique_ptr<storage::Storer>(NewStorage(std::move(fs)));
}

}  // namespace gitengine::storage::filesystem
