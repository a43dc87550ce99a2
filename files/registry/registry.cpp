/*
 * Chooses a reader or writer by a path's extension and moves documents between disk paths, trees
 * and metadata. A write to a path first checks the document's type against the path, then builds
 * the new content under a temporary name beside the target and renames it into place; PutInPlace
 * and PutContainerInPlace hold that last step. Container folders and stored trees go through the
 * same varnel reader and writer, over a folder on disk or a store's tree. ContainerWrite splits a
 * container write into steps called in order: Beside makes the folder, StoringReader may fill it
 * during the read, and Write finishes it.
 */
#include "files/registry/registry.h"

#include <fcntl.h>
#include <stdio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/fs.h"
#include "files/illustrator/reader.h"
#include "files/illustrator/writer.h"
#include "files/registry/kinds.h"
#include "files/varnel/varnel.h"
#include "files/serializer/json.h"
#include "files/sketch/concurrent_writer.h"
#include "files/sketch/metadata.h"
#include "files/sketch/reader.h"
#include "files/sketch/v2/processor.h"
#include "files/sketch/writer.h"
#include "files/varnel/varnelv2/metadata.h"
#include "files/varnel/varnelv3/metadata.h"
#include "files/xd/metadata.h"
#include "files/xd/reader.h"
#include "files/xd/writer.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "store/fs/tree.h"

namespace files::registry {

namespace {

namespace stdfs = std::filesystem;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;

// Stands in for a path of a kind the table does not know.
class UnsupportedReader : public fileapi::Reader {
 public:
  // Fails without touching the path, so a caller of NewPathReader needs no null check and meets
  // the error here.
  base::Result<std::shared_ptr<fileapi::File>> Read(const base::Context&) override {
    return std::unexpected(ErrUnsupportedFileType);
  }
  // The helper is dropped: this reader holds no state, so a new one serves as well as the old.
  std::shared_ptr<fileapi::Reader> WithRefHelper(std::shared_ptr<fileapi::RefHelper>) override {
    return std::make_shared<UnsupportedReader>();
  }
  std::shared_ptr<fileapi::Reader> WithSerializer(std::shared_ptr<fileapi::Serializer>) override {
    return std::make_shared<UnsupportedReader>();
  }
};

// A container in a tree: a repository's subtree or a folder on disk.
class ContainerReader : public fileapi::Reader, public std::enable_shared_from_this<ContainerReader> {
 public:
  explicit ContainerReader(store::storeapi::TreePtr tree) : tree_(std::move(tree)) {}

  // The varnel reader is given the tree alone; helper and serializer are attached to the file it
  // returns. A null one is skipped, which leaves the file what it already has.
  base::Result<std::shared_ptr<fileapi::File>> Read(const base::Context& ctx) override {
    ASSIGN_OR_RETURN(std::shared_ptr<fileapi::File> file, varnel::NewReader(tree_)->Read(ctx));
    if (helper_) file->SetRefHelper(helper_);
    if (serializer_) file->SetSerializer(serializer_);
    return file;
  }
  // Changes this reader in place and returns the same object, so earlier holders see the new
  // helper too. shared_from_this throws unless a shared_ptr owns the reader; NewReader meets that
  // with make_shared.
  std::shared_ptr<fileapi::Reader> WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) override {
    helper_ = std::move(helper);
    return shared_from_this();
  }
  std::shared_ptr<fileapi::Reader> WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) override {
    serializer_ = std::move(serializer);
    return shared_from_this();
  }

 private:
  store::storeapi::TreePtr tree_;
  std::shared_ptr<fileapi::RefHelper> helper_;
  std::shared_ptr<fileapi::Serializer> serializer_;
};

// The serializer a stored document of the type gets; null: it keeps its own.
std::shared_ptr<fileapi::Serializer> SerializerForType(std::string_view type) {
  if (type == kTypeXD) return std::make_shared<serializer::JSONSerializer>();
  if (type == kTypeSketch) return std::make_shared<sketch::v2::SketchProcessor>();
  return nullptr;
}

