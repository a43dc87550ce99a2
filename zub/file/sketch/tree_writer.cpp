/*
 * Turns an in-memory document into a set of path and bytes pairs and hands them to a sink.
 * `VarnelFileWriter` checks the names, then sends info, manifest, objects and resources in a fixed
 * order, writing the user preferences to disk on the way. `FolderWriter` puts each file on disk at
 * once, while `GitTree` collects them and creates git objects when `Write` is called.
 * `WriteFileToGit` joins the steps: make the sink, write the document into it, then ask the sink
 * for the tree id.
 */
#include "zub/file/sketch/tree_writer.h"

#include <git2.h>

#include <utility>

#include "base/file.h"
#include "base/fs.h"
#include "base/json/encode.h"
#include "base/json/record.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/fileutil/path_segment.h"
#include "zub/internal/git.h"

namespace zub::file::sketch {

namespace json = base::json;
namespace fs = std::filesystem;
namespace varnelv2 = files::varnel::varnelv2;
using foundation::fileutil::CheckPathSegment;

namespace {

// The shared tables in the order they are written, with their folders.
struct SharedKind {
  Table File::*table;
  std::string_view folder;
};
// An own table and its foreign counterpart share a folder, so the same ID in both leads to the
// same paths. In a git tree the table listed later then wins.
constexpr SharedKind kSharedKinds[] = {
    {&File::SharedGradients, "shared/gradients"},
    {&File::SharedImages, "shared/images"},
    {&File::SharedLayerStyles, "shared/layer-styles"},
    {&File::SharedTextStyles, "shared/text-styles"},
    {&File::SharedAssistants, "shared/assistants"},
    {&File::SharedAssistantsSettings, "shared/assistants-settings"},
    {&File::SharedSymbols, "shared/symbols"},
    {&File::ForeignLayerStyles, "shared/layer-styles"},
    {&File::ForeignTextStyles, "shared/text-styles"},
    {&File::SharedFonts, "shared/fonts"},
    {&File::SharedSwatches, "shared/swatches"},
    {&File::ForeignSwatches, "shared/swatches"},
};

constexpr std::string_view kColorsID = "colors";

// Folders are known by their path, with "." for the root. `entries_` lists the child names of each
// folder, and the full path of a child is looked up in `blobs_` or `trees_` to tell a file from a
// folder. The root's builder is held apart in `builder_`; all builders are owned here and freed by
// `Release`.
class GitTree final : public GitTreeWriter {
 public:
  explicit GitTree(git_repository* repo) : repo_(repo) {}
  ~GitTree() override { Release(); }

  base::Error Init() {
    ASSIGN_OR_RETURN(builder_, buildTree());
    return {};
  }

  base::Error WriteBytesTo(std::string_view bytes, std::string_view path) override {
    if (written_) return base::Error::New("the tree has already been written");
    // A repeated path replaces the bytes and leaves `entries_` alone, so the name stays listed
    // once in its folder.
    if (auto blob = blobs_.find(path); blob != blobs_.end()) {
      blob->second.assign(bytes);
      return {};
    }
    std::string parent = ".";
    size_t start = 0;
    // Each slash closes one folder name. For "data/P/meta" the loop records "data" under "." and
    // "P" under "data"; what remains, "meta", is then recorded under "data/P".
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
      const std::string_view element = path.substr(start, slash - start);
      std::string folder = parent == "." ? std::string(element) : parent + "/" + std::string(element);
      // A folder is named in its parent when first met; later files in it find the builder already
      // there.
      if (!trees_.contains(folder)) {
        ASSIGN_OR_RETURN(git_treebuilder * builder, buildTree());
        trees_.emplace(folder, builder);
        entries_[parent].emplace_back(element);
      }
      parent = std::move(folder);
      start = slash + 1;
    }
    entries_[parent].emplace_back(path.substr(start));
    blobs_.emplace(std::string(path), std::string(bytes));
    return {};
  }

  base::Result<std::string> Write() override {
    if (written_) return std::unexpected(base::Error::New("the tree has already been written"));
    // Set before the work starts, so a failed attempt uses up the writer as well.
    written_ = true;
    base::Result<std::string> id = writeTreeRecursive();
    Release();
    return id;
  }

 private:
  base::Result<git_treebuilder*> buildTree() {
    git_treebuilder* builder = nullptr;
    // The null source makes the builder start empty instead of from an existing tree.
    if (git_treebuilder_new(&builder, repo_, nullptr) != 0) {
      return std::unexpected(internal::LastGitError("cannot create a tree builder"));
    }
    return builder;
  }

