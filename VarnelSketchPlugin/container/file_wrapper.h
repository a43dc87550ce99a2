// An in-memory tree of a directory: each node is a regular file with its
// bytes or a directory with named children. The container model reads and
// writes itself as such a tree; the saver puts it on disk.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sketchplugin::container {

struct FileWrapper {
  bool is_directory = false;
  std::string contents;                                  // a regular file's bytes
  std::map<std::string, FileWrapper, std::less<>> children;  // a directory's nodes by name

  static FileWrapper Directory() { return FileWrapper{true, {}, {}}; }
  static FileWrapper RegularFile(std::string bytes) { return FileWrapper{false, std::move(bytes), {}}; }

  // The child of that name; null when absent or when this is no directory.
  const FileWrapper* Child(std::string_view name) const;
  // Adds a child, replacing one of the same name.
  void AddChild(std::string name, FileWrapper child);

  friend bool operator==(const FileWrapper&, const FileWrapper&) = default;
};

// Diagnostics that no flow of the plug-in calls: logs the tree at info level
// between a banner of the title ("*" x 25, "[title]", "*" x 25) and a line of
// asterisks as long as the banner. Each node is one line, "|", two hyphens
// per level below the root, a blank and its name, a directory's children
// following it one level further.
void DebugPrint(const FileWrapper& tree, std::string_view title = "n/a", std::string_view root_name = {});
void DebugPrint(const FileWrapper& node, std::string_view name, int level);

// Reads a directory with every file's contents at once. Entries that are
// neither regular files nor directories (links, sockets) are left out.
[[nodiscard]] base::Result<FileWrapper> ReadFileWrapper(const std::filesystem::path& path);

// Writes the tree as a new directory at `path`, which must not exist yet.
// Every child name must be a single safe path segment (checked before
// anything is written).
[[nodiscard]] base::Error WriteFileWrapper(const FileWrapper& tree, const std::filesystem::path& path);

}  // namespace sketchplugin::container
