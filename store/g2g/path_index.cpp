#include "store/g2g/internal/path_index.h"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>

#include "base/file.h"
#include "base/mapped_file.h"
#include "gitengine/plumbing/hash.h"

namespace store::g2g::internal {
namespace {

// Git's index file, versions 2 and 3: a header, the entries sorted by path
// and stage, extensions, and the SHA-1 of all that.
constexpr size_t kHeaderSize = 12;
constexpr size_t kIdSize = 20;
constexpr size_t kEntryHeader = 62;  // 64 with the extended flags
constexpr size_t kSizeField = 36;    // of an entry's header
constexpr size_t kFlagsField = 60;
constexpr uint16_t kNameMask = 0x0fff;
constexpr uint16_t kExtendedFlag = 0x4000;
constexpr uint16_t kKeptFlags = 0x8000 | 0x3000;  // assume-valid and the stage
constexpr uint16_t kExtendedFlags = GIT_INDEX_ENTRY_INTENT_TO_ADD | GIT_INDEX_ENTRY_SKIP_WORKTREE;

const base::Error ErrCorruptIndex = base::Error::New("the index file is corrupt");
const base::Error ErrWholeOnly = base::Error::New("the index file took a form that is read only whole");

uint32_t Get32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
uint16_t Get16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
void Put32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}
void Put16(std::string& out, uint16_t v) {
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 2);
}

std::string Sha1(std::string_view bytes) {
  gitengine::plumbing::Hasher hasher(gitengine::plumbing::ObjectType::Invalid, 0);
  hasher.Reset();
  hasher.Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  const gitengine::plumbing::Hash sum = hasher.Sum();
  return std::string(reinterpret_cast<const char*>(sum.Bytes().data()), kIdSize);
}

// One entry of the file: where it lies and its path.
struct FileEntry {
  size_t offset = 0;
  size_t size = 0;
  std::string_view path;
  int Stage(std::string_view bytes) const { return (Get16(bytes.data() + offset + kFlagsField) >> 12) & 3; }
};

// The file mapped whole and checked: its entries and its cache of trees.
struct IndexFile {
  base::MappedFile map;
  std::string_view bytes;   // empty for a missing file
  Stamp stamp;
  int64_t written = 0;      // the second of its last change
  uint32_t version = 2;
  std::vector<FileEntry> entries;
  std::string_view trees;   // the "TREE" extension's data, if any
  bool supported = true;
};

// Reads and checks the file; a missing one is an empty index. Its sum is
// not taken again when it is the file `checked` describes: git and libgit2
// replace the file whole, so a file written since is another file.
base::Result<IndexFile> ReadIndexFile(const std::string& path, const Stamp& checked = {}) {
  IndexFile f;
  base::Result<base::File> opened = base::File::Open(path);
  if (!opened) {
    if (base::ErrnoOf(opened.error()) == ENOENT) return f;
    return std::unexpected(opened.error());
  }
  struct stat st;
  if (fstat(opened->fd(), &st) != 0) return std::unexpected(base::ErrnoError("stat " + path, errno));
  f.written = st.st_mtim.tv_sec;
  f.stamp = {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec,
             st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  // Mapped, not read: the file's pages serve as they are.
  ASSIGN_OR_RETURN(f.map, base::MappedFile::Map(*opened));
  f.bytes = std::string_view(reinterpret_cast<const char*>(f.map.Bytes().data()), f.map.Bytes().size());

  const std::string_view b = f.bytes;
  if (b.size() < kHeaderSize + kIdSize || b.compare(0, 4, "DIRC") != 0) return std::unexpected(ErrCorruptIndex);
  const size_t end = b.size() - kIdSize;
  if (!(f.stamp == checked) && Sha1(b.substr(0, end)) != b.substr(end)) {
    return std::unexpected(ErrCorruptIndex);
  }
  f.version = Get32(b.data() + 4);
  if (f.version != 2 && f.version != 3) {
    f.supported = false;
    return f;
  }
  const uint32_t count = Get32(b.data() + 8);
  f.entries.reserve(std::min<size_t>(count, end / (kEntryHeader + 2)));
  size_t at = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (end - at < kEntryHeader + 2) return std::unexpected(ErrCorruptIndex);
    const uint16_t flags = Get16(b.data() + at + kFlagsField);
    const size_t header = (f.version == 3 && (flags & kExtendedFlag)) ? kEntryHeader + 2 : kEntryHeader;
    const size_t name_at = at + header;
    size_t name_size = flags & kNameMask;
    if (name_size == kNameMask) {  // 4095 bytes or more: up to the NUL
      const size_t nul = b.find('\0', name_at);
      if (nul == std::string_view::npos || nul >= end) return std::unexpected(ErrCorruptIndex);
      name_size = nul - name_at;
    }
    const size_t size = (header + name_size + 8) & ~size_t{7};
    if (end - at < size || b[name_at + name_size] != '\0') return std::unexpected(ErrCorruptIndex);
    f.entries.push_back({at, size, b.substr(name_at, name_size)});
    at += size;
  }
  while (at < end) {
    if (end - at < 8) return std::unexpected(ErrCorruptIndex);
    const std::string_view signature = b.substr(at, 4);
    const size_t size = Get32(b.data() + at + 4);
    if (end - at - 8 < size) return std::unexpected(ErrCorruptIndex);
    if (signature == "TREE") {
      f.trees = b.substr(at + 8, size);
    } else if (signature == "REUC" || !(signature[0] >= 'A' && signature[0] <= 'Z')) {
      // Resolved conflicts are kept per path by libgit2; what a lower-case
      // extension says changes what the entries mean.
      f.supported = false;
    }
    at += 8 + size;
  }
  return f;
}