// WriteToTree calls this before writing and ReadFromTree after reading, so both directions use the
// same serializer for a type. The null check leaves other types with the serializer they have.
void SetTypeSerializer(fileapi::File& file) {
  if (auto s = SerializerForType(file.Type())) file.SetSerializer(std::move(s));
}

// lstat does not follow links, so a link to a folder counts as no folder and is replaced like a
// file. A path that cannot be examined gives false too.
bool IsFolder(const stdfs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With lstat a dangling link still counts as existing, as it occupies the name.
bool Exists(const stdfs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// rename works only within one file system, which is why the temporaries are made beside the
// target and not in a general temporary folder.
base::Error Rename(const stdfs::path& from, const stdfs::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return base::ErrnoError("rename " + from.string(), errno);
  return {};
}

// Runs `put`, which brings the new content to the target's path. With
// `aside`, whatever is at the target is first moved beside it, put back when
// `put` fails and removed after it succeeded.
base::Error PutInPlace(const stdfs::path& target, bool aside, const std::function<base::Error()>& put) {
  // Stays empty when nothing was moved, and the clean-up below tests for that.
  stdfs::path old;
  if (aside && Exists(target)) {
    old = base::TempPathBeside(target);
    // If the old content cannot be moved, this returns before `put` runs, with the target
    // untouched.
    RETURN_IF_ERROR(Rename(target, old));
  }
  // The error is held back, not returned at once, so that the old content can be restored first.
  base::Error err = put();
  if (!old.empty()) {
    // One of two steps: after a failure the old content is renamed back, after a success it is
    // deleted. Trouble in either is logged, and the caller still gets the outcome of `put`.
    base::Error done = err ? Rename(old, target) : base::RemoveAll(old);
    if (done) foundation::logger::Default()->Errorf("could not clear {}: {}", old.string(), done.Message());
  }
  return err;
}

// A container folder made exclusively beside the target.
base::Result<stdfs::path> MakeContainerBeside(const stdfs::path& target) {
  stdfs::path temp = base::TempPathBeside(target);
  // mkdir fails when the name is taken, so a folder returned here is new and belongs to the
  // caller, who must rename or remove it. The umask narrows mode 0777.
  if (mkdir(temp.c_str(), 0777) != 0) return std::unexpected(base::ErrnoError("mkdir " + temp.string(), errno));
  return temp;
}

// The container folder `temp` beside the target, filled by `writer`, then
// renamed into place; removed on any failure.
base::Error PutContainerInPlace(const base::Context& ctx, const stdfs::path& temp, const stdfs::path& target,
                                fileapi::Writer& writer) {
  base::Error err = writer.Write(ctx);
  // Exchanged in one step where the file system can: a command killed at any
  // point leaves the old or the new folder in place and only a leftover beside
  // it, never a missing file.
  if (!err && Exists(target) &&
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // After the exchange `temp` names the old content, so this deletes what was replaced. A
    // failure is logged but not returned, because the new folder is already in place.
    if (base::Error removed = base::RemoveAll(temp)) {
      foundation::logger::Default()->Errorf("could not remove {}: {}", temp.string(), removed.Message());
    }
    return {};
  }
  // Reached when the target is absent or the exchange failed. Moving aside is needed because
  // rename cannot put a folder over a file or over a folder with entries; with no target,
  // PutInPlace does the rename alone.
  if (!err) err = PutInPlace(target, true, [&] { return Rename(temp, target); });
  if (err) {
    // On failure the folder still has its temporary name and may be half filled.
    if (base::Error removed = base::RemoveAll(temp)) {
      foundation::logger::Default()->Errorf("could not remove {}: {}", temp.string(), removed.Message());
    }
  }
  return err;
}

base::Error WriteContainerToPath(const base::Context& ctx, const std::shared_ptr<fileapi::File>& file,
                                 const stdfs::path& target) {
  ASSIGN_OR_RETURN(const stdfs::path temp, MakeContainerBeside(target));
  // The writer is a temporary that lives to the end of this full expression, hence until
  // PutContainerInPlace has returned.
  return PutContainerInPlace(ctx, temp, target,
                             *varnel::NewWriter(file, std::make_shared<store::fs::TreeWriter>(temp.string())));
}

// A package file written through ReplaceFile, which renames over an old file;
// an old folder is moved aside instead.
base::Error WritePackageToPath(const stdfs::path& target, const std::function<base::Error(base::File&)>& write) {
  // A file cannot be renamed over a folder, so `aside` is set for a folder only. An old file stays
  // under its name until ReplaceFile's rename, which leaves no gap.
  return PutInPlace(target, IsFolder(target),
                    [&] { return base::ReplaceFile(target, base::TempPathBeside(target), write); });
}

}  // namespace

// Extensions are matched exactly: "x.SKETCH" and "x.sketch.zip" both get the UnsupportedReader.
std::shared_ptr<fileapi::Reader> NewPathReader(const stdfs::path& path) {
  const std::string ext = Extension(path);
  if (ext == kExtSketch) return sketch::NewPathReader(path);
  if (ext == kExtContainer) return NewReader(std::make_shared<store::fs::Tree>(path.string()));
  if (ext == kExtXD) return xd::NewPathReader(path);
  if (ext == kExtIllustrator) return illustrator::NewPathReader(path);
  return std::make_shared<UnsupportedReader>();
}

std::shared_ptr<fileapi::Reader> NewStoringPathReader(const stdfs::path& path) {
  if (Extension(path) == kExtSketch) return sketch::NewStoringPathReader(path);
  return NewPathReader(path);
}

base::Error WriteToPath(const base::Context& ctx, const std::shared_ptr<fileapi::File>& file, const stdfs::path& path,
                        bool concurrent) {
  auto [span, span_ctx] = StartSpan(ctx, "files.WriteToPath");
  FinishOnExit finish(span);
  const std::string ext = Extension(path);
  // Checked before a temporary is made, so a mismatch, such as a Sketch document for an .xd path,
  // leaves the folder as it was.
  RETURN_IF_ERROR(CheckKindForPath(file->Type(), path));
  base::Error err;
  if (ext == kExtContainer) {
    err = WriteContainerToPath(span_ctx, file, path);
  } else if (ext == kExtSketch) {
    err = WritePackageToPath(path, [&](base::File& out) {
      auto writer = concurrent ? sketch::NewConcurrentWriter(file, &out) : sketch::NewWriter(file, &out);
      return writer->Write(span_ctx);
    });
  } else if (ext == kExtXD) {
    // The writer also gets `path`, because `out` is the temporary file and the metadata inside the
    // package has to name the target.
    err = WritePackageToPath(path, [&](base::File& out) { return xd::NewWriter(file, &out, path)->Write(span_ctx); });
  } else if (ext == kExtIllustrator) {
    err = WritePackageToPath(path, [&](base::File& out) {
      return illustrator::NewWriter(file, std::make_shared<illustrator::pdfWriter>(&out))->Write(span_ctx);
    });
  } else {
    return ErrUnsupportedFileType;
  }
  if (err) return err;
  // Attributes belong to the file now at `path`, so they are set after the rename. The document is
  // complete by then, so a failure here does not fail the write.
  if (std::shared_ptr<fileapi::Metadata> metadata = file->Metadata(); metadata && ext != kExtContainer) {
    if (base::Error xattrs = WriteMetadataXattrsToPath(span_ctx, *metadata, path)) {
      foundation::logger::Default()->Error(base::Wrap(xattrs, "error writing xattr metadata").Message());
    }
  }
  return {};
}

base::Result<ContainerWrite> ContainerWrite::Beside(const stdfs::path& target) {
  // Refused before the folder is made, so there is nothing to clean up.
  if (Extension(target) != kExtContainer) return std::unexpected(ErrUnsupportedFileType);
  ASSIGN_OR_RETURN(stdfs::path temp, MakeContainerBeside(target));
  ContainerWrite made;
  made.target_ = target;
  made.temp_ = std::move(temp);
  return made;
}

// std::exchange leaves the source's temp_ truly empty, where a plain move would leave it
// unspecified; its destructor would otherwise risk removing the folder now owned here.
ContainerWrite::ContainerWrite(ContainerWrite&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, stdfs::path())) {}

