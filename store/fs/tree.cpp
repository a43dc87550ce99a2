#include "store/fs/tree.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <system_error>

#include "base/file.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/text.h"
#include "store/internal/folder.h"

namespace store::fs {
namespace {

namespace stdfs = std::filesystem;

base::Error FsError(std::string_view what, const stdfs::path& path, const std::error_code& ec) {
  return base::ErrnoError(fmt::format("{} {}", what, path.string()), ec.value());
}

// Equal to root or below it by whole path components.
bool IsInside(const stdfs::path& root, const stdfs::path& candidate) {
  auto r = root.begin(), c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

stdfs::path Clean(const stdfs::path& p) {
  stdfs::path clean = p.lexically_normal();
  if (clean.has_filename() || clean == clean.root_path()) return clean;
  return clean.parent_path();  // drop a trailing separator
}

// The path on disk of a tree path, or nothing when it would leave root.
std::optional<stdfs::path> ScopedPath(std::string_view root, std::string_view path) {
  stdfs::path base = Clean(root.empty() ? stdfs::path(".") : stdfs::path(root));
  stdfs::path resolved = path.starts_with('/') ? Clean(path) : Clean(base / stdfs::path(path));
  if (!IsInside(base, resolved)) return std::nullopt;
  return resolved;
}

base::Result<stdfs::path> ScopedForWrite(std::string_view root, std::string_view path) {
  auto resolved = ScopedPath(root, path);
  if (!resolved) return std::unexpected(base::Wrap(ErrOutsideRoot, base::Quote(path)));
  return *resolved;
}

stdfs::path ScopedForRead(std::string_view root, std::string_view path) {
  return ScopedPath(root, path).value_or(Clean(root.empty() ? stdfs::path(".") : stdfs::path(root)));
}

base::Error CreateParents(const stdfs::path& file) {
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  if (ec) return FsError("create folder", file.parent_path(), ec);
  return {};
}

// Makes the folders above `file` and removes a link in its place, so that
// what is written next goes into a file of the folder, not where a link
// points. Whether a file (not a link) stands there already, with its status.
base::Result<bool> PrepareFile(const stdfs::path& file, struct stat& st) {
  RETURN_IF_ERROR(CreateParents(file));
  if (lstat(file.c_str(), &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  if (unlink(file.c_str()) != 0) return std::unexpected(base::ErrnoError("remove link " + file.string(), errno));
  return false;
}

// Whether the file `file` of status `st` holds `bytes`.
bool Holds(const stdfs::path& file, const struct stat& st, std::string_view bytes) {
  if (!S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) != bytes.size()) return false;
  base::Result<std::string> held = base::ReadFile(file);
  return held && *held == bytes;
}

// Writes a whole file, created with `mode`. A link at the place is replaced,
// never followed, so a write cannot land outside the folder through it. A
// file that holds the bytes already is left as it is: a document that
// repeats an object (one id on many pages) writes it once for each, and
// truncating a file to write it again costs far more than reading it (ext4
// flushes a file truncated and rewritten when it is closed).
base::Error WriteFileAt(const stdfs::path& file, std::string_view bytes, mode_t mode = 0644) {
  struct stat st;
  ASSIGN_OR_RETURN(const bool exists, PrepareFile(file, st));
  if (exists && Holds(file, st, bytes)) return {};
  return base::WriteFile(file, bytes, mode);
}

// Copies src to dst: folders merged, files replaced with their permissions,
// links recreated as links.
base::Error CopyPath(const stdfs::path& src, const stdfs::path& dst) {
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) {
    return base::Wrap(base::ErrnoError("stat " + src.string(), errno), "could not get info on the source file");
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    stdfs::create_directories(dst, ec);
    if (ec) return FsError("create folder", dst, ec);
    chmod(dst.c_str(), st.st_mode & 07777);
    for (const auto& entry : stdfs::directory_iterator(src, ec)) {
      RETURN_IF_ERROR(CopyPath(entry.path(), dst / entry.path().filename()));
    }
    if (ec) return FsError("list", src, ec);
    return {};
  }
  RETURN_IF_ERROR(CreateParents(dst));
  if (S_ISLNK(st.st_mode)) {
    stdfs::path target = stdfs::read_symlink(src, ec);
    if (ec) return FsError("read link", src, ec);
    RETURN_IF_ERROR(base::RemoveAll(dst));
    stdfs::create_symlink(target, dst, ec);
    if (ec) return FsError("create link", dst, ec);
    return {};
  }
  auto bytes = base::ReadFile(src);
  if (!bytes) return base::Wrap(bytes.error(), "could not open the source file");
  RETURN_IF_ERROR(base::Wrap(WriteFileAt(dst, *bytes, st.st_mode & 0777), "could not create the dest file"));
  if (chmod(dst.c_str(), st.st_mode & 07777) != 0) {
    return base::Wrap(base::ErrnoError("chmod " + dst.string(), errno), "could not chmod the dest file");
  }
  return {};
}

}  // namespace

base::Error TreeWriter::WriteBlob(std::string_view path, std::string_view bytes) {
  ASSIGN_OR_RETURN(stdfs::path file, ScopedForWrite(root_, path));
  return WriteFileAt(file, bytes);
}

base::Error TreeWriter::WriteBlobInPieces(std::string_view path, const PieceFiller& fill) {
  ASSIGN_OR_RETURN(stdfs::path file, ScopedForWrite(root_, path));
  struct stat st;
  ASSIGN_OR_RETURN(const bool exists, PrepareFile(file, st));
  if (!exists || !S_ISREG(st.st_mode)) {
    ASSIGN_OR_RETURN(base::File out, base::File::Create(file));
    base::Error err = fill([&out](std::string_view piece) { return base::WriteString(out, piece); });
    return base::CheckClose(out, std::move(err));
  }
  // A file there already is compared with the pieces as they come and
  // written only from the first byte that differs, then cut to their
  // length: one that holds the bytes is left as it is, as WriteBlob leaves
  // it.
  ASSIGN_OR_RETURN(base::File out, base::File::OpenWith(file, O_RDWR));
  const int64_t had = static_cast<int64_t>(st.st_size);
  int64_t at = 0;
  bool same = true;
  std::string held;
  base::Error err = fill([&](std::string_view piece) -> base::Error {
    if (same) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(had - std::min(at, had), piece.size()));
      held.resize(n);
      size_t got = 0;
      while (got < n) {
        ASSIGN_OR_RETURN(const size_t read,
                         out.ReadAt(std::as_writable_bytes(std::span(held.data() + got, n - got)), at + got));
        got += read;
      }
      const size_t differs =
          static_cast<size_t>(std::mismatch(piece.begin(), piece.begin() + n, held.begin()).first - piece.begin());
      if (differs == piece.size()) {
        at += static_cast<int64_t>(piece.size());
        return {};
      }
      same = false;
      if (base::Result<int64_t> moved = out.Seek(at + static_cast<int64_t>(differs), SEEK_SET); !moved) {
        return moved.error();
      }
      RETURN_IF_ERROR(base::WriteString(out, piece.substr(differs)));
      at += static_cast<int64_t>(piece.size());
      return {};
    }
    RETURN_IF_ERROR(base::WriteString(out, piece));
    at += static_cast<int64_t>(piece.size());
    return {};
  });
  // Cut after the pieces written, on a failure too: the file then holds
  // what came before it.
  if (at != had && ftruncate(out.fd(), at) != 0 && !err) err = base::ErrnoError("truncate " + file.string(), errno);
  return base::CheckClose(out, std::move(err));
}

