/*
 * Moves a directory between disk and an in-memory tree, and can log such a tree. Reading and
 * writing both recurse node by node and stop at the first error. A failed read gives no partial
 * tree, whereas a failed write leaves on disk what it had made so far, which the caller must
 * remove.
 */
#include "VarnelSketchPlugin/container/file_wrapper.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "VarnelSketchPlugin/logging/file_logging.h"
#include "base/file.h"
#include "base/fs.h"
#include "foundation/fileutil/path_segment.h"

namespace sketchplugin::container {

namespace fs = std::filesystem;

// The pointer leads into this node's map, so it must not be used after the child is erased or the
// node destroyed.
const FileWrapper* FileWrapper::Child(std::string_view name) const {
  if (!is_directory) return nullptr;
  auto it = children.find(name);
  return it == children.end() ? nullptr : &it->second;
}

void FileWrapper::AddChild(std::string name, FileWrapper child) {
  children.insert_or_assign(std::move(name), std::move(child));
}

void DebugPrint(const FileWrapper& tree, std::string_view title, std::string_view root_name) {
  const std::string stars(25, '*');
  // The title "n/a" gives 25 + 5 + 25 = 55 characters, and so a closing line of 55 asterisks.
  const std::string banner = stars + "[" + std::string(title) + "]" + stars;
  logging::Logger()->info("{}", banner);
  DebugPrint(tree, root_name, 0);
  logging::Logger()->info("{}", std::string(banner.size(), '*'));
}

void DebugPrint(const FileWrapper& node, std::string_view name, int level) {
  std::string hyphens;
  for (int i = 0; i < level; ++i) hyphens += "--";
  logging::Logger()->info("|{} {}", hyphens, name);
  if (!node.is_directory) return;
  for (const auto& [child_name, child] : node.children) DebugPrint(child, child_name, level + 1);
}

base::Result<FileWrapper> ReadFileWrapper(const fs::path& path) {
  std::error_code ec;
  // Links are not followed, so a linked directory cannot lead the recursion in circles. A link
  // given as `path` itself is an error, while one inside a directory is skipped.
  auto status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(base::ErrnoError("stat " + path.string(), ec.value()));
  if (fs::is_regular_file(status)) {
    auto bytes = base::ReadFile(path);
    if (!bytes) return std::unexpected(bytes.error());
    return FileWrapper::RegularFile(std::move(*bytes));
  }
  if (!fs::is_directory(status)) return std::unexpected(base::Error::New("not a file or directory: " + path.string()));
  auto tree = FileWrapper::Directory();
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    auto kind = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(kind) && !fs::is_directory(kind)) continue;
    auto child = ReadFileWrapper(it->path());
    if (!child) return child;
    tree.AddChild(it->path().filename().string(), std::move(*child));
  }
  // A failed open or step also ends the loop, and only `ec` tells that from reaching the end.
  if (ec) return std::unexpected(base::ErrnoError("reading " + path.string(), ec.value()));
  return tree;
}

namespace {

// Visits the whole tree before the first mkdir, so a bad name deep down leaves nothing on disk.
// The root has no name of its own, and `path` is not checked.
base::Error CheckNames(const FileWrapper& tree) {
  for (const auto& [name, child] : tree.children) {
    if (auto err = foundation::fileutil::CheckPathSegment("container entry", name)) return err;
    if (auto err = CheckNames(child)) return err;
  }
  return {};
}

base::Error WriteNode(const FileWrapper& node, const fs::path& path) {
  if (!node.is_directory) return base::WriteFile(path, node.contents);
  // mkdir fails when the directory exists, so a tree is not merged into an older one. The process
  // umask narrows the mode 0777.
  if (::mkdir(path.c_str(), 0777) != 0) return base::ErrnoError("mkdir " + path.string(), errno);
  for (const auto& [name, child] : node.children) {
    if (auto err = WriteNode(child, path / name)) return err;
  }
  return {};
}

}  // namespace

base::Error WriteFileWrapper(const FileWrapper& tree, const fs::path& path) {
  if (auto err = CheckNames(tree)) return err;
  return WriteNode(tree, path);
}

}  // namespace sketchplugin::container
