/*
 * Implements the rooted view on top of POSIX calls. Methods that take a path first pass it through
 * Abs, which makes it absolute, resolves dots in the text alone and refuses a result outside the
 * root; only then is the system called. Operations that create something make the missing parent
 * folders after that check, so a refused path leaves no folders behind. System failures carry
 * their errno, which IsNotExist, IsExist and IsNotSupported read back and on which TempFile and
 * RenameOrCopy base their next step.
 */
#include "gitengine/utils/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/core.h>

#include "base/fs.h"
#include "base/io.h"
#include "base/text.h"

namespace gitengine::utils::fs {

namespace {

// Adds both parts before converting to the clock's own unit, so 5 s and 250000000 ns become 5.25 s
// after the epoch.
std::chrono::system_clock::time_point ModTimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

FileInfo InfoOf(std::string name, const struct stat& st) {
  return FileInfo{std::move(name), static_cast<int64_t>(st.st_size), st.st_mode, ModTimeOf(st), st};
}

// Whether `p` is `root` or lies below it; both lexically normal.
bool Inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  // Compares whole elements, not characters: "/r/rootx" shares its first characters with "/r/root"
  // but differs in the second name. The root itself counts as inside.
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    // A trailing "/" of the root is an empty last element.
    if (r->empty() && std::next(r) == root.end()) return true;
    // A path that ends before the root does is one of its ancestors.
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// One generator per thread needs no lock. The number is padded to 16 hex digits, so all suffixes
// have the same length.
std::string RandomSuffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}", gen());
}

}  // namespace

bool IsNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }
bool IsExist(const base::Error& err) { return base::ErrnoOf(err) == EEXIST; }
bool IsNotSupported(const base::Error& err) { return base::ErrnoOf(err) == ENOTSUP; }

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string out;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    // Adds a slash only where the text so far lacks one: {"", "objects/", "pack"} gives
    // "objects/pack".
    if (!out.empty() && out.back() != '/') out += '/';
    out += e;
  }
  return out;
}

// The root is made absolute once, so a later change of the working directory does not move the
// view.
Filesystem::Filesystem(const std::filesystem::path& root)
    : root_(std::filesystem::absolute(root).lexically_normal()) {
  // "/a/b/" and "/a/b" name one root; keep the form without the slash.
  std::string s = root_.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  root_ = s;
}

base::Result<std::filesystem::path> Filesystem::Abs(std::string_view path) const {
  std::filesystem::path p(path);
  // Works on the text only, so the path need not exist: "a/../b" becomes "b" under the root, while
  // "a/../../x" climbs above it and is refused below.
  std::filesystem::path full = (p.is_absolute() ? p : root_ / p).lexically_normal();
  if (!Inside(root_, full)) {
    return std::unexpected(base::Error::WithCause(fmt::format("{}: {}", ErrOutsideRoot.Message(), base::Quote(path)),
                                                  ErrOutsideRoot));
  }
  return full;
}

Filesystem Filesystem::WithoutRename() const {
  Filesystem view = *this;
  view.can_rename_ = false;
  return view;
}

base::Result<Filesystem> Filesystem::Chroot(std::string_view path) const {
  ASSIGN_OR_RETURN(auto abs, Abs(path));
  Filesystem view(abs);
  // The constructor starts with renaming allowed, so the setting has to be carried over, or a
  // folder of a view without rename would get it back.
  view.can_rename_ = can_rename_;
  return view;
}

base::Result<FileInfo> Filesystem::StatWith(std::string_view path, bool follow) const {
  ASSIGN_OR_RETURN(auto abs, Abs(path));
  struct stat st {};
  int rc = follow ? ::stat(abs.c_str(), &st) : ::lstat(abs.c_str(), &st);
  if (rc != 0) return std::unexpected(base::ErrnoError((follow ? "stat " : "lstat ") + abs.string(), errno));
  return InfoOf(abs.filename().string(), st);
}

base::Result<FileInfo> Filesystem::Stat(std::string_view path) const { return StatWith(path, true); }
base::Result<FileInfo> Filesystem::Lstat(std::string_view path) const { return StatWith(path, false); }

// Failures inside the loop are stored and end it, so that the folder handle is closed on every way
// out; the entries gathered until then are dropped.
base::Result<std::vector<FileInfo>> Filesystem::ReadDir(std::string_view path) const {
  ASSIGN_OR_RETURN(auto abs, Abs(path));
  DIR* d = ::opendir(abs.c_str());
  if (!d) return std::unexpected(base::ErrnoError("open " + abs.string(), errno));
  std::vector<FileInfo> out;
  base::Error err;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end; only
    // a cleared errno tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) err = base::ErrnoError("readdir " + abs.string(), errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks the name up relative to the open folder and describes a symbolic link itself, not its
    // target.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since it was listed: it is no longer part of the folder.
      if (errno == ENOENT) continue;
      err = base::ErrnoError("lstat " + (abs / e->d_name).string(), errno);
      break;
    }
    out.push_back(InfoOf(std::string(name), st));
  }
  ::closedir(d);
  if (err) return std::unexpected(err);
  // readdir gives no useful order. Comparing bytes puts "B" before "a".
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

base::Error Filesystem::MakeParents(const std::filesystem::path& abs) const {
  std::filesystem::path parent = abs.parent_path();
  if (parent.empty()) return {};
  return base::MkdirAll(parent, 0755);
}