base::Error TreeWriter::WriteTree(std::string_view path, const storeapi::TreePtr& tree) {
  auto* dir = dynamic_cast<fs::Tree*>(tree.get());
  if (!dir) return ErrForeignTree;
  ASSIGN_OR_RETURN(stdfs::path target, ScopedForWrite(root_, path));
  return CopyPath(Clean(dir->Root()), target);
}

base::Error TreeWriter::WriteEntry(std::string_view, std::string_view, storeapi::ObjectType) {
  return ErrNotImplemented;
}

base::Error TreeWriter::Remove(std::string_view path) {
  ASSIGN_OR_RETURN(stdfs::path target, ScopedForWrite(root_, path));
  return base::RemoveAll(target);
}

base::Result<std::string> Tree::EntryBytes(std::string_view path) { return base::ReadFile(ScopedForRead(root_, path)); }

base::Result<bool> Tree::EntryExists(std::string_view path) {
  stdfs::path p = ScopedForRead(root_, path);
  std::error_code ec;
  stdfs::file_status st = stdfs::status(p, ec);
  if (st.type() == stdfs::file_type::not_found) return false;
  if (ec) return std::unexpected(FsError("stat", p, ec));
  return true;
}

base::Result<std::string> Tree::EntrySHA(std::string_view) { return std::string(); }

base::Result<int64_t> Tree::EntrySize(std::string_view path) {
  stdfs::path p = ScopedForRead(root_, path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return std::unexpected(base::ErrnoError("stat " + p.string(), errno));
  }
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);
  int64_t total = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(p, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat entry;
    if (lstat(it->path().c_str(), &entry) != 0) {
      return std::unexpected(base::ErrnoError("stat " + it->path().string(), errno));
    }
    if (!S_ISDIR(entry.st_mode)) total += entry.st_size;
  }
  if (ec) return std::unexpected(FsError("walk", p, ec));
  return total;
}