// Git's order of entries: by path in bytes, then by stage.
int Compare(std::string_view a_path, int a_stage, std::string_view b_path, int b_stage) {
  if (int c = a_path.compare(b_path); c != 0) return c;
  return a_stage - b_stage;
}

bool IsRacy(int64_t mtime, int64_t written) { return written != 0 && mtime >= written; }

void AppendEntry(std::string& out, const git_index_entry& e, bool smudge) {
  const size_t name_size = std::strlen(e.path);
  const uint16_t extended = e.flags_extended & kExtendedFlags;
  for (uint32_t v : {static_cast<uint32_t>(e.ctime.seconds), e.ctime.nanoseconds,
                     static_cast<uint32_t>(e.mtime.seconds), e.mtime.nanoseconds, e.dev, e.ino, e.mode, e.uid, e.gid,
                     smudge ? 0u : e.file_size}) {
    Put32(out, v);
  }
  out.append(reinterpret_cast<const char*>(e.id.id), kIdSize);
  Put16(out, static_cast<uint16_t>((e.flags & kKeptFlags) | (extended ? kExtendedFlag : 0) |
                                   std::min<size_t>(name_size, kNameMask)));
  const size_t header = extended ? kEntryHeader + 2 : kEntryHeader;
  if (extended) Put16(out, extended);
  out.append(e.path, name_size);
  out.append(((header + name_size + 8) & ~size_t{7}) - header - name_size, '\0');
}

// The cache of trees with the directories of the changed paths (and their
// parents up to the root) marked as unknown, as git does; null for data it
// cannot follow, which is then dropped: it is only a cache.
std::optional<std::string> InvalidateTrees(std::string_view data, const std::vector<std::string>& changed) {
  auto reaches = [&](const std::string& dir) {
    if (dir.empty()) return !changed.empty();
    return std::any_of(changed.begin(), changed.end(), [&](const std::string& path) {
      return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
    });
  };
  std::string out;
  std::vector<std::pair<std::string, int64_t>> open;  // directories and the subtrees still to come
  size_t at = 0;
  while (at < data.size()) {
    const size_t nul = data.find('\0', at);
    const size_t space = nul == std::string_view::npos ? nul : data.find(' ', nul);
    const size_t newline = space == std::string_view::npos ? space : data.find('\n', space);
    if (newline == std::string_view::npos) return std::nullopt;
    const std::string_view name = data.substr(at, nul - at);
    const std::string_view count = data.substr(nul + 1, space - nul - 1);
    const std::string_view subtrees = data.substr(space + 1, newline - space - 1);
    int64_t entries = 0, children = 0;
    if (std::from_chars(count.begin(), count.end(), entries).ptr != count.end() ||
        std::from_chars(subtrees.begin(), subtrees.end(), children).ptr != subtrees.end() || children < 0) {
      return std::nullopt;
    }
    at = newline + 1;
    while (!open.empty() && open.back().second == 0) open.pop_back();
    std::string dir(name);
    if (!open.empty()) {
      --open.back().second;
      if (!open.back().first.empty()) dir = open.back().first + "/" + dir;
    }
    const bool valid = entries >= 0;
    if (valid && data.size() - at < kIdSize) return std::nullopt;
    out.append(name).push_back('\0');
    if (valid && !reaches(dir)) {
      out.append(count).push_back(' ');
      out.append(subtrees).push_back('\n');
      out.append(data.substr(at, kIdSize));
    } else {
      out.append("-1 ").append(subtrees).push_back('\n');
    }
    if (valid) at += kIdSize;
    open.emplace_back(std::move(dir), children);
  }
  return out;
}