  base::Result<std::string> writeTreeRecursive() {
    ASSIGN_OR_RETURN(git_oid oid, writeSubtreeRecursive(".", builder_));
    return internal::OidText(&oid);
  }

  base::Result<git_oid> writeSubtreeRecursive(const std::string& folder, git_treebuilder* builder) {
    // The root has no entry here when nothing was recorded, and an empty tree is then written.
    if (auto names = entries_.find(folder); names != entries_.end()) {
      for (const std::string& name : names->second) {
        RETURN_IF_ERROR(writeEntry(name, folder == "." ? name : folder + "/" + name, builder));
      }
    }
    git_oid oid;
    // A tree's id depends on the ids of its children, so every entry must be inserted before this
    // call. The recursion therefore finishes the deepest folders first.
    if (git_treebuilder_write(&oid, builder) != 0) return std::unexpected(internal::LastGitError("cannot write tree"));
    return oid;
  }

  base::Error writeEntry(const std::string& name, const std::string& path, git_treebuilder* builder) {
    git_oid oid;
    git_filemode_t mode;
    if (auto blob = blobs_.find(path); blob != blobs_.end()) {
      if (git_blob_create_from_buffer(&oid, repo_, blob->second.data(), blob->second.size()) != 0) {
        return internal::LastGitError("cannot create blob " + path);
      }
      mode = GIT_FILEMODE_BLOB;
    } else if (auto tree = trees_.find(path); tree != trees_.end()) {
      ASSIGN_OR_RETURN(oid, writeSubtreeRecursive(path, tree->second));
      mode = GIT_FILEMODE_TREE;
    } else {
      return base::Error::New("unknown entry path: " + name);
    }
    // Git fixes the order of entries within a tree, so the order in which names were recorded does
    // not affect the id.
    if (git_treebuilder_insert(nullptr, builder, name.c_str(), &oid, mode) != 0) {
      return internal::LastGitError("cannot insert tree entry " + path);
    }
    return {};
  }

  // Leaves nothing behind to free, so the destructor may call it again after `Write`.
  void Release() {
    for (auto& [path, builder] : trees_) git_treebuilder_free(builder);
    trees_.clear();
    if (builder_ != nullptr) git_treebuilder_free(builder_);
    builder_ = nullptr;
  }

  git_repository* repo_;
  git_treebuilder* builder_ = nullptr;
  std::map<std::string, git_treebuilder*, std::less<>> trees_;
  std::map<std::string, std::string, std::less<>> blobs_;
  std::map<std::string, std::vector<std::string>, std::less<>> entries_;
  bool written_ = false;
};

}  // namespace

base::Result<std::unique_ptr<GitTreeWriter>> NewGitTreeWriter(git_repository* repo) {
  auto writer = std::make_unique<GitTree>(repo);
  // If this fails, `builder_` is still null and destroying the writer frees nothing.
  RETURN_IF_ERROR(writer->Init());
  return writer;
}

base::Error FolderWriter::WriteBytesTo(std::string_view bytes, std::string_view path) {
  const fs::path target = root_ / path;
  RETURN_IF_ERROR(base::MkdirAll(target.parent_path(), 0755));
  return base::WriteFile(target, bytes);
}

base::Error VarnelFileWriter::WriteFile(FileWriter& writer) {
  if (!File) return base::Error::New("no file to write");
  // This comes before the version change below, so a document refused for its names is left as it
  // was.
  RETURN_IF_ERROR(CheckNames());
  writer_ = &writer;
  // Set before encoding, so that the written record carries the new version.
  File->Info.Version = 2;
  ASSIGN_OR_RETURN(std::string info, varnelv2::EncodeSparseInfo(File->Info));
  RETURN_IF_ERROR(writer_->WriteBytesTo(info, "info"));
  RETURN_IF_ERROR(writeUserPrefs());
  ASSIGN_OR_RETURN(std::string manifest, json::EncodeRecord(File->Manifest));
  RETURN_IF_ERROR(writer_->WriteBytesTo(manifest, "manifest"));
  RETURN_IF_ERROR(writeData());
  RETURN_IF_ERROR(writeSharedData());
  return writeResources();
}

base::Error VarnelFileWriter::CheckNames() const {
  RETURN_IF_ERROR(CheckPathSegment("file id", File->Info.ID));
  // The paths are built from `Meta.ID`, not from the table key, so that is the value to check.
  // Null objects are skipped here just as they are when writing.
  for (const auto& [id, object] : File->Data) {
    if (object) RETURN_IF_ERROR(CheckPathSegment("object id", object->Meta.ID));
  }
  for (const SharedKind& kind : kSharedKinds) {
    for (const auto& [id, object] : (*File).*kind.table) {
      if (object) RETURN_IF_ERROR(CheckPathSegment("object id", object->Meta.ID));
    }
  }
  for (const auto& [key, resource] : File->Resources) RETURN_IF_ERROR(CheckPathSegment("resource name", resource.Name));
  return {};
}

