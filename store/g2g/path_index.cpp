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
#include <future>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "gitengine/plumbing/hash.h"

namespace store::g2g::internal {

// What a rewrite keeps of the index file as it was read: its bytes up to
// the first entry at the paths or with a racy time (which the rewrite may
// change), and the states of the file's sum every kSpacing bytes from its
// start, taken as it was read and checked. Those bytes go to the new file
// as they lie, neither read, parsed nor summed again: a large project's
// index is megabytes, of which a one-document commit changes a few entries.
struct KeptStart {
  static constexpr size_t kSpacing = 64 << 10;
  size_t bytes = 0;
  uint32_t entries = 0;  // within them
  // The entry after them; a stage of -1 for none.
  std::string next_path;
  int next_stage = -1;
  std::vector<gitengine::plumbing::Hasher> sums;  // the k-th after k * kSpacing bytes
};

// The states of the sum of a file read, at the marks of KeptStart, or the
// failure of its check; on a thread, whose end the future's end awaits.
struct PendingSum {
  std::future<base::Result<std::vector<gitengine::plumbing::Hasher>>> sums;
};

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

// Beside the index: the file a rewrite replaced, which the next one writes
// over. A new file of megabytes takes its pages and blocks anew, and the
// one it replaces gives them back at its last close, together some 3 ms for
// the 2.9 MB index of a project of 300 documents on this machine; writing
// over the cached pages of one already there takes a tenth of that.
constexpr const char* kSpareSuffix = ".spare";
// The size from which the file a write replaces is let go on a thread,
// where it is not kept as the spare.
constexpr int64_t kFreedAside = 1 << 20;
// The size from which a read leaves the file's sum to a thread.
constexpr int64_t kSummedAside = 1 << 20;
constexpr size_t kWindow = 256 << 10;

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

// An entry's size, NUL-padded to 8 bytes, from the sizes of its header and name.
size_t EntrySize(size_t header, size_t name_size) { return (header + name_size + 8) & ~size_t{7}; }

// One entry of the file: its bytes and its path, valid until the next is read.
struct FileEntry {
  std::string_view bytes;
  std::string_view path;
  int Stage() const { return (Get16(bytes.data() + kFlagsField) >> 12) & 3; }
  int64_t ModifiedSecond() const { return Get32(bytes.data() + 8); }
  bool Extended() const { return path.data() - bytes.data() > static_cast<ptrdiff_t>(kEntryHeader); }
};

// Sums the n bytes lying at `at` of the file, keeping the state at each mark.
void SumPiece(gitengine::plumbing::Hasher& hasher, std::vector<gitengine::plumbing::Hasher>& sums, const char* p,
              size_t at, size_t n) {
  while (n > 0) {
    if (at % KeptStart::kSpacing == 0) sums.push_back(hasher);
    const size_t piece = std::min(n, KeptStart::kSpacing - at % KeptStart::kSpacing);
    hasher.Write(std::as_bytes(std::span(p, piece)));
    p += piece;
    at += piece;
    n -= piece;
  }
}

base::Result<size_t> ReadAt(int fd, char* p, size_t n, size_t at) {
  for (;;) {
    const ssize_t got = pread(fd, p, n, static_cast<off_t>(at));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(base::ErrnoError("read the index", errno));
  }
}

// The states of the sum of the file's first `summed_end` bytes at the
// marks, once its trailer is found to hold that sum; read through a
// descriptor of its own, so that its reader's reads go on meanwhile.
base::Result<std::vector<gitengine::plumbing::Hasher>> CheckedSums(base::File file, size_t summed_end) {
  gitengine::plumbing::Hasher hasher(gitengine::plumbing::ObjectType::Invalid, 0);
  hasher.Reset();
  std::vector<gitengine::plumbing::Hasher> sums;
  std::string buf(std::min(kWindow, summed_end + kIdSize), '\0');
  for (size_t at = 0; at < summed_end;) {
    ASSIGN_OR_RETURN(const size_t got, ReadAt(file.fd(), buf.data(), std::min(buf.size(), summed_end - at), at));
    if (got == 0) return std::unexpected(ErrCorruptIndex);
    SumPiece(hasher, sums, buf.data(), at, got);
    at += got;
  }
  ASSIGN_OR_RETURN(const size_t got, ReadAt(file.fd(), buf.data(), kIdSize, summed_end));
  const gitengine::plumbing::Hash own = hasher.Sum();
  if (got != kIdSize || std::memcmp(buf.data(), own.Bytes().data(), kIdSize) != 0) {
    return std::unexpected(ErrCorruptIndex);
  }
  return sums;
}

using SumsAside = decltype(PendingSum::sums);

// The file read front to back through a window, entry by entry, and summed
// as it goes: the index of a project of hundreds of documents is megabytes
// that are never held whole. A missing file is an empty index.
class IndexReader {
 public:
  // Its sum is not taken when the file is the one `checked` describes:
  // git and libgit2 replace the file whole, so a file written since is
  // another file. With `aside`, a file of kSummedAside bytes or more is
  // summed and checked on a thread (TakeSumsAside), where a thread starts.
  static base::Result<IndexReader> Open(const std::string& path, const Stamp& checked = {}, bool aside = false) {
    IndexReader r;
    base::Result<base::File> opened = base::File::Open(path);
    if (!opened) {
      if (base::ErrnoOf(opened.error()) == ENOENT) return r;
      return std::unexpected(opened.error());
    }
    struct stat st;
    if (fstat(opened->fd(), &st) != 0) return std::unexpected(base::ErrnoError("stat " + path, errno));
    r.file_ = std::move(*opened);
    r.written_ = st.st_mtim.tv_sec;
    r.stamp_ = {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    r.check_ = !(r.stamp_ == checked);
    if (st.st_size < static_cast<off_t>(kHeaderSize + kIdSize)) return std::unexpected(ErrCorruptIndex);
    r.summed_end_ = static_cast<size_t>(st.st_size) - kIdSize;
    if (r.check_ && aside && st.st_size >= kSummedAside) {
      if (const int fd = fcntl(r.file_.fd(), F_DUPFD_CLOEXEC, 0); fd >= 0) {
        try {
          r.aside_ = std::async(std::launch::async, CheckedSums, base::File(fd), r.summed_end_);
          r.check_ = false;
        } catch (const std::system_error&) {
          close(fd);
        }
      }
    }
    ASSIGN_OR_RETURN(std::string_view header, r.Take(kHeaderSize));
    if (header.substr(0, 4) != "DIRC") return std::unexpected(ErrCorruptIndex);
    r.version_ = Get32(header.data() + 4);
    r.entries_ = r.left_ = Get32(header.data() + 8);
    r.supported_ = r.version_ == 2 || r.version_ == 3;
    return r;
  }

  uint32_t Version() const { return version_; }
  uint32_t Entries() const { return entries_; }
  // The second of the file's last change; 0 for none.
  int64_t Written() const { return written_; }
  const Stamp& FileStamp() const { return stamp_; }
  // Of a version read here, so far: extensions are known at the end.
  bool Supported() const { return supported_; }

  // The next entry, or nullopt after the last.
  base::Result<std::optional<FileEntry>> Next() {
    if (left_ == 0 || !supported_) return std::optional<FileEntry>();
    --left_;
    ASSIGN_OR_RETURN(std::string_view head, Peek(kEntryHeader + 2));
    auto [header, name_size] = HeaderAndName(head.data());
    if (name_size == kNameMask) {  // 4095 bytes or more: up to the NUL
      for (size_t want = header + name_size + 1;; want += 4096) {
        ASSIGN_OR_RETURN(std::string_view seen, Peek(want));
        if (const size_t nul = seen.find('\0', header + kNameMask); nul != std::string_view::npos) {
          name_size = nul - header;
          break;
        }
      }
    }
    ASSIGN_OR_RETURN(std::string_view bytes, Take(EntrySize(header, name_size)));
    if (bytes[header + name_size] != '\0') return std::unexpected(ErrCorruptIndex);
    return std::optional<FileEntry>(FileEntry{bytes, bytes.substr(header, name_size)});
  }

  // Whole entries from here on that `plain` passes, as they lie in the
  // window, up to the first it does not pass or the window's end: most of a
  // large project's entries are gone over so, a few instructions each,
  // rather than one by one through Next. None where the next entry is not
  // plain, or is one only Next reads (a name of 4095 bytes or more, a
  // corrupt one), or there is none.
  struct Run {
    std::string_view bytes;
    uint32_t entries = 0;
  };
  template <class Plain>
  base::Result<Run> TakePlain(const Plain& plain) {
    Run run;
    size_t from = start_;  // of the run in buf_, which a read moves while the run is empty
    while (left_ > 0 && supported_) {
      if (end_ - start_ < kEntryHeader + 2) {
        if (run.entries > 0) break;
        ASSIGN_OR_RETURN(std::string_view head, Peek(kEntryHeader + 2));
        (void)head;
      }
      const char* p = buf_.data() + start_;
      const auto [header, name_size] = HeaderAndName(p);
      if (name_size == kNameMask) break;
      const size_t size = EntrySize(header, name_size);
      if (end_ - start_ < size) {
        if (run.entries > 0) break;
        ASSIGN_OR_RETURN(std::string_view whole, Peek(size));
        (void)whole;
        p = buf_.data() + start_;
      }
      if (p[header + name_size] != '\0') break;
      if (!plain(FileEntry{std::string_view(p, size), std::string_view(p + header, name_size)})) break;
      if (run.entries == 0) from = start_;
      start_ += size;
      at_ += size;
      --left_;
      ++run.entries;
    }
    if (run.entries > 0) run.bytes = std::string_view(buf_).substr(from, start_ - from);
    return run;
  }

  // After the entries: the extensions, then the sum. The cache of trees is
  // kept; resolved conflicts (which libgit2 keeps per path) or an extension
  // that changes what the entries mean leave the file unsupported.
  base::Result<std::string> Finish() {
    std::string trees;
    while (supported_ && at_ < summed_end_) {
      ASSIGN_OR_RETURN(std::string_view head, Take(8));
      const std::string signature(head.substr(0, 4));
      ASSIGN_OR_RETURN(std::string_view data, Take(Get32(head.data() + 4)));
      if (signature == "TREE") {
        trees.assign(data);
      } else if (signature == "REUC" || !(signature[0] >= 'A' && signature[0] <= 'Z')) {
        supported_ = false;
      }
    }
    if (!file_.IsOpen() || !check_ || !supported_) return trees;
    ASSIGN_OR_RETURN(std::string_view sum, Take(kIdSize));
    const gitengine::plumbing::Hash own = hasher_.Sum();
    if (sum != std::string_view(reinterpret_cast<const char*>(own.Bytes().data()), kIdSize)) {
      return std::unexpected(ErrCorruptIndex);
    }
    return trees;
  }

  // Where the next entry or extension starts.
  size_t At() const { return at_; }
  int Fd() const { return file_.fd(); }
  // Goes on at `at`, anywhere in the file, with `entries` fewer entries
  // left: the bytes before are known from a read before, and neither read
  // nor summed again.
  base::Error Skip(size_t at, uint32_t entries) {
    const size_t buffered = at_ - start_;  // where buf_ starts in the file
    if (at >= buffered && at - buffered <= end_) {
      start_ = at - buffered;
    } else {
      if (base::Result<int64_t> moved = file_.Seek(static_cast<int64_t>(at), SEEK_SET); !moved) return moved.error();
      start_ = end_ = 0;
    }
    at_ = at;
    left_ -= entries;
    return {};
  }
  // The next n bytes as they lie, valid until the next read.
  base::Result<std::string_view> Take(size_t n) {
    ASSIGN_OR_RETURN(std::string_view bytes, Peek(n));
    start_ += n;
    at_ += n;
    return bytes;
  }
  base::File TakeFile() { return std::move(file_); }
  // The states of the sum taken on the way, once the file is checked.
  std::vector<gitengine::plumbing::Hasher> TakeSums() { return std::move(sums_); }
  // The sum left to a thread, if it was: invalid otherwise.
  SumsAside TakeSumsAside() { return std::move(aside_); }

 private:
  IndexReader() { hasher_.Reset(); }

  // The sizes of the header and of the name (kNameMask for 4095 bytes or
  // more) of the entry at p, as its flags give them.
  std::pair<size_t, size_t> HeaderAndName(const char* p) const {
    const uint16_t flags = Get16(p + kFlagsField);
    return {(version_ == 3 && (flags & kExtendedFlag)) ? kEntryHeader + 2 : kEntryHeader, flags & kNameMask};
  }

  // The next n bytes, read in if need be, without taking them.
  base::Result<std::string_view> Peek(size_t n) {
    if (n > end_ - start_) {
      if (at_ + n > summed_end_ + kIdSize) return std::unexpected(ErrCorruptIndex);
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      // No larger than the file: a small project's index is small.
      const size_t window = std::max(n, std::min(kWindow, summed_end_ + kIdSize));
      if (buf_.size() < window) buf_.resize(window);
      while (end_ < n) {
        ASSIGN_OR_RETURN(size_t got,
                         file_.Read(std::as_writable_bytes(std::span(buf_.data() + end_, buf_.size() - end_))));
        if (got == 0) return std::unexpected(ErrCorruptIndex);
        // Summed as read, up to the trailer: every byte is taken in turn.
        const size_t read_at = at_ + (end_ - start_);
        if (check_ && read_at < summed_end_) {
          SumPiece(hasher_, sums_, buf_.data() + end_, read_at, std::min(got, summed_end_ - read_at));
        }
        end_ += got;
      }
    }
    return std::string_view(buf_).substr(start_, n);
  }

  base::File file_;
  Stamp stamp_;
  int64_t written_ = 0;
  bool check_ = true;
  uint32_t version_ = 2;
  uint32_t entries_ = 0;
  uint32_t left_ = 0;  // entries still to read
  bool supported_ = true;
  size_t summed_end_ = 0;  // where the trailer starts
  size_t at_ = 0;          // in the file
  std::string buf_;
  size_t start_ = 0, end_ = 0;  // of the unread bytes in buf_
  gitengine::plumbing::Hasher hasher_{gitengine::plumbing::ObjectType::Invalid, 0};
  std::vector<gitengine::plumbing::Hasher> sums_;
  SumsAside aside_;
};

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
  out.append(EntrySize(header, name_size) - header - name_size, '\0');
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

// The new file through one buffer, summed a buffer at a time as it is
// written (entries come a hundred bytes at a time); large pieces go to the
// file as they are. Its sum starts from that of the bytes before, if any.
class Output {
 public:
  Output(int fd, std::optional<gitengine::plumbing::Hasher> before) : fd_(fd) {
    if (before) {
      hasher_ = std::move(*before);
    } else {
      hasher_.Reset();
    }
  }

