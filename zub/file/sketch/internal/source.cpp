/*
 * Gives one way to read a stored document, whether it lies in a commit's tree or in a folder on
 * disk. Paths are checked by CheckPath before they reach the tree or the file system. Callers get
 * a Source from one of the two functions at the end and do not see the classes behind it. The two
 * still differ: the tree leaves out dot names and can tell a missing entry from other failures,
 * while the folder lists every name in sorted order.
 */
#include "zub/file/sketch/internal/source.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/text.h"

namespace zub::file::sketch::internal {
namespace {

namespace fs = std::filesystem;

// Paths are made of names found in the document (ids of objects), so each
// element must name an entry inside the folder: none may be empty, "." or
// "..", and none may carry a NUL.
base::Error CheckPath(std::string_view path) {
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // For "data/A" the elements are "data" and "A". An empty path, a leading or trailing slash and
    // a double slash each yield an empty element and are refused.
    const std::string_view element = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (element.empty() || element == "." || element == ".." || element.find('\0') != std::string_view::npos) {
      return base::Errorf("path {} leads outside the document's folder", base::Quote(path));
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

class TreeSource final : public Source {
 public:
  explicit TreeSource(store::storeapi::TreePtr tree) : tree_(std::move(tree)) {
    // The view finds its subtree on first use; doing that here, in the task
    // that made it, lets later reads from several tasks only read its state.
    (void)tree_->SHA();
  }

  base::Result<std::string> ReadBytes(std::string_view path) override {
    RETURN_IF_ERROR(CheckPath(path));
    return tree_->EntryBytes(path);
  }
  base::Result<bool> PathExists(std::string_view path) override {
    RETURN_IF_ERROR(CheckPath(path));
    return tree_->EntryExists(path);
  }
  base::Result<std::vector<std::string>> EntriesAtPath(std::string_view path) override {
    RETURN_IF_ERROR(CheckPath(path));
    ASSIGN_OR_RETURN(std::vector<std::string> names, tree_->Entries(path));
    std::erase_if(names, [](const std::string& name) { return name.starts_with('.'); });
    return names;
  }
  bool IsMissing(const base::Error& err) const override { return store::storeapi::IsNotFound(err); }

 private:
  store::storeapi::TreePtr tree_;
};

class FolderSource final : public Source {
 public:
  explicit FolderSource(std::string folder) : folder_(std::move(folder)) {}

  base::Result<std::string> ReadBytes(std::string_view path) override {
    RETURN_IF_ERROR(CheckPath(path));
    return base::ReadFile(folder_ / path);
  }
  base::Result<bool> PathExists(std::string_view path) override {
    RETURN_IF_ERROR(CheckPath(path));
    std::error_code ec;
    const fs::file_status status = fs::status(folder_ / path, ec);
    // Tested before the error code, because a missing path may set that code too, and absence is
    // an answer here rather than a failure.
    if (status.type() == fs::file_type::not_found) return false;
    if (ec) return std::unexpected(base::Errorf("{}: {}", (folder_ / path).string(), ec.message()));
    return true;
  }
  base::Result<std::vector<std::string>> EntriesAtPath(std::string_view path) override {
    RETURN_IF_ERROR(CheckPath(path));
    std::error_code ec;
    std::vector<std::string> names;
    // The error_code forms are used because plain ++ would throw. A failure to open or to advance
    // ends the loop, and the check below then discards the partial list.
    for (fs::directory_iterator it(folder_ / path, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return std::unexpected(base::Errorf("{}: {}", (folder_ / path).string(), ec.message()));
    // The file system promises no order; sorting makes objects and their errors come in the same
    // order on each run.
    std::sort(names.begin(), names.end());
    return names;
  }
  bool IsMissing(const base::Error&) const override { return false; }

 private:
  fs::path folder_;
};

}  // namespace

std::unique_ptr<Source> NewTreeSource(store::storeapi::TreePtr tree) {
  return std::make_unique<TreeSource>(std::move(tree));
}

std::unique_ptr<Source> NewFolderSource(std::string folder) { return std::make_unique<FolderSource>(std::move(folder)); }

}  // namespace zub::file::sketch::internal