base::Error VarnelFileWriter::writeUserPrefs() {
  fs::path folder;
  if (StorePath.empty()) {
    ASSIGN_OR_RETURN(folder, foundation::desktop::config::VarnelDirectory());
  } else {
    folder = StorePath;
  }
  folder /= "UserPreferences";
  RETURN_IF_ERROR(base::MkdirAll(folder, 0755));
  ASSIGN_OR_RETURN(std::string prefs, json::Encode(json::Value(File->UserPrefs)));
  // The ID becomes part of a file name here, which relies on `CheckNames` having run. A later
  // failure in `WriteFile` leaves this file on disk.
  return base::WriteFile(folder / (File->Info.ID + ".json"), prefs, 0666);
}

base::Error VarnelFileWriter::writeData() {
  for (const auto& [id, object] : File->Data) {
    if (object) RETURN_IF_ERROR(writeVarnelObject(*object, "data"));
  }
  return {};
}

base::Error VarnelFileWriter::writeSharedData() {
  // The colours are one list rather than a table of objects, so they are stored as a single object
  // with the fixed ID "colors", giving "shared/colors/colors/data" and its meta. An absent or
  // empty list writes neither file.
  if (File->SharedColors && !File->SharedColors->Empty()) {
    const std::string folder = "shared/colors/" + std::string(kColorsID);
    RETURN_IF_ERROR(writeJSONTo(json::Value(*File->SharedColors), folder + "/data"));
    varnelv2::ObjectMeta meta{std::string(kColorsID), json::Map(), std::string(kColorsID), std::string(kColorsID), 2};
    ASSIGN_OR_RETURN(std::string bytes, json::EncodeRecord(meta));
    RETURN_IF_ERROR(writer_->WriteBytesTo(bytes, folder + "/meta"));
  }
  for (const SharedKind& kind : kSharedKinds) {
    for (const auto& [id, object] : (*File).*kind.table) {
      if (object) RETURN_IF_ERROR(writeVarnelObject(*object, kind.folder));
    }
  }
  return {};
}

base::Error VarnelFileWriter::writeResources() {
  for (const auto& [key, resource] : File->Resources) {
    RETURN_IF_ERROR(writer_->WriteBytesTo(resource.Bytes, "resources/" + resource.Name));
  }
  return {};
}

base::Error VarnelFileWriter::writeVarnelObject(Object& object, std::string_view folder) {
  const std::string at = std::string(folder) + "/" + object.Meta.ID;
  // Raw bytes win over parsed data and go out unchanged, with no JSON encoding. An object with
  // neither stops the whole write, by which time earlier files have already reached the sink.
  if (const std::optional<std::string>& raw = object.RawBytes()) {
    RETURN_IF_ERROR(writer_->WriteBytesTo(*raw, at + "/data"));
  } else if (object.Data) {
    RETURN_IF_ERROR(writeJSONTo(json::Value(*object.Data), at + "/data"));
  } else {
    return base::Errorf("the object {} has no data", object.Meta.ID);
  }
  // This changes the caller's object, not a copy.
  object.Meta.Version = 2;
  ASSIGN_OR_RETURN(std::string meta, json::EncodeRecord(object.Meta));
  return writer_->WriteBytesTo(meta, at + "/meta");
}

base::Error VarnelFileWriter::writeJSONTo(const json::Value& value, std::string_view path) {
  ASSIGN_OR_RETURN(std::string bytes, json::Encode(value));
  return writer_->WriteBytesTo(bytes, path);
}

base::Result<std::string> WriteFileToGit(git_repository* repo, const std::shared_ptr<sketch::File>& file) {
  auto writer = NewGitTreeWriter(repo);
  if (!writer) return std::unexpected(base::Wrap(writer.error(), "new git writer"));
  VarnelFileWriter file_writer;
  file_writer.File = file;
  // The git sink is still only holding bytes in memory at this point, so a failure here leaves no
  // blobs or trees in the repository.
  RETURN_IF_ERROR(base::Wrap(file_writer.WriteFile(**writer), "write file"));
  auto id = (*writer)->Write();
  if (!id) return std::unexpected(base::Wrap(id.error(), "git write"));
  return id;
}

}  // namespace zub::file::sketch
