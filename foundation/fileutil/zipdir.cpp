/*
 * Writes a folder tree into a zip archive. Zipdir opens the output and the writer, Walk descends
 * depth first and builds the entry names, and AddFile streams each entry that is not a folder into
 * the writer. ZipWalk carries the writer and the resolved root through the recursion. Folders get
 * no entry of their own, so an empty one leaves no trace in the archive.
 */
#include "foundation/fileutil/zipdir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/file.h"
#include "foundation/fileutil/copy.h"
#include "foundation/fileutil/internal/walk.h"
#include "foundation/zip/writer.h"

namespace foundation::fileutil {
namespace fs = std::filesystem;
namespace {

struct ZipWalk {
  zip::Writer& writer;
  fs::path root;  // canonical, for the link check
};

base::Error AddFile(ZipWalk& walk, const fs::path& path, const std::string& name, bool is_link) {
  // Checked before CreateEntry, so a refused link adds no entry.
  if (is_link) {
    auto target = internal::Canonical(path);
    if (!target) return base::Wrapf(target.error(), "cannot open file {}", path.string());
    if (!internal::IsInside(*target, walk.root)) {
      return base::Wrapf(base::Wrapf(ErrLinkOutsideFolder, "{}", path.string()), "cannot open file {}", path.string());
    }
  }
  zip::FileHeader header;
  header.Name = name;
  header.Method = zip::kDeflate;
  auto entry = walk.writer.CreateEntry(std::move(header));
  if (!entry) return base::Wrapf(entry.error(), "error adding file; '{}' to zip", path.string());
  auto file = base::File::Open(path);
  if (!file) return base::Wrapf(file.error(), "cannot open file {}", path.string());
  if (auto written = (*entry)->WriteFrom(*file); !written) {
    return base::Wrapf(written.error(), "error writing {}", path.string());
  }
  return {};
}

// Walks `path` (named `name` inside the archive; empty for the root) in
// lexical order, without following links into folders.
base::Error Walk(ZipWalk& walk, const fs::path& path, const std::string& name) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Wrapf(base::ErrnoError("lstat " + path.string(), errno), "cannot access file {}", path.string());
  }
  // lstat does not follow links, so a link to a folder is not descended into, and link cycles
  // cannot make the walk endless.
  if (!S_ISDIR(st.st_mode)) return AddFile(walk, path, name, S_ISLNK(st.st_mode));
  auto names = internal::ListNames(path);
  if (!names) return base::Wrapf(names.error(), "cannot access file {}", path.string());
  for (const std::string& child : *names) {
    // The root's empty name keeps entries free of a leading slash: first "sub", then "sub/f.txt".
    RETURN_IF_ERROR(Walk(walk, path / child, name.empty() ? child : name + "/" + child));
  }
  return {};
}

}  // namespace

base::Result<std::string> Zipdir(const fs::path& folder, const fs::path& zip_path) {
  auto out = base::File::OpenWith(zip_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!out) return std::unexpected(base::Wrapf(out.error(), "can't create zipfile at {}", zip_path.string()));
  // The writer is given a pointer to out, so out is declared first and outlives it.
  zip::Writer writer(&*out);
  std::error_code ec;
  ZipWalk walk{writer, fs::canonical(folder, ec)};
  if (base::Error err = Walk(walk, folder, "")) {
    return std::unexpected(base::Wrapf(err, "error while writing {}", zip_path.string()));
  }
  // The writer is closed before the file because a zip archive ends with its directory of entries.
  if (base::Error err = writer.Close()) return std::unexpected(base::Wrap(err, "error while closing zip writer"));
  if (base::Error err = out->Close()) return std::unexpected(base::Wrap(err, "error while closing zip file"));
  return zip_path.string();
}

}  // namespace foundation::fileutil
