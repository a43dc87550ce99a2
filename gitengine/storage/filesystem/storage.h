// A repository's whole storage on disk, in git's layout: objects,
// references, the config, index and shallow files, and the storages of
// submodules. Configuration, index and shallow list are read from disk on
// every call and written at once under git's lock. One task at a time.
#pragma once

#include <memory>

#include "gitengine/storage/filesystem/object_storage.h"
#include "gitengine/storage/storer.h"
#include "gitengine/utils/fs/fs.h"

namespace gitengine::storage::filesystem {

class Storage : public storage::Storer,
                public plumbing::storer::Initializer,
                public plumbing::storer::DeltaObjectStorer,
                public plumbing::storer::LooseObjectStorer,
                public plumbing::storer::PackedObjectStorer,
                public plumbing::storer::PackfileWriterStorer,
                public plumbing::storer::ReferenceCreator {
 public:
  // Over the repository folder `fs`; nothing is read or made on disk.
  Storage(utils::fs::Filesystem fs, std::shared_ptr<plumbing::cache::Object> cache, Options options = {});
  ~Storage() override;

  const utils::fs::Filesystem& Filesystem() const { return fs_; }
  ObjectStorage& Objects() { return objects_; }
  // Makes the folders of an empty repository where missing.
  base::Error Init() override;
  base::Error Close();

  // Objects (see ObjectStorage).
  std::shared_ptr<plumbing::EncodedObject> NewEncodedObject() override;
  base::Result<plumbing::Hash> SetEncodedObject(std::shared_ptr<plumbing::EncodedObject> obj) override;
  base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObject(plumbing::ObjectType t,
                                                                       const plumbing::Hash& h) override;
  base::Result<std::unique_ptr<plumbing::storer::EncodedObjectIter>> IterEncodedObjects(
      plumbing::ObjectType t) override;
  base::Error HasEncodedObject(const plumbing::Hash& h) override;
  base::Result<int64_t> EncodedObjectSize(const plumbing::Hash& h) override;
  base::Result<std::shared_ptr<plumbing::EncodedObject>> DeltaObject(plumbing::ObjectType t,
                                                                     const plumbing::Hash& h) override;
  base::Error ForEachObjectHash(const std::function<base::Error(const plumbing::Hash&)>& fn) override;
  base::Result<std::chrono::system_clock::time_point> LooseObjectTime(const plumbing::Hash& h) override;
  base::Error DeleteLooseObject(const plumbing::Hash& h) override;
  base::Result<std::vector<plumbing::Hash>> ObjectPacks() override;
  base::Error DeleteOldObjectPackAndIndex(const plumbing::Hash& pack,
                                          std::chrono::system_clock::time_point t) override;
  base::Result<std::unique_ptr<base::WriteCloser>> PackfileWriter() override;
  base::Result<std::unique_ptr<base::WriteCloser>> PackfileWriterWithProgress(
      std::shared_ptr<plumbing::progress::Collector> collector) override;
  void Reindex() { objects_.Reindex(); }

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
