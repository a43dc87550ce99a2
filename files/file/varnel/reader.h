// Reads a stored design file of the older layout into the older object
// model: "info" and "manifest" at once, every page, layer, shared item and
// resource as a lazy reference read from the tree when first used. A
// processor sees each record and object as it is read and may replace it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "files/file/varnel/model.h"
#include "store/storeapi/storeapi.h"

namespace files::file::varnel {

inline const base::Error ErrNoReader = base::Error::New("no reader implementation");

// Each hook receives the value just read and may put another in its place;
// the hooks run on the reading task, in the order of the stored file: info,
// manifest, each page's layers and then the page, then the shared items.
class Processor {
 public:
  virtual ~Processor() = default;
  // What the hook leaves in `info` becomes the file's, even on failure.
  [[nodiscard]] virtual base::Error ProcessInfo(Info& info, Builder& builder, const store::storeapi::TreePtr& tree);
  [[nodiscard]] virtual base::Error ProcessManifest(Manifest& manifest, Builder& builder,
                                                    const store::storeapi::TreePtr& tree);
  [[nodiscard]] virtual base::Error ProcessPage(PagePtr& page, Builder& builder, const store::storeapi::TreePtr& tree);
  [[nodiscard]] virtual base::Error ProcessPageItem(ObjectPtr& object, Builder& builder,
                                                    const store::storeapi::TreePtr& tree);
  [[nodiscard]] virtual base::Error ProcessSharedItem(ObjectPtr& object, Builder& builder,
                                                      const store::storeapi::TreePtr& tree);
};

// A page, layer or shared item whose meta record and bytes are read from the
// tree when first asked for. The first read failure is kept: from then on
// Meta and Bytes both report it. No lock: one task reads it at a time.
class ObjectReference final : public Object {
 public:
  // `type` is the shared item's type; it names the folder with the id.
  ObjectReference(store::storeapi::TreePtr tree, std::string id, ObjectType object_type, std::string kind);

  [[nodiscard]] base::Result<std::string> Bytes() override;
  std::string ID() override { return id_; }
  // The meta record's type once it was read, the kind given before.
  std::string Kind() override;
  [[nodiscard]] base::Result<ObjectMeta> Meta() override;
  std::string Type() override { return Kind(); }
  const ObjectType& GetObjectType() const { return object_type_; }
  const base::Error& Err() const { return err_; }

 private:
  // The entry `name` of the object's folder, or the kept failure.
  std::optional<std::string> Read(std::string_view name, std::string_view what);

  store::storeapi::TreePtr tree_;
  std::string id_;
  ObjectType object_type_;
  std::string kind_;
  std::optional<ObjectMeta> meta_;
  std::optional<std::string> bytes_;
  base::Error err_;
};

class ResourceReference final : public Resource {
 public:
  ResourceReference(store::storeapi::TreePtr tree, ResourceRef ref) : tree_(std::move(tree)), ref_(std::move(ref)) {}

  // The kept failure is returned as it is, without context.
  [[nodiscard]] base::Result<std::string> Bytes() override;
  std::string ID() override { return ref_.ID; }
  std::string Name() override { return ref_.Name; }
  std::string Type() override { return ref_.Type; }
  ObjectType GetObjectType() const { return "resource"; }
  const base::Error& Err() const { return err_; }

 private:
  store::storeapi::TreePtr tree_;
  ResourceRef ref_;
  std::optional<std::string> bytes_;
  base::Error err_;
};

// One reading of one tree. A failed reading leaves the file partly filled.
class Reader {
 public:
  // Without a builder, one around a new file is made; the processor may be
  // null.
  Reader(store::storeapi::TreePtr tree, std::shared_ptr<Processor> processor = nullptr,
         std::shared_ptr<Builder> builder = nullptr);

  [[nodiscard]] base::Result<FilePtr> Read();
  [[nodiscard]] base::Result<Info> ReadInfo();
  [[nodiscard]] base::Result<Manifest> ReadManifest();

 private:
  [[nodiscard]] base::Error ReadPages();
  [[nodiscard]] base::Error ReadShared();
  void ReadResources();

  store::storeapi::TreePtr tree_;
  std::shared_ptr<Processor> processor_;
  std::shared_ptr<Builder> builder_;
};

[[nodiscard]] base::Result<FilePtr> ReadFile(store::storeapi::TreePtr tree);
[[nodiscard]] base::Result<FilePtr> ReadFileWithProcessor(store::storeapi::TreePtr tree,
                                                          std::shared_ptr<Processor> processor);
// Reads "info" alone.
[[nodiscard]] base::Result<Info> ReadInfo(store::storeapi::TreePtr tree);

}  // namespace files::file::varnel
