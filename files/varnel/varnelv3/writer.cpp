/*
 * Writes a document's objects and resources as tree entries: data and meta for an object, one blob
 * for a resource. The three walks over the manifest check each id or collection that becomes part
 * of a path, and stop at the first failure. Entries written before a failure are not taken back
 * here.
 */
#include "files/varnel/varnelv3/writer.h"

#include "foundation/fileutil/path_segment.h"

namespace files::varnel::varnelv3 {
namespace {

using foundation::fileutil::CheckPathSegment;

}  // namespace

Writer NewWriter(std::shared_ptr<fileapi::File> file, std::shared_ptr<store::storeapi::TreeWriter> tree_writer) {
  return Writer(std::move(file), std::move(tree_writer));
}

// Does not check the folder; callers check its parts first. The folder "data/p1" gives
// data/p1/data and data/p1/meta.
base::Error Writer::WriteObject(std::string_view folder, fileapi::Object& object) {
  return WriteObjectEntries(object, std::string(folder) + "/data", std::string(folder) + "/meta");
}

base::Error Writer::WritePages() {
  auto data_object = [&](fileapi::Object& object) -> base::Error {
    RETURN_IF_ERROR(CheckPathSegment("object id", object.ID()));
    return WriteObject("data/" + object.ID(), object);
  };
  for (const std::shared_ptr<fileapi::Page>& page : manifest_->Pages()) {
    RETURN_IF_ERROR(base::Wrap(data_object(*page), "error writing page: " + page->ID()));
    // Items lie beside their page under data/{id}, not inside its folder.
    for (const std::shared_ptr<fileapi::PageItem>& item : page->Items()) {
      RETURN_IF_ERROR(base::Wrap(data_object(*item), "error writing page item: " + item->ID()));
    }
  }
  return {};
}

base::Error Writer::WriteShared() {
  const fileapi::SharedItems shared = manifest_->Shared();
  for (const auto& [collection, items] : shared) {
    if (collection == "data") return ErrDataCollection;
    // The collection key, not the item's own type, names the folder.
    RETURN_IF_ERROR(CheckPathSegment("shared collection", collection));
    for (const std::shared_ptr<fileapi::SharedItem>& item : items) {
      // Both steps share one error, so either failure is reported with the item's id.
      base::Error err = CheckPathSegment("object id", item->ID());
      if (!err) err = WriteObject("shared/" + collection + "/" + item->ID(), *item);
      RETURN_IF_ERROR(base::Wrap(std::move(err), "error writing shared item: " + item->ID()));
    }
  }
  return {};
}

base::Error Writer::WriteResources() {
  for (const auto& [key, resource] : manifest_->Resources()) {
    // Bytes come before the id: a resource with an unsettled id derives it from bytes in memory,
    // and asking for the id reads nothing. That id, not the manifest key, names the blob.
    ASSIGN_OR_RETURN(std::string bytes, resource->Bytes());
    const std::string id = resource->ID();
    base::Error err = CheckPathSegment("resource id", id);
    if (!err) err = sink_->WriteBlob("resources/" + id, bytes);
    RETURN_IF_ERROR(base::Wrap(std::move(err), "error writing resource: " + id));
  }
  return {};
}

}  // namespace files::varnel::varnelv3
