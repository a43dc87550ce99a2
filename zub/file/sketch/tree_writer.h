// Writes a stored Sketch document back in its container layout ("info",
// "manifest", "data/<id>/{data,meta}", "shared/<kind>/<id>/{data,meta}",
// "resources/<name>") through a sink that takes bytes and a path relative to
// the document's folder: a git tree built with libgit2's tree builders, or a
// folder on disk. The user preferences go to disk beside the store, never
// through the sink.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "zub/file/sketch/file.h"

struct git_repository;
struct git_treebuilder;

namespace zub::file::sketch {

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // `path` is relative to the document's folder, "/" between its elements.
  [[nodiscard]] virtual base::Error WriteBytesTo(std::string_view bytes, std::string_view path) = 0;
};

class GitTreeWriter : public FileWriter {
 public:
  // Writes every recorded folder and file; the root tree's id in 40
  // lower-case hexadecimal digits. A writer is written once.
  virtual base::Result<std::string> Write() = 0;
};

// A sink that keeps the files in memory and builds the tree at Write. The
// repository must outlive the writer.
base::Result<std::unique_ptr<GitTreeWriter>> NewGitTreeWriter(git_repository* repo);

// A sink that writes each file below `root` (made as needed), mode 0644.
class FolderWriter final : public FileWriter {
 public:
  explicit FolderWriter(std::filesystem::path root) : root_(std::move(root)) {}
  [[nodiscard]] base::Error WriteBytesTo(std::string_view bytes, std::string_view path) override;

 private:
  std::filesystem::path root_;
};

class VarnelFileWriter {
 public:
  // The folder whose "UserPreferences" receives "<id>.json"; empty: the
  // application-data folder.
  std::string StorePath;
  std::shared_ptr<sketch::File> File;

  // Writes the whole document. Sets Info's and every written object's meta
  // version to 2. Ids and resource names become path segments: when one is
  // not a single safe segment the write fails before anything is written.
  [[nodiscard]] base::Error WriteFile(FileWriter& writer);

 private:
  [[nodiscard]] base::Error CheckNames() const;
  [[nodiscard]] base::Error writeUserPrefs();
  [[nodiscard]] base::Error writeData();
  [[nodiscard]] base::Error writeSharedData();
  [[nodiscard]] base::Error writeResources();
  [[nodiscard]] base::Error writeVarnelObject(Object& object, std::string_view folder);
  [[nodiscard]] base::Error writeJSONTo(const base::json::Value& value, std::string_view path);

  FileWriter* writer_ = nullptr;
};

// The id of a new tree holding the whole document folder; the user
// preferences go to the application-data folder.
base::Result<std::string> WriteFileToGit(git_repository* repo, const std::shared_ptr<sketch::File>& file);

}  // namespace zub::file::sketch