// The new file through one buffer, summed as it is written; large pieces
// go to the file as they are.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) { hasher_.Reset(); }

  void Put(std::string_view bytes) {
    hasher_.Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
    Send(bytes);
  }
  // Ends the file with its sum; the first failure's errno, or 0.
  int Finish() {
    const gitengine::plumbing::Hash sum = hasher_.Sum();
    Send(std::string_view(reinterpret_cast<const char*>(sum.Bytes().data()), kIdSize));
    Flush();
    return err_;
  }

 private:
  static constexpr size_t kBuffer = 64 << 10;

  void Send(std::string_view bytes) {
    if (buf_.size() + bytes.size() > kBuffer) Flush();
    if (bytes.size() >= kBuffer) {
      WriteAll(bytes);
    } else {
      buf_.append(bytes);
    }
  }
  void Flush() {
    WriteAll(buf_);
    buf_.clear();
  }
  void WriteAll(std::string_view bytes) {
    while (!bytes.empty() && err_ == 0) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err_ = errno;
      if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  int fd_;
  int err_ = 0;
  std::string buf_;
  gitengine::plumbing::Hasher hasher_{gitengine::plumbing::ObjectType::Invalid, 0};
};

}  // namespace

base::Result<std::shared_ptr<PathIndex>> PathIndex::Load(git_repository* repo, std::vector<std::string> paths) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::shared_ptr<PathIndex>();
  git_repository* own = nullptr;
  if (int rc = git_repository_open_ext(&own, workdir, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0) {
    return std::unexpected(GitError(rc));
  }
  std::shared_ptr<PathIndex> index(
      new PathIndex(std::move(paths), std::string(git_repository_path(repo)) + "index", Own(own)));
  ASSIGN_OR_RETURN(const bool supported, index->ReadFile());
  if (!supported) return std::shared_ptr<PathIndex>();
  return index;
}

bool PathIndex::Covers(std::string_view path) const {
  return std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) {
    return path.starts_with(p) && (path.size() == p.size() || path[p.size()] == '/');
  });
}

base::Error PathIndex::Reread() {
  ASSIGN_OR_RETURN(const bool supported, ReadFile());
  if (!supported) return ErrWholeOnly;
  return {};
}

base::Result<bool> PathIndex::ReadFile() {
  ASSIGN_OR_RETURN(IndexFile file, ReadIndexFile(file_));
  if (!file.supported) return false;
  git_index* raw = nullptr;
  if (int rc = git_index_new(&raw); rc < 0) return std::unexpected(GitError(rc));
  IndexHandle fresh = Own(raw);
  std::vector<Read> read;
  std::string path;
  for (const FileEntry& f : file.entries) {
    if (!Covers(f.path)) continue;
    const char* p = file.bytes.data() + f.offset;
    git_index_entry e{};
    e.ctime = {static_cast<int32_t>(Get32(p)), Get32(p + 4)};
    e.mtime = {static_cast<int32_t>(Get32(p + 8)), Get32(p + 12)};
    e.dev = Get32(p + 16);
    e.ino = Get32(p + 20);
    e.mode = Get32(p + 24);
    e.uid = Get32(p + 28);
    e.gid = Get32(p + 32);
    // A change in the second the file was written may not show in the stat
    // data: libgit2 compares such an entry's content, but it knows the
    // time only of an index it read itself.
    e.file_size = IsRacy(e.mtime.seconds, file.written) ? 0 : Get32(p + kSizeField);
    std::memcpy(e.id.id, p + 40, kIdSize);
    e.flags = Get16(p + kFlagsField);
    if (e.flags & kExtendedFlag) e.flags_extended = Get16(p + kEntryHeader) & kExtendedFlags;
    path.assign(f.path);
    e.path = path.c_str();
    if (int rc = git_index_add(raw, &e); rc < 0) return std::unexpected(GitError(rc));
    read.push_back({path, f.Stage(file.bytes), e.mode, std::string(p + 40, kIdSize)});
  }
  // Owned only now: libgit2 looks up the object of every entry put into an
  // index that a repository owns, where its own read of the file does not.
  if (int rc = git_repository_set_index(repo_.get(), raw); rc < 0) return std::unexpected(GitError(rc));
  if (int rc = git_index_set_caps(raw, GIT_INDEX_CAPABILITY_FROM_OWNER); rc < 0) return std::unexpected(GitError(rc));
  index_ = std::move(fresh);
  read_ = std::move(read);
  read_stamp_ = file.stamp;
  return true;
}

