/*
 * Reads an older stored file from a tree into a Builder, giving an optional Processor the chance
 * to change each part on the way. Info comes first, then the manifest, whose lists drive the
 * creation of pages, shared items and resources. These are made as references that hold the tree
 * and fetch their bytes or meta when asked, so a missing entry can surface after the file has been
 * returned. Failures inside a reference are kept in its err_ field and reported by its public
 * methods.
 */
#include "files/file/varnel/reader.h"

#include <utility>

#include "files/varnel/internal/layout.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/logger/logger.h"

namespace files::file::varnel {
namespace {

namespace logger = foundation::logger;
using files::varnel::internal::JoinPath;
using foundation::fileutil::CheckPathSegment;
using store::storeapi::TreePtr;

// Compared with object_type_ to choose the folder layout in ObjectReference::Read.
constexpr std::string_view kSharedItem = "shared-item";

// Whether a failed read was for want of the entry: each kind of tree reports
// that in its own way, so the tree is asked.
bool Missing(store::storeapi::Tree& tree, std::string_view path) {
  // If the check itself fails, the entry does not count as missing and no "not found" line is
  // logged.
  auto exists = tree.EntryExists(path);
  return exists && !*exists;
}

// The entry's bytes; a failure is kept in `err`, and a missing entry is also
// logged as "<what> <id> not found".
std::optional<std::string> ReadEntry(store::storeapi::Tree& tree, const std::string& path, std::string_view id,
                                     std::string_view what, base::Error& err) {
  auto bytes = tree.EntryBytes(path);
  if (!bytes) {
    // The tree's own error is kept before Missing asks the tree again, so the caller sees the
    // first cause.
    err = bytes.error();
    if (Missing(tree, path)) logger::Default()->Errorf("{} {} not found", what, id);
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace

// ---- Processor: every hook keeps what it was given ----

base::Error Processor::ProcessInfo(Info&, Builder&, const TreePtr&) { return {}; }
// Here and in the other hooks an empty error means carry on, so a default Processor has the same
// effect as having none.
base::Error Processor::ProcessManifest(Manifest&, Builder&, const TreePtr&) { return {}; }
base::Error Processor::ProcessPage(PagePtr&, Builder&, const TreePtr&) { return {}; }
base::Error Processor::ProcessPageItem(ObjectPtr&, Builder&, const TreePtr&) { return {}; }
base::Error Processor::ProcessSharedItem(ObjectPtr&, Builder&, const TreePtr&) { return {}; }

// ---- ObjectReference ----

ObjectReference::ObjectReference(TreePtr tree, std::string id, ObjectType object_type, std::string kind)
    : tree_(std::move(tree)), id_(std::move(id)), object_type_(std::move(object_type)), kind_(std::move(kind)) {}

// The type in the meta record takes over once Meta has loaded it; until then the kind given at
// construction is used.
std::string ObjectReference::Kind() { return meta_ ? meta_->Type : kind_; }

// Returns the entry's bytes, or nothing with the reason in err_; Meta and Bytes rely on one of the
// two being set.
std::optional<std::string> ObjectReference::Read(std::string_view name, std::string_view what) {
  if (!tree_) {
    err_ = base::Error::New("no object reader for " + id_);
    return std::nullopt;
  }
  // Ids and types come from the stored manifest: each must stay one folder.
  const bool shared = object_type_ == kSharedItem;
  // The type is part of the path only for shared items, so only there is it checked.
  if (base::Error err = shared ? CheckPathSegment("type", kind_) : base::Error()) {
    err_ = std::move(err);
    return std::nullopt;
  }
  if (base::Error err = CheckPathSegment("id", id_)) {
    err_ = std::move(err);
    return std::nullopt;
  }
  // Shared item s2 of kind symbol has its data under the segments shared, symbol, s2, data; layer
  // a has it under data, a, data. The path uses kind_ and not Kind(), so loading the meta does not
  // move it.
  const std::string path = shared ? JoinPath({"shared", kind_, id_, name}) : JoinPath({"data", id_, name});
  return ReadEntry(*tree_, path, id_, what, err_);
}

base::Result<ObjectMeta> ObjectReference::Meta() {
  if (!meta_) {
    if (std::optional<std::string> bytes = Read("meta", "object meta")) {
      auto record = DecodeObjectMeta(*bytes);
      if (record) {
        meta_ = std::move(*record);
      } else {
        // A record that cannot be decoded counts as a failure just like one that cannot be read.
        err_ = record.error();
      }
    }
  }
  if (err_) return std::unexpected(base::Wrap(err_, "failed to read object meta"));
  // Reached only with err_ empty, which means meta_ was set above or by an earlier call.
  return *meta_;
}

base::Result<std::string> ObjectReference::Bytes() {
  // The bytes are kept after the first successful read, so the tree is not asked again.
  if (!bytes_) bytes_ = Read("data", "object data");
  if (err_) return std::unexpected(base::Wrap(err_, "failed to read object bytes"));
  return *bytes_;
}

// ---- ResourceReference ----

base::Result<std::string> ResourceReference::Bytes() {
  if (!bytes_) {
    if (!tree_) {
      // The three branches end with either err_ or bytes_ set, which the dereference at the end
      // depends on.
      err_ = base::Error::New("no resource reader for " + ref_.ID);
    } else if (base::Error err = CheckPathSegment("resource id", ref_.ID)) {
      err_ = std::move(err);
    } else {
      bytes_ = ReadEntry(*tree_, JoinPath({"resources", ref_.ID}), ref_.ID, "resource", err_);
    }
  }
  // Passed on without added context, unlike the errors of ObjectReference.
  if (err_) return std::unexpected(err_);
  return *bytes_;
}

// ---- Reader ----

Reader::Reader(TreePtr tree, std::shared_ptr<Processor> processor, std::shared_ptr<Builder> builder)
    : tree_(std::move(tree)), processor_(std::move(processor)), builder_(std::move(builder)) {}

// Runs the whole read and returns the file the builder holds. A builder given at construction is
// filled in place, so what it already contains stays unless it is replaced.
base::Result<FilePtr> Reader::Read() {
  if (!tree_) return std::unexpected(ErrNoReader);
  if (!builder_) builder_ = std::make_shared<Builder>(NewFile());
  if (auto info = ReadInfo(); !info) return std::unexpected(info.error());
  if (auto manifest = ReadManifest(); !manifest) return std::unexpected(manifest.error());
  return builder_->File();
}

base::Result<Info> Reader::ReadInfo() {
  if (!tree_) return std::unexpected(ErrNoReader);
  // Each reading method can be the first one called, so each makes the builder if there is none.
  if (!builder_) builder_ = std::make_shared<Builder>(NewFile());
  auto bytes = tree_->EntryBytes("info");
  // A failed read and a failed decode end in one result, so both get the same message below.
  auto info = bytes ? DecodeInfo(*bytes) : std::unexpected(bytes.error());
  if (!info) return std::unexpected(base::Wrap(info.error(), "could not read contents of info file"));
  // The hook may edit the info in place, so it has to run before the info is moved into the
  // builder. Its error is looked at only after that move.
  base::Error err = processor_ ? processor_->ProcessInfo(*info, *builder_, tree_) : base::Error();
  builder_->WithInfo(std::move(*info));
  if (err) return std::unexpected(base::Wrap(std::move(err), "could not decode info file"));
  return builder_->File()->Info;
}

base::Result<Manifest> Reader::ReadManifest() {
  if (!tree_) return std::unexpected(ErrNoReader);
  if (!builder_) builder_ = std::make_shared<Builder>(NewFile());
  auto bytes = tree_->EntryBytes("manifest");
  auto manifest = bytes ? DecodeManifest(*bytes) : std::unexpected(bytes.error());
  if (!manifest) return std::unexpected(base::Wrap(manifest.error(), "could not read contents of manifest file"));
  if (processor_) {
    // Runs before the manifest reaches the builder, so entries the hook adds or removes decide
    // what is read below.
    if (base::Error err = processor_->ProcessManifest(*manifest, *builder_, tree_)) {
      return std::unexpected(base::Wrap(std::move(err), "could not decode manifest file"));
    }
  }
  // Must come before the reads below: they take their lists from the builder's manifest, and the
  // ids it registers keep stored pages from being listed twice.
  builder_->WithManifest(std::move(*manifest));
  RETURN_IF_ERROR(base::Wrap(ReadPages(), "error reading pages"));
  RETURN_IF_ERROR(base::Wrap(ReadShared(), "error reading shared"));
  // Cannot fail here, as it only makes references; a missing resource shows up when its bytes are
  // asked for.
  ReadResources();
  // Taken from the builder and not from the decoded record, so it includes what hooks added during
  // the read.
  return builder_->File()->Manifest;
}

base::Error Reader::ReadPages() {
  // A copy: the builder appends to the manifest's pages while they are read.
  const std::vector<PageRef> pages = builder_->File()->Manifest.PageRefs;
  for (const PageRef& ref : pages) {
    auto self = std::make_shared<ObjectReference>(tree_, ref.ID, "page", "page");
    std::vector<ObjectPtr> items;
    items.reserve(ref.Items.size());
    for (const ItemRef& item : ref.Items) {
      ObjectPtr object = std::make_shared<ObjectReference>(tree_, item.ID, "layer", "layer");
      // The pointer is passed by reference, so the hook may put another object in its place, such
      // as a JSONObject around this one. Item hooks run before the hook of their page.
      if (processor_) RETURN_IF_ERROR(processor_->ProcessPageItem(object, *builder_, tree_));
      items.push_back(std::move(object));
    }
    PagePtr page = NewPage(std::move(self), std::move(items));
    // The page is added only after its hook, so the builder records the page and items as the hook
    // leaves them. An error stops the read, and pages added earlier stay in the builder.
    if (processor_) RETURN_IF_ERROR(processor_->ProcessPage(page, *builder_, tree_));
    builder_->AddPage(page);
  }
  return {};
}

base::Error Reader::ReadShared() {
  // A copy, since a hook may add shared items through the builder, which can grow the very lists
  // being walked.
  const auto shared = builder_->File()->Manifest.SharedRefs;
  for (const auto& [type, items] : shared) {
    for (const ItemRef& item : items) {
      ObjectPtr object = std::make_shared<ObjectReference>(tree_, item.ID, std::string(kSharedItem), type);
      if (processor_) RETURN_IF_ERROR(processor_->ProcessSharedItem(object, *builder_, tree_));
      builder_->AddSharedItem(object);
    }
  }
  return {};
}

void Reader::ReadResources() {
  // The copy keeps the loop off the map that AddResource writes to.
  const auto resources = builder_->File()->Manifest.ResourceRefs;
  for (const auto& [id, ref] : resources) builder_->AddResource(std::make_shared<ResourceReference>(tree_, ref));
}

// With no processor or builder passed, the reader makes its own builder and calls no hooks.
base::Result<FilePtr> ReadFile(TreePtr tree) { return Reader(std::move(tree)).Read(); }

base::Result<FilePtr> ReadFileWithProcessor(TreePtr tree, std::shared_ptr<Processor> processor) {
  return Reader(std::move(tree), std::move(processor)).Read();
}

// Reads the info entry alone; the manifest is not touched, so a file with a broken manifest still
// gives its info.
base::Result<Info> ReadInfo(TreePtr tree) { return Reader(std::move(tree)).ReadInfo(); }

}  // namespace files::file::varnel