  void Put(std::string_view bytes) {
    if (buf_.size() + bytes.size() > kBuffer) Flush();
    if (bytes.size() >= kBuffer) {
      SumAndWrite(bytes);
    } else {
      buf_.append(bytes);
    }
  }
  // Ends the file with its sum; the first failure's errno, or 0.
  int Finish() {
    Flush();
    const gitengine::plumbing::Hash sum = hasher_.Sum();
    WriteAll(std::string_view(reinterpret_cast<const char*>(sum.Bytes().data()), kIdSize));
    return err_;
  }

 private:
  static constexpr size_t kBuffer = 64 << 10;

  void Flush() {
    SumAndWrite(buf_);
    buf_.clear();
  }
  void SumAndWrite(std::string_view bytes) {
    hasher_.Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
    WriteAll(bytes);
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

// Takes git's lock on the index file: the spare linked under the lock's
// name, to be written over, where it is a file of its own (neither the
// index itself, which a command killed while it was kept makes it, nor
// linked elsewhere); otherwise a new file, whose exclusive create fails
// where the lock is held, as the link does. The descriptor, and whether it
// is the spare's.
base::Result<std::pair<int, bool>> TakeLock(const std::string& file, const std::string& lock,
                                            const std::string& spare) {
  if (link(spare.c_str(), lock.c_str()) == 0) {
    const int fd = open(lock.c_str(), O_WRONLY | O_CLOEXEC);
    // Linked as the spare and the lock only.
    struct stat own {};
    if (fd >= 0 && fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_nlink == 2) return std::pair{fd, true};
    if (fd >= 0) close(fd);
    unlink(lock.c_str());
    unlink(spare.c_str());
  }
  const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(base::ErrnoError("lock " + file, errno));
  return std::pair{fd, false};
}

// Copies the first n bytes of `from` to `to`, in the kernel; false, with
// nothing copied, where the file system does not copy so.
base::Result<bool> CopyStart(int from, int to, size_t n) {
  loff_t at = 0;
  while (static_cast<size_t>(at) < n) {
    const ssize_t got = copy_file_range(from, &at, to, nullptr, n - static_cast<size_t>(at), 0);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && at == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      return false;
    }
    return std::unexpected(got == 0 ? ErrCorruptIndex : base::ErrnoError("copy the index", errno));
  }
  return true;
}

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
  // Asked of every entry of the file: most differ from each path at their
  // first byte, which spares them a comparison call per path.
  return std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) {
    return (p.empty() || (!path.empty() && path[0] == p[0])) && path.starts_with(p) &&
           (path.size() == p.size() || path[p.size()] == '/');
  });
}

