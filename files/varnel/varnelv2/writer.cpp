/*
 * Puts a document into a blob sink as separate entries: the manifest, a data and a meta entry per
 * object, and one blob per resource. The Write steps here are called by the DocumentWriter base,
 * and share its manifest_ and sink_. Pages, page items and shared items all pass through
 * WriteObject, which works out their paths; resources carry their own path. The first error ends
 * the step, and entries already sent to the sink are not taken back here.
 */
#include "files/varnel/varnelv2/writer.h"

#include "files/varnel/varnelv2/layout.h"
#include "files/varnel/varnelv2/model.h"
#include "store/fs/tree.h"

namespace files::varnel::varnelv2 {
namespace {

class TreeWriterSink final : public BytesWriter {
 public:
  explicit TreeWriterSink(std::shared_ptr<store::storeapi::TreeWriter> writer) : writer_(std::move(writer)) {}
  base::Error WriteBlob(std::string_view path, std::string_view bytes) override {
    return writer_->WriteBlob(path, bytes);
  }
  base::Error WriteBlobInPieces(std::string_view path, const PieceFiller& fill) override {
    // Only the folder writer has a piecewise write of its own, hence the cast; for other tree
    // writers the base gathers the pieces and comes back through WriteBlob above.
    if (auto* folder = dynamic_cast<store::fs::TreeWriter*>(writer_.get())) return folder->WriteBlobInPieces(path, fill);
    return BytesWriter::WriteBlobInPieces(path, fill);
  }

 private:
  std::shared_ptr<store::storeapi::TreeWriter> writer_;
};

}  // namespace

base::Error BytesWriter::WriteBlobInPieces(std::string_view path, const PieceFiller& fill) {
  std::string bytes;
  // A filler that fails returns here, so a half-gathered blob never reaches WriteBlob.
  RETURN_IF_ERROR(fill([&bytes](std::string_view piece) {
    bytes += piece;
    return base::Error();
  }));
  return WriteBlob(path, bytes);
}

Writer NewWriter(std::shared_ptr<fileapi::File> file, std::shared_ptr<BytesWriter> sink) {
  return Writer(std::move(file), std::move(sink));
}

Writer NewWriter(std::shared_ptr<fileapi::File> file, std::shared_ptr<store::storeapi::TreeWriter> sink) {
  // A null tree writer stays a null sink instead of being wrapped, since an adapter around null
  // would look like a usable sink to the base class.
  std::shared_ptr<BytesWriter> bytes = sink ? std::make_shared<TreeWriterSink>(std::move(sink)) : nullptr;
  return Writer(std::move(file), std::move(bytes));
}

base::Error Writer::WriteObject(fileapi::Object& object) {
  // Both entries go to the object's path as it stands before the write.
  const std::string type = object.Type();
  // An id that is not one safe segment, such as "a/b", fails here, before either entry is written.
  ASSIGN_OR_RETURN(std::string data_path, ObjectEntryPath(object.ObjectType(), type, object.ID(), "data"));
  ASSIGN_OR_RETURN(std::string meta_path, ObjectEntryPath(object.ObjectType(), type, object.ID(), "meta"));
  return WriteObjectEntries(object, data_path, meta_path);
}

base::Error Writer::WriteManifest() {
  // A manifest of another model cannot be encoded in pieces, so it takes the base class's way.
  auto* own = dynamic_cast<ManifestHolder*>(manifest_.get());
  if (own == nullptr) return DocumentWriter::WriteManifest();
  return sink_->WriteBlobInPieces("manifest", [own](const std::function<base::Error(std::string_view)>& piece) {
    return own->EncodeTo(piece);
  });
}

base::Error Writer::WritePages() {
  const auto write = [this](fileapi::Page& page,
                           const std::vector<std::shared_ptr<fileapi::PageItem>>& items) -> base::Error {
    // A page of type "library" gets no entries of its own, but its items are still written.
    if (page.Type() != "library") RETURN_IF_ERROR(base::Wrap(WriteObject(page), "error writing page: " + page.ID()));
    for (const std::shared_ptr<fileapi::PageItem>& item : items) {
      RETURN_IF_ERROR(base::Wrap(WriteObject(*item), "error writing page item: " + item->ID()));
    }
    return base::Error();
  };
  auto* own = dynamic_cast<ManifestHolder*>(manifest_.get());
  // Without KeepsWrittenOut, Items() makes the recorded items again, so that WriteObject can fail
  // on their absent content rather than leave them out silently.
  if (own == nullptr || !KeepsWrittenOut()) {
    for (const std::shared_ptr<fileapi::Page>& page : manifest_->Pages()) RETURN_IF_ERROR(write(*page, page->Items()));
    return {};
  }
  // The pages and items that records stand for were written out into this
  // sink as the document was read, and are left as they are, as WriteObject
  // would: the pages that records stand for (ManifestHolder's WrittenPages)
  // are not even made.
  for (const std::shared_ptr<PageShell>& page : own->PageList()) RETURN_IF_ERROR(write(*page, page->ItemList()));
  return {};
}

base::Error Writer::WriteShared() {
  for (const auto& [type, items] : manifest_->Shared()) {
    // Stops the whole step, though collections that come earlier in the map may already be
    // written.
    if (type == "data") return ErrDataCollection;
    if (type == "file-data") continue;
    for (const std::shared_ptr<fileapi::SharedItem>& item : items) {
      RETURN_IF_ERROR(base::Wrap(WriteObject(*item), "error writing shared item: " + item->ID()));
    }
  }
  return {};
}

base::Error Writer::WriteResources() {
  for (const auto& [key, resource] : manifest_->Resources()) {
    // The model's own resources may have been written out as they were read.
    const auto* own = dynamic_cast<const Resource*>(resource.get());
    const std::string path = resource->Path();
    ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                     ContentToWrite(*resource, own != nullptr ? own->WrittenDataPath() : std::string(), path));
    // Checked before the sink sees the path, so a name like "../../info" cannot replace another
    // entry. Empty `bytes` without an error means there is nothing to write, but the name is still
    // checked.
    base::Error err = CheckPathSegment("resource name", resource->Name());
    if (!err && bytes) err = sink_->WriteBlob(path, *bytes);
    RETURN_IF_ERROR(base::Wrap(std::move(err), "error writing resource: " + resource->ID()));
  }
  return {};
}

}  // namespace files::varnel::varnelv2
