// Taking objects of any implementation of the file model into this one.
#include "files/varnel/internal/convert.h"
#include "files/varnel/varnelv3/model.h"

namespace files::varnel::varnelv3 {

std::shared_ptr<Page> PageFrom(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Page>& page) {
  return internal::OwnOrCopy<Page>(file, page, [&] {
    // The items are copied by AddPage, which files each in the index too.
    auto copy = std::make_shared<Page>(Object::From(file, *page));
    copy->Reserve(page->Items().size());
    return copy;
  });
}

std::shared_ptr<Object> Object::From(const std::shared_ptr<File>& file, fileapi::Object& object) {
  return internal::ObjectFrom<ObjectShell, Object>(
      file, object, [&] { return std::make_shared<Object>(object.ID(), object.ObjectType(), object.Type(), ""); },
      [](fileapi::ObjectMeta& meta) {
        return varnelv3::ObjectMeta{internal::MetaRecordFrom(meta), meta.AppFileVersion()};
      });
}

std::shared_ptr<Resource> Resource::From(const std::shared_ptr<File>& file,
                                         const std::shared_ptr<fileapi::Resource>& resource) {
  return internal::OwnOrCopy<Resource>(file, resource, [&] {
    auto copy = std::make_shared<Resource>();
    auto bytes = resource->Bytes();
    copy->SetCopied(resource->ID(), resource->Name(), resource->Type(),
                    bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt,
                    bytes ? base::Error() : bytes.error());
    return copy;
  });
}

std::shared_ptr<DependencyHolder> DependencyHolder::From(const std::shared_ptr<File>& file,
                                                         const std::shared_ptr<fileapi::Dependency>& dependency) {
  return internal::OwnOrCopy<DependencyHolder>(file, dependency, [&] {
    // The interface gives no null list: a dependency without dependents is
    // stored as one that never had any.
    std::vector<std::string> ids = dependency->DependentIDs();
    varnelv3::Dependency record{.DependentIDs = std::nullopt,
                                .ID = dependency->ID(),
                                .ObjectType = dependency->ObjectType(),
                                .Rel = "",
                                .Type = dependency->Type()};
    if (!ids.empty()) record.DependentIDs = std::move(ids);
    auto copy = std::make_shared<DependencyHolder>(std::move(record));
    copy->SetFile(file);
    return copy;
  });
}

}  // namespace files::varnel::varnelv3