ContainerWrite& ContainerWrite::operator=(ContainerWrite&& other) noexcept {
  if (this != &other) {
    // The folder held so far is removed before its path is overwritten. Without the self-check
    // above, self-assignment would delete the folder it should keep.
    Discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, stdfs::path());
  }
  return *this;
}

ContainerWrite::~ContainerWrite() { Discard(); }

// May be called repeatedly: an empty temp_ means nothing is owned. Errors are only logged, since
// the destructor and the noexcept assignment have no way to return them.
void ContainerWrite::Discard() {
  if (temp_.empty()) return;
  if (base::Error removed = base::RemoveAll(temp_)) {
    foundation::logger::Default()->Errorf("could not remove {}: {}", temp_.string(), removed.Message());
  }
  temp_.clear();
}

// Call it before Write, which empties temp_; after that, or for another format, the source gets an
// ordinary storing reader and nothing goes into the folder early. The callback holds `sink` by
// value, which keeps the tree writer alive as long as the callback.
std::shared_ptr<fileapi::Reader> ContainerWrite::StoringReader(const stdfs::path& source) {
  if (Extension(source) != kExtSketch || temp_.empty()) return NewStoringPathReader(source);
  auto sink = std::make_shared<store::fs::TreeWriter>(temp_.string());
  return sketch::NewWritingOutPathReader(source,
                                         [sink](std::string_view path, const fileapi::Object::PieceFiller& fill) {
                                           return sink->WriteBlobInPieces(path, fill);
                                         });
}

