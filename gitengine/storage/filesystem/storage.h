// A repository's whole storage on disk, in git's layout: objects,
// references, the config, index and shallow files, and the storages of
// submodules. Configuration, index and shallow list are read from disk on
// every call and written at once under git's lock. One task at a time.
#pragma once

#include <memory>

#include "gitengine/plumbing/storer/forward.h"
#include "gitengine/storage/filesystem/object_storage.h"
#include "gitengine/storage/storer.h"
#include "gitengine/utils/fs/fs.h"

namespace gitengine::storage::filesystem {

// Object calls go to its ObjectStorage.
class Storage : public plumbing::storer::ForwardEncodedObjects<Storage, storage::Storer>,
                public plumbing::storer::ForwardPackedObjects<Storage>,
                public plumbing::storer::Initializer,
                public plumbing::storer::ReferenceCreator,
                public plumbing::storer::ReadHolder {
 public:
  // Over the repository folder `fs`; nothing is read or made on disk.
  Storage(utils::fs::Filesystem fs, std::shared_ptr<plumbing::cache::Object> cache, Options options = {});
  ~Storage() override;

  const utils::fs::Filesystem& Filesystem() const { return fs_; }
  ObjectStorage& Objects() { return objects_; }
  const ObjectStorage& Objects() const { return objects_; }
  // Makes the folders of an empty repository where missing.
  base::Error Init() override;
  base::Error Close();

  void Reindex() { objects_.Reindex(); }
  std::shared_ptr<void> HoldReads() override { return objects_.HoldReads(); }

  // References: loose files under git's lock, and packed-refs.
  base::Error SetReference(std::shared_ptr<const plumbing::Reference> ref) override;
  base::Error CheckAndSetReference(std::shared_ptr<const plumbing::Reference> ref,
                                   std::shared_ptr<const plumbing::Reference> old) override;
  base::Error CreateReference(std::shared_ptr<const plumbing::Reference> ref) override;
  base::Result<std::shared_ptr<const plumbing::Reference>> Reference(const plumbing::ReferenceName& name) override;
  base::Result<std::unique_ptr<plumbing::storer::ReferenceIter>> IterReferences() override;
  base::Error RemoveReference(const plumbing::ReferenceName& name) override;
  base::Result<int> CountLooseRefs() override;
  base::Error PackRefs() override;

  base::Result<config::Config> Config() override;
  base::Error SetConfig(config::Config& cfg) override;
  // Versions 2 to 4 are read; only version 2 is written.
  base::Result<plumbing::format::index::Index> Index() override;
  base::Error SetIndex(plumbing::format::index::Index& idx) override;
  base::Result<std::vector<plumbing::Hash>> Shallow() override;
  base::Error SetShallow(const std::vector<plumbing::Hash>& commits) override;
  // A new storage over modules/<name>, which need not exist yet.
  base::Result<std::unique_ptr<storage::Storer>> Module(std::string_view name) override;

 private:
  utils::fs::Filesystem fs_;
  std::shared_ptr<dotgit::DotGit> dir_;
  ObjectStorage objects_;
};

// A storage with a new object cache of the default size.
std::unique_ptr<Storage> NewStorage(utils::fs::Filesystem fs, Options options = {});

}  // namespace gitengine::storage::filesystem