base::Error PathIndex::Reread() {
  ASSIGN_OR_RETURN(const bool supported, ReadFile());
  if (!supported) return ErrWholeOnly;
  return {};
}

PathIndex::PathIndex(std::vector<std::string> paths, std::string file, RepoHandle repo)
    : paths_(std::move(paths)), file_(std::move(file)), repo_(std::move(repo)) {}
PathIndex::~PathIndex() = default;

base::Error PathIndex::Checked() {
  if (summing_ == nullptr) return check_failed_;
  const std::unique_ptr<PendingSum> summing = std::move(summing_);
  base::Result<std::vector<gitengine::plumbing::Hasher>> sums = summing->sums.get();
  if (!sums) return check_failed_ = sums.error();
  auto kept = std::make_shared<KeptStart>(*kept_);
  kept->sums = std::move(*sums);
  kept_ = std::move(kept);
  return {};
}

base::Result<bool> PathIndex::ReadFile() {
  // The check of the read before ends first: its entries stay if this read
  // fails.
  (void)Checked();
  ASSIGN_OR_RETURN(IndexReader file, IndexReader::Open(file_, {}, true));
  if (!file.Supported()) return false;
  git_index* raw = nullptr;
  if (int rc = git_index_new(&raw); rc < 0) return std::unexpected(GitError(rc));
  IndexHandle fresh = Own(raw);
  std::vector<Read> read;
  std::string path;
  auto kept = std::make_shared<KeptStart>();
  bool changing = false;  // an entry that a rewrite may change was read
  // Entries neither at the paths nor, before the first that may change, of a
  // racy time only pass.
  auto passing = [&](const FileEntry& f) {
    return !Covers(f.path) && (changing || !IsRacy(f.ModifiedSecond(), file.Written()));
  };
  for (uint32_t seen = 0;; ++seen) {
    ASSIGN_OR_RETURN(const IndexReader::Run passed, file.TakePlain(passing));
    seen += passed.entries;
    const size_t at = file.At();
    ASSIGN_OR_RETURN(std::optional<FileEntry> f, file.Next());
    if (!f) {
      if (!changing) {
        kept->bytes = at;
        kept->entries = seen;
      }
      break;
    }
    const bool covered = Covers(f->path);
    if (!changing && (covered || IsRacy(f->ModifiedSecond(), file.Written()))) {
      changing = true;
      kept->bytes = at;
      kept->entries = seen;
      kept->next_path = f->path;
      kept->next_stage = f->Stage();
    }
    if (!covered) continue;
    const char* p = f->bytes.data();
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
    e.file_size = IsRacy(e.mtime.seconds, file.Written()) ? 0 : Get32(p + kSizeField);
    std::memcpy(e.id.id, p + 40, kIdSize);
    e.flags = Get16(p + kFlagsField);
    if (f->Extended()) e.flags_extended = Get16(p + kEntryHeader) & kExtendedFlags;
    path.assign(f->path);
    e.path = path.c_str();
    if (int rc = git_index_add(raw, &e); rc < 0) return std::unexpected(GitError(rc));
    read.push_back({path, f->Stage(), e.mode, std::string(p + 40, kIdSize)});
  }
  if (base::Result<std::string> ended = file.Finish(); !ended) return std::unexpected(ended.error());
  if (!file.Supported()) return false;
  // Owned only now: libgit2 looks up the object of every entry put into an
  // index that a repository owns, where its own read of the file does not.
  if (int rc = git_repository_set_index(repo_.get(), raw); rc < 0) return std::unexpected(GitError(rc));
  if (int rc = git_index_set_caps(raw, GIT_INDEX_CAPABILITY_FROM_OWNER); rc < 0) return std::unexpected(GitError(rc));
  index_ = std::move(fresh);
  read_ = std::move(read);
  read_stamp_ = file.FileStamp();
  kept->sums = file.TakeSums();
  kept_ = std::move(kept);
  check_failed_ = {};
  if (SumsAside aside = file.TakeSumsAside(); aside.valid()) {
    summing_ = std::make_unique<PendingSum>(PendingSum{std::move(aside)});
  }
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
  RETURN_IF_ERROR(Checked());
  ASSIGN_OR_RETURN(IndexReader file, IndexReader::Open(file_, read_stamp_));
  if (!file.Supported()) return ErrWholeOnly;
  // The header, summed first, counts the entries kept: those read here
  // unless the file is another one now.
  size_t covered = read_.size();
  const bool read_here = file.FileStamp() == read_stamp_;
  if (!read_here) {
    ASSIGN_OR_RETURN(IndexReader counting, IndexReader::Open(file_));
    covered = 0;
    for (;;) {
      ASSIGN_OR_RETURN(std::optional<FileEntry> f, counting.Next());
      if (!f) break;
      covered += Covers(f->path) ? 1 : 0;
    }
  }
  git_index* index = index_.get();
  const size_t count = git_index_entrycount(index);
  bool extended = file.Version() == 3;
  for (size_t j = 0; j < count && !extended; ++j) {
    extended = (git_index_get_byindex(index, j)->flags_extended & kExtendedFlags) != 0;
  }

  // Git's lock: the file is replaced whole or not at all.
  const std::string lock = file_ + ".lock";
  const std::string spare = file_ + kSpareSuffix;
  ASSIGN_OR_RETURN(const auto taken, TakeLock(file_, lock, spare));
  const auto [fd, over_spare] = taken;
  auto written = [&]() -> base::Error {
    const uint32_t version = extended ? 3 : 2;
    const auto entries = static_cast<uint32_t>(file.Entries() - covered + count);
    // The file's start as it was read, if no entry goes there: up to its
    // last mark in the kernel, the rest through the new file's buffer, its
    // sum going on from the mark's.
    std::optional<gitengine::plumbing::Hasher> before;
    std::string_view rest;
    const KeptStart* start = read_here ? kept_.get() : nullptr;
    if (start != nullptr && start->bytes > 0 && !start->sums.empty() && version == file.Version() &&
        entries == file.Entries()) {
      const git_index_entry* first = count > 0 ? git_index_get_byindex(index, 0) : nullptr;
      if (first == nullptr || (start->next_stage >= 0 && Compare(first->path, GIT_INDEX_ENTRY_STAGE(first),
                                                                 start->next_path, start->next_stage) >= 0)) {
        const size_t mark = std::min(start->bytes / KeptStart::kSpacing, start->sums.size() - 1);
        const size_t copied = mark * KeptStart::kSpacing;
        ASSIGN_OR_RETURN(const bool in_kernel, CopyStart(file.Fd(), fd, copied));
        if (in_kernel) {
          RETURN_IF_ERROR(file.Skip(copied, start->entries));
          ASSIGN_OR_RETURN(rest, file.Take(start->bytes - copied));
          before = start->sums[mark];
        }
      }
    }
    const bool from_start = before.has_value();
    Output out(fd, std::move(before));
    std::string piece;
    if (from_start) {
      out.Put(rest);
    } else {
      piece = "DIRC";
      Put32(piece, version);
      Put32(piece, entries);
      out.Put(piece);
    }
    size_t j = 0;
    auto put_own_before = [&](const FileEntry* f) {
      for (; j < count; ++j) {
        const git_index_entry* e = git_index_get_byindex(index, j);
        if (f != nullptr && Compare(e->path, GIT_INDEX_ENTRY_STAGE(e), f->path, f->Stage()) > 0) break;
        const bool fresh = (e->flags_extended & GIT_INDEX_ENTRY_UPTODATE) != 0;
        piece.clear();
        AppendEntry(piece, *e, !fresh && IsRacy(e->mtime.seconds, file.Written()));
        out.Put(piece);
      }
    };
    // Entries that stay as they lie go to the new file a run at a time.
    auto staying = [&](const FileEntry& f) {
      if (Covers(f.path) || IsRacy(f.ModifiedSecond(), file.Written())) return false;
      const git_index_entry* e = j < count ? git_index_get_byindex(index, j) : nullptr;
      return e == nullptr || Compare(e->path, GIT_INDEX_ENTRY_STAGE(e), f.path, f.Stage()) > 0;
    };
    for (;;) {
      ASSIGN_OR_RETURN(const IndexReader::Run run, file.TakePlain(staying));
      if (run.entries > 0) {
        out.Put(run.bytes);
        continue;
      }
      ASSIGN_OR_RETURN(std::optional<FileEntry> f, file.Next());
      if (!f) break;
      if (Covers(f->path)) continue;
      put_own_before(&*f);
      if (IsRacy(f->ModifiedSecond(), file.Written())) {
        piece.assign(f->bytes);
        std::memset(piece.data() + kSizeField, 0, 4);
        out.Put(piece);
      } else {
        out.Put(f->bytes);
      }
    }
    put_own_before(nullptr);
    ASSIGN_OR_RETURN(std::string trees, file.Finish());
    if (!file.Supported()) return ErrWholeOnly;
    if (!trees.empty()) {
      if (std::optional<std::string> kept = InvalidateTrees(trees, ChangedPaths())) {
        piece = "TREE";
        Put32(piece, static_cast<uint32_t>(kept->size()));
        out.Put(piece);
        out.Put(*kept);
      }
    }
    if (int err = out.Finish(); err != 0) return base::ErrnoError("write " + lock, err);
    // The spare's bytes past the new file's end go.
    if (over_spare) {
      const off_t end = lseek(fd, 0, SEEK_CUR);
      if (end < 0 || ftruncate(fd, end) != 0) return base::ErrnoError("truncate " + lock, errno);
    }
    return {};
  }();
  if (close(fd) != 0 && !written) written = base::ErrnoError("close " + lock, errno);
  // The file replaced is kept as the next write's spare. Killed before the
  // rename, the spare is the index itself, which the next lock refuses.
  bool kept = false;
  if (!written && (unlink(spare.c_str()) == 0 || errno == ENOENT)) kept = link(file_.c_str(), spare.c_str()) == 0;
  if (!written && rename(lock.c_str(), file_.c_str()) != 0) written = base::ErrnoError("rename " + lock, errno);
  if (written) {
    unlink(lock.c_str());
  } else if (!kept && file.FileStamp().size >= kFreedAside) {
    // As a rule the replaced file's last descriptor: its close frees the
    // file's blocks and cached pages, some 2 ms for a large project's index,
    // which then pass while the commit goes on. Without a thread, it closes
    // here.
    try {
      std::thread([replaced = file.TakeFile()]() mutable { (void)replaced.Close(); }).detach();
    } catch (const std::system_error&) {
    }
  }
  return written;
}

base::Error PathIndex::Overlay(git_index* whole) {
  RETURN_IF_ERROR(Checked());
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