base::Result<base::File> Filesystem::Open(std::string_view path) const { return OpenFile(path, O_RDONLY, 0); }

base::Result<base::File> Filesystem::OpenFile(std::string_view path, int flags, mode_t mode) const {
  ASSIGN_OR_RETURN(auto abs, Abs(path));
  // Only a creating open makes folders; reading a missing path leaves the disk as it was.
  if (flags & O_CREAT) RETURN_IF_ERROR(MakeParents(abs));
  return base::File::OpenWith(abs, flags, mode);
}

base::Result<base::File> Filesystem::Create(std::string_view path) const {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

// O_EXCL makes the open fail when the name is taken, and only that failure leads to another try
// with a new suffix. The returned name is relative to the view, so it can be passed straight to
// Rename.
base::Result<TempFile> Filesystem::TempFile(std::string_view dir, std::string_view prefix, mode_t mode) const {
  for (;;) {
    std::string name = Join({dir, std::string(prefix) + RandomSuffix()});
    auto f = OpenFile(name, O_RDWR | O_CREAT | O_EXCL, mode);
    // Inside this method plain TempFile means the method, so the struct needs its namespace.
    if (f) return fs::TempFile{std::move(*f), std::move(name)};
    if (!IsExist(f.error())) return std::unexpected(f.error());
  }
}

base::Error Filesystem::Rename(std::string_view from, std::string_view to) const {
  ASSIGN_OR_RETURN(auto abs_from, Abs(from));
  ASSIGN_OR_RETURN(auto abs_to, Abs(to));
  // Comes after both path checks, so a path outside the root is reported as such even here, and
  // before MakeParents, so that a refused rename creates no folders.
  if (!can_rename_) return base::ErrnoError("rename " + abs_from.string() + " " + abs_to.string(), ENOTSUP);
  RETURN_IF_ERROR(MakeParents(abs_to));
  if (::rename(abs_from.c_str(), abs_to.c_str()) != 0) {
    return base::ErrnoError("rename " + abs_from.string() + " " + abs_to.string(), errno);
  }
  return {};
}

base::Error Filesystem::RenameOrCopy(std::string_view from, std::string_view to) const {
  base::Error err = Rename(from, to);
  // Only ENOTSUP leads to the copy; any other outcome of Rename is the final answer.
  if (!IsNotSupported(err)) return err;
  // The source is opened before `to` is created, because Create empties an existing file; a
  // missing source thus leaves `to` untouched.
  ASSIGN_OR_RETURN(base::File src, Open(from));
  auto dst = Create(to);
  if (!dst) return base::First(dst.error(), src.Close());
  base::Result<int64_t> copied = base::Copy(*dst, src);
  err = copied ? base::Error() : copied.error();
  // Closing can report a write that failed late, so `from` is removed only after the copy and both
  // closes have succeeded.
  err = base::First(std::move(err), dst->Close());
  err = base::First(std::move(err), src.Close());
  if (err) return err;
  return Remove(from);
}

base::Error Filesystem::Remove(std::string_view path) const {
  ASSIGN_OR_RETURN(auto abs, Abs(path));
  if (::remove(abs.c_str()) != 0) return base::ErrnoError("remove " + abs.string(), errno);
  return {};
}

base::Error Filesystem::RemoveAll(std::string_view path) const {
  ASSIGN_OR_RETURN(auto abs, Abs(path));
  return base::RemoveAll(abs);
}

base::Error Filesystem::MkdirAll(std::string_view path, mode_t mode) const {
  ASSIGN_OR_RETURN(auto abs, Abs(path));
  return base::MkdirAll(abs, mode);
}

base::Error Filesystem::Symlink(std::string_view target, std::string_view link) const {
  ASSIGN_OR_RETURN(auto abs, Abs(link));
  RETURN_IF_ERROR(MakeParents(abs));
  // Only the link's own path is resolved in the view. The target is stored as given, and the
  // system reads a relative one from the folder of the link.
  if (::symlink(std::string(target).c_str(), abs.c_str()) != 0) {
    return base::ErrnoError("symlink " + abs.string(), errno);
  }
  return {};
}

base::Result<std::string> Filesystem::Readlink(std::string_view path) const {
  ASSIGN_OR_RETURN(auto abs, Abs(path));
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(abs.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(base::ErrnoError("readlink " + abs.string(), errno));
    // readlink cuts a long target without an error, so a full buffer may hold only part of it. A
    // target of exactly 256 bytes therefore takes a second pass with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::vector<std::string>> Filesystem::Glob(std::string_view pattern) const {
  ASSIGN_OR_RETURN(auto abs, Abs(pattern));
  glob_t g{};
  int rc = ::glob(abs.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    // Matches come back as absolute paths: with the root "/r", "/r/sub/a" becomes "sub/a". The
    // root "/" already ends in a slash; adding another would give "//", which no match starts
    // with.
    const std::string prefix = root_.string() == "/" ? "/" : root_.string() + "/";
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view p = g.gl_pathv[i];
      if (p.starts_with(prefix)) out.emplace_back(p.substr(prefix.size()));
    }
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) return std::unexpected(base::Errorf("glob {}: failed", base::Quote(pattern)));
  return out;
}

}  // namespace gitengine::utils::fs