base::Error ContainerWrite::Write(const base::Context& ctx, const std::shared_ptr<fileapi::File>& file) {
  auto [span, span_ctx] = StartSpan(ctx, "files.ContainerWrite.Write");
  FinishOnExit finish(span);
  if (temp_.empty()) return base::Error::New("the container was already written or discarded");
  // A mismatch returns while temp_ is still set, so the folder stays with this value until it is
  // discarded.
  RETURN_IF_ERROR(CheckKindForPath(file->Type(), target_));
  // Hands the folder to PutContainerInPlace, which removes it on failure. With temp_ empty, the
  // destructor leaves it alone and a second Write is refused above.
  const stdfs::path temp = std::exchange(temp_, stdfs::path());
  return PutContainerInPlace(
      span_ctx, temp, target_,
      *varnel::NewWriterKeepingWrittenOut(file, std::make_shared<store::fs::TreeWriter>(temp.string())));
}

base::Error WriteToTree(const base::Context& ctx, const std::shared_ptr<fileapi::File>& file,
                        const std::shared_ptr<store::storeapi::TreeWriter>& writer) {
  auto [span, span_ctx] = StartSpan(ctx, "files.WriteToTree");
  FinishOnExit finish(span);
  // This changes the caller's document, which keeps the serializer after the write.
  SetTypeSerializer(*file);
  return varnel::NewWriter(file, writer)->Write(span_ctx);
}

base::Result<store::storeapi::TreePtr> WriteTree(const base::Context& ctx, const std::shared_ptr<fileapi::File>& file,
                                                 const store::storeapi::TreeBuilderPtr& builder) {
  auto [span, span_ctx] = StartSpan(ctx, "files.WriteTree");
  FinishOnExit finish(span);
  // The builder is asked for its tree only after the whole document was written into it.
  RETURN_IF_ERROR(WriteToTree(span_ctx, file, builder));
  return builder->Tree();
}