std::vector<std::string> PathIndex::ChangedPaths() const {
  std::vector<std::string> changed;
  const size_t count = git_index_entrycount(index_.get());
  size_t i = 0, j = 0;
  while (i < read_.size() || j < count) {
    const git_index_entry* now = j < count ? git_index_get_byindex(index_.get(), j) : nullptr;
    const int order = now == nullptr  ? -1
                      : i == read_.size() ? 1
                                          : Compare(read_[i].path, read_[i].stage, now->path, GIT_INDEX_ENTRY_STAGE(now));
    if (order < 0) {
      changed.push_back(read_[i++].path);
    } else if (order > 0) {
      changed.emplace_back(now->path);
      ++j;
    } else {
      if (read_[i].mode != now->mode || read_[i].id.compare(0, kIdSize, reinterpret_cast<const char*>(now->id.id),
                                                              kIdSize) != 0) {
        changed.emplace_back(now->path);
      }
      ++i;
      ++j;
    }
  }
  return changed;
}

base::Error PathIndex::Write() {
  ASSIGN_OR_RETURN(IndexFile file, ReadIndexFile(file_, read_stamp_));
  if (!file.supported) return ErrWholeOnly;
  git_index* index = index_.get();
  const size_t count = git_index_entrycount(index);
  bool extended = file.version == 3;
  for (size_t j = 0; j < count && !extended; ++j) {
    extended = (git_index_get_byindex(index, j)->flags_extended & kExtendedFlags) != 0;
  }
  const auto kept = static_cast<uint32_t>(
      std::count_if(file.entries.begin(), file.entries.end(), [&](const FileEntry& f) { return !Covers(f.path); }));

  // Git's lock: the file is replaced whole or not at all.
  const std::string lock = file_ + ".lock";
  const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return base::ErrnoError("lock " + file_, errno);
  Output out(fd);
  std::string piece = "DIRC";
  Put32(piece, extended ? 3 : 2);
  Put32(piece, kept + static_cast<uint32_t>(count));
  out.Put(piece);
  size_t j = 0;
  auto put_own = [&] {
    const git_index_entry* e = git_index_get_byindex(index, j++);
    const bool fresh = (e->flags_extended & GIT_INDEX_ENTRY_UPTODATE) != 0;
    piece.clear();
    AppendEntry(piece, *e, !fresh && IsRacy(e->mtime.seconds, file.written));
    out.Put(piece);
  };
  // The kept entries go in runs straight from the mapping.
  size_t run = 0, run_end = 0;
  auto end_run = [&] {
    out.Put(file.bytes.substr(run, run_end - run));
    run = run_end;
  };
  for (const FileEntry& f : file.entries) {
    if (Covers(f.path)) continue;
    const int stage = f.Stage(file.bytes);
    if (j < count) {
      const git_index_entry* e = git_index_get_byindex(index, j);
      if (Compare(e->path, GIT_INDEX_ENTRY_STAGE(e), f.path, stage) <= 0) end_run();
      while (j < count && Compare(git_index_get_byindex(index, j)->path,
                                  GIT_INDEX_ENTRY_STAGE(git_index_get_byindex(index, j)), f.path, stage) <= 0) {
        put_own();
      }
    }
    if (f.offset != run_end) {
      end_run();
      run = run_end = f.offset;
    }
    if (IsRacy(Get32(file.bytes.data() + f.offset + 8), file.written)) {
      end_run();
      piece.assign(file.bytes.substr(f.offset, f.size));
      std::memset(piece.data() + kSizeField, 0, 4);
      out.Put(piece);
      run = run_end = f.offset + f.size;
      continue;
    }
    run_end = f.offset + f.size;
  }
  end_run();
  while (j < count) put_own();
  if (!file.trees.empty()) {
    if (std::optional<std::string> trees = InvalidateTrees(file.trees, ChangedPaths())) {
      piece = "TREE";
      Put32(piece, static_cast<uint32_t>(trees->size()));
      out.Put(piece);
      out.Put(*trees);
    }
  }
  int err = out.Finish();
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(lock.c_str(), file_.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(lock.c_str());
    return base::ErrnoError("write " + file_, err);
  }
  return {};
}

base::Error PathIndex::Overlay(git_index* whole) const {
  for (const std::string& path : paths_) {
    size_t pos = 0;
    if (git_index_find_prefix(&pos, whole, path.c_str()) < 0) {
      git_error_clear();
      continue;
    }
    // Entries of another name with this one as its start ("doc.varnel-2")
    // may lie among those below it.
    while (const git_index_entry* e = git_index_get_byindex(whole, pos)) {
      if (!std::string_view(e->path).starts_with(path)) break;
      if (!Covers(e->path)) {
        ++pos;
        continue;
      }
      const std::string gone = e->path;
      if (int rc = git_index_remove(whole, gone.c_str(), GIT_INDEX_ENTRY_STAGE(e)); rc < 0) return GitError(rc);
    }
  }
  for (size_t j = 0, count = git_index_entrycount(index_.get()); j < count; ++j) {
    if (int rc = git_index_add(whole, git_index_get_byindex(index_.get(), j)); rc < 0) return GitError(rc);
  }
  return {};
}

}  // namespace store::g2g::internal
