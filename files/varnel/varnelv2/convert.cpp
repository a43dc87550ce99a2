// Taking objects of any implementation of the file model into this one.
#include "files/varnel/internal/convert.h"
#include "files/varnel/varnelv2/model.h"
#include "foundation/logger/logger.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;

// The "text-style", "layer-style" and "swatch" references held in a
// library's data as lists of maps with an "id" text.
Library::SharedRefs LibraryRefs(fileapi::Page& page) {
  // A library whose data can't be read is still converted: the failure is logged and the
  // references stay empty.
  Library::SharedRefs refs;
  auto data = page.DataAsMap();
  if (!data) {
    foundation::logger::Default()->Error(base::Wrap(data.error(), "failed to get library data").Message());
    return refs;
  }
  for (std::string_view kind : {"text-style", "layer-style", "swatch"}) {
    const json::Value* value = data->Find(kind);
    const json::List* list = value ? value->IfList() : nullptr;
    if (list == nullptr) continue;
    // The entry is made before the loop, so an empty list is kept as an empty list, while a kind
    // that is absent or not a list gets no entry. The two encode differently.
    std::vector<ItemRef>& out = refs[std::string(kind)];
    for (const json::Value& element : *list) {
      const json::Value* id = element.Find("id");
      // Elements without a text "id" are skipped one by one: 5, {"x":1} and {"id":"b"} leave only
      // "b".
      if (id != nullptr && id->IsText()) out.push_back({id->AsText()});
    }
  }
  return refs;
}

}  // namespace

std::shared_ptr<PageShell> PageFrom(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Page>& page) {
  // Pages of this model are handed back as the same object, so the caller's pointer stays the page
  // in the document. The exception is a Page whose type was set to "library": it has to become a
  // Library and is rebuilt below, like a page of another implementation.
  if (auto library = std::dynamic_pointer_cast<Library>(page)) return library;
  auto own = std::dynamic_pointer_cast<Page>(page);
  if (own && own->Type() != "library") {
    own->SetFile(file);
    return own;
  }
  std::shared_ptr<Object> o = Object::From(file, *page);
  std::vector<std::shared_ptr<fileapi::PageItem>> items = page->Items();
  std::shared_ptr<PageShell> out;
  if (page->Type() == "library") {
    auto library = std::make_shared<Library>(o);
    library->Shared() = LibraryRefs(*page);
    out = library;
  } else {
    out = std::make_shared<Page>(o);
  }
  std::vector<std::shared_ptr<fileapi::PageItem>> converted;
  converted.reserve(items.size());
  for (const auto& item : items) {
    std::shared_ptr<PageItem> copy = internal::ItemFrom<PageItem>(file, item);
    // `out` must exist before the items are converted, since each one is pointed at its new page.
    // The list is then set in one go, in the source's order.
    copy->SetPage(out);
    converted.push_back(std::move(copy));
  }
  out->SetItems(std::move(converted));
  return out;
}

std::shared_ptr<Object> Object::From(const std::shared_ptr<File>& file, fileapi::Object& object) {
  return internal::ObjectFrom<ObjectShell, Object>(
      file, object, [&] { return std::make_shared<Object>(object.ID(), object.ObjectType(), ""); },
      internal::MetaRecordFrom);
}

std::shared_ptr<Resource> Resource::From(const std::shared_ptr<File>& file,
                                         const std::shared_ptr<fileapi::Resource>& resource) {
  return internal::OwnOrCopy<Resource>(file, resource, [&] {
    // Name and type first: on an attached resource SetType would re-key it.
    auto copy = std::make_shared<Resource>();
    copy->SetName(resource->Name()).SetType(resource->Type());
    auto bytes = resource->Bytes();
    if (bytes) {
      copy->SetCopied(std::move(*bytes), {});
    } else {
      // Conversion has no way to fail, so the error is stored in the copy in place of the bytes.
      copy->SetCopied(std::nullopt, bytes.error());
    }
    copy->SetFile(file);
    return copy;
  });
}

std::shared_ptr<Dependency> Dependency::From(const std::shared_ptr<File>& file,
                                             const std::shared_ptr<fileapi::Dependency>& dependency) {
  return internal::OwnOrCopy<Dependency>(file, dependency, [&] {
    // Detached while filled, so that SetID re-files nothing yet.
    auto copy = std::make_shared<Dependency>();
    copy->SetID(dependency->ID())
        .SetType(dependency->Type())
        .SetObjectType(dependency->ObjectType())
        .SetDependentIDs(dependency->DependentIDs());
    copy->SetFile(file);
    return copy;
  });
}

}  // namespace files::varnel::varnelv2