std::shared_ptr<fileapi::Reader> NewReader(store::storeapi::TreePtr tree) {
  return std::make_shared<ContainerReader>(std::move(tree));
}

base::Result<std::shared_ptr<fileapi::File>> ReadFromTree(const base::Context& ctx, store::storeapi::TreePtr tree) {
  auto [span, span_ctx] = StartSpan(ctx, "files.ReadFromTree");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(std::shared_ptr<fileapi::File> file, NewReader(std::move(tree))->Read(span_ctx));
  // NewReader alone does not do this, so a .varnel folder read through NewPathReader keeps the
  // serializer its reader gave it.
  SetTypeSerializer(*file);
  return file;
}

base::Result<std::shared_ptr<fileapi::Metadata>> ReadMetadataFromFileOrPath(const base::Context& ctx,
                                                                            fileapi::File* file,
                                                                            const stdfs::path& path) {
  auto [span, span_ctx] = StartSpan(ctx, "files.ReadMetadataFromFileOrPath");
  FinishOnExit finish(span);
  // `file` may be null; null or invalid metadata also falls through to the path.
  if (file != nullptr) {
    if (std::shared_ptr<fileapi::Metadata> metadata = file->Metadata(); metadata && metadata->Valid()) {
      return metadata;
    }
  }
  return ReadMetadataFromPath(span_ctx, path);
}

base::Result<std::shared_ptr<fileapi::Metadata>> ReadMetadataFromPath(const base::Context& ctx,
                                                                      const stdfs::path& path) {
  auto [span, span_ctx] = StartSpan(ctx, "files.ReadMetadataFromPath");
  FinishOnExit finish(span);
  base::Result<std::shared_ptr<fileapi::Metadata>> attributes = varnelv3::ReadMetadataFromXattrs(path);
  // An error, a null and invalid metadata are three separate cases, and each goes on to the
  // format's own metadata.
  if (attributes && *attributes != nullptr && (*attributes)->Valid()) return attributes;
  const std::string ext = Extension(path);
  if (ext == kExtXD) return xd::ReadMetadata(span_ctx, path);
  if (ext == kExtSketch) return sketch::ReadMetadata(span_ctx, path);
  // For other extensions the attributes' result is returned as it is, error or null included, so a
  // caller must check the pointer as well as the result.
  return attributes;
}

base::Error WriteMetadataToPath(const base::Context& ctx, const fileapi::Metadata& metadata, const stdfs::path& path,
                                std::string_view type, const stdfs::path& tmp_dir) {
  auto [span, span_ctx] = StartSpan(ctx, "files.WriteMetadataToPath");
  FinishOnExit finish(span);
  base::Error err;
  // `type` decides here, not the extension of `path`.
  if (type == kTypeSketch) {
    err = sketch::WriteMetadata(span_ctx, path, metadata, tmp_dir);
  } else if (type == kTypeXD) {
    err = xd::WriteMetadata(span_ctx, path, metadata, tmp_dir);
  } else {
    err = ErrUnsupportedFileType;
  }
  return base::Wrap(err, "error writing metadata to file");
}

base::Error WriteMetadataXattrsToPath(const base::Context& ctx, const fileapi::Metadata& metadata,
                                      const stdfs::path& path) {
  auto [span, span_ctx] = StartSpan(ctx, "files.WriteMetadataXattrsToPath");
  FinishOnExit finish(span);
  // Version 2 and below take the varnelv2 form, version 3 and above the varnelv3 form.
  if (metadata.Version() > 2) return varnelv3::WriteXattrMetadata(path, metadata);
  return varnelv2::WriteXattrMetadata(path, metadata);
}

}  // namespace files::registry