base::Result<std::vector<std::string>> Tree::Entries(std::string_view path) {
  return internal::SortedFolderNames(ScopedForRead(root_, path));
}

base::Result<storeapi::TreeEntry> Tree::Entry(std::string_view path) {
  stdfs::path p = ScopedForRead(root_, path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat " + p.string(), errno));
  return storeapi::TreeEntry{p.string(), "", S_ISDIR(st.st_mode) ? storeapi::ObjectTree : storeapi::ObjectBlob};
}

base::Error Tree::EachEntry(std::string_view path, const storeapi::EntryFunc& fn) {
  if (!fn) return {};
  stdfs::path dir = ScopedForRead(root_, path);
  ASSIGN_OR_RETURN(std::vector<std::string> names, internal::SortedFolderNames(dir));
  for (const std::string& name : names) {
    struct stat st;
    bool is_dir = lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    fn(storeapi::TreeEntry{name, "", is_dir ? storeapi::ObjectTree : storeapi::ObjectBlob});
  }
  return {};
}

storeapi::TreePtr Tree::TreeAt(std::string_view path) {
  return std::make_shared<fs::Tree>(ScopedForRead(root_, path).string());
}

storeapi::TreeBuilderPtr Tree::TreeBuilder() { return std::make_shared<fs::DirTreeBuilder>(root_); }

base::Error DirTreeBuilder::EachEntry(std::string_view path, const storeapi::EntryFunc& fn) {
  return staged_->EachEntry(path, fn);
}
base::Result<std::vector<std::string>> DirTreeBuilder::Entries(std::string_view path) { return staged_->Entries(path); }
base::Result<storeapi::TreeEntry> DirTreeBuilder::Entry(std::string_view path) { return staged_->Entry(path); }
base::Result<std::string> DirTreeBuilder::EntryBytes(std::string_view path) { return staged_->EntryBytes(path); }
base::Result<bool> DirTreeBuilder::EntryExists(std::string_view path) { return staged_->EntryExists(path); }
base::Result<std::string> DirTreeBuilder::EntrySHA(std::string_view) { return std::string(); }
base::Result<int64_t> DirTreeBuilder::EntrySize(std::string_view path) { return staged_->EntrySize(path); }
storeapi::TreePtr DirTreeBuilder::TreeAt(std::string_view path) { return staged_->TreeAt(path); }

base::Error DirTreeBuilder::Remove(std::string_view path) { return staged_->Remove(path); }
base::Error DirTreeBuilder::WriteBlob(std::string_view path, std::string_view bytes) {
  return staged_->WriteBlob(path, bytes);
}
base::Error DirTreeBuilder::WriteEntry(std::string_view, std::string_view, storeapi::ObjectType) {
  return ErrNotImplemented;
}
base::Error DirTreeBuilder::WriteTree(std::string_view path, const storeapi::TreePtr& tree) {
  return staged_->WriteTree(path, tree);
}

base::Result<std::string> DirTreeBuilder::Write() {
  if (root_.empty()) {
    std::string tmpl = (stdfs::temp_directory_path() / "varnel-fs-tree-builderXXXXXX").string();
    if (!mkdtemp(tmpl.data())) return std::unexpected(base::ErrnoError("create temporary folder", errno));
    root_ = tmpl;
  }
  std::error_code ec;
  stdfs::path root = stdfs::absolute(root_, ec);
  if (ec) return std::unexpected(FsError("absolute path of", root_, ec));

  // Every staged path is checked before the first change on disk.
  std::vector<stdfs::path> removals;
  for (const std::string& path : staged_->Removed()) {
    ASSIGN_OR_RETURN(stdfs::path p, ScopedForWrite(root.string(), path));
    removals.push_back(std::move(p));
  }
  std::vector<std::pair<stdfs::path, const std::string*>> blobs;
  for (const auto& [path, bytes] : staged_->MockTree()->Data()) {
    ASSIGN_OR_RETURN(stdfs::path p, ScopedForWrite(root.string(), path));
    blobs.emplace_back(std::move(p), &bytes);
  }
  for (const stdfs::path& p : removals) RETURN_IF_ERROR(base::RemoveAll(p));
  for (const auto& [p, bytes] : blobs) RETURN_IF_ERROR(WriteFileAt(p, *bytes));
  staged_ = mock::MemTreeBuilder::New();
  return root_;
}

base::Result<storeapi::TreePtr> DirTreeBuilder::Tree() {
  ASSIGN_OR_RETURN(std::string folder, Write());
  return std::make_shared<fs::Tree>(folder);
}

}  // namespace store::fs
