/*
 * Collects new objects written through libgit2 into one temporary pack, then puts that pack and
 * its index in place under a name made from the checksum. Attach hooks a backend into a
 * repository's object database; its callbacks find the current sink through a weak pointer and
 * hand writes and lookups to it. Write appends compressed entries to a buffer that Flush moves to
 * the file, and Read serves them back before they are published. The order is Begin, Attach,
 * writes, Publish. Once the sink is closed or gone, the callbacks decline and libgit2 turns to its
 * other backends.
 */
#include "store/g2g/internal/pack_sink.h"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "base/zlib.h"
#include "gitengine/plumbing/format/idxfile/encoder.h"
#include "gitengine/plumbing/format/idxfile/writer.h"
#include "gitengine/plumbing/hash.h"
#include "store/g2g/internal/records.h"

namespace store::g2g::internal {
namespace {

namespace idxfile = gitengine::plumbing::format::idxfile;
using gitengine::plumbing::Hash;

// Above libgit2's loose (1) and packed (2) backends: asked first, so that it
// takes the writes.
constexpr int kPriority = 3;
// Pack content is compressed for speed: a repack compresses it again.
constexpr int kCompression = 1;
// Compared after an entry is appended, so it is a threshold and not a bound: one entry larger than
// this sits in the buffer whole before it is flushed.
constexpr size_t kFlushAt = 1 << 20;

// Objects are keyed by the raw id bytes, not by their hex text; Hash::kSize must not exceed the
// length of the id array in git_oid, since the span is cut without a check.
Hash Key(const git_oid& id) {
  return Hash::FromBytes(std::span<const std::byte, Hash::kSize>(reinterpret_cast<const std::byte*>(id.id), Hash::kSize));
}

std::span<const std::byte> Bytes(const void* data, size_t size) {
  return {static_cast<const std::byte*>(data), size};
}

// Most significant byte first, as pack headers store their numbers: 300 (0x12c) becomes 00 00 01
// 2c.
void PutBigEndian32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Writes at a given offset without moving the descriptor's file position, so the header can be
// filled in at 0 after the entries. A short write continues with the remaining bytes, and an
// interrupted one is repeated.
base::Error WriteAllAt(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write pack", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// Fills exactly size bytes or fails. Callers ask just for ranges already written, so reaching the
// end of the file early is an error and not a short result.
base::Error ReadAllAt(int fd, char* out, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read pack", errno);
    if (n == 0) return base::ErrUnexpectedEOF;
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// A file of `bytes` at `path`, read-only as git leaves its pack files, on disk
// before it is renamed.
base::Error WriteNewFile(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing file an error instead of overwriting it. Mode 0444 does not hinder
  // the writes below: permissions are checked at open, and this descriptor was created for
  // writing.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return base::ErrnoError("create " + path, errno);
  base::Error err = WriteAllAt(fd, bytes, 0);
  if (!err && fsync(fd) != 0) err = base::ErrnoError("sync " + path, errno);
  // The close error counts only when nothing failed earlier, so the first cause is the one
  // reported. Any failure removes the partial file.
  if (close(fd) != 0 && !err) err = base::ErrnoError("close " + path, errno);
  if (err) unlink(path.c_str());
  return err;
}

// One backend for each object database that a sink was attached to, kept
// for the database's life and pointed at the sink of the moment: a handle
// that lives long (the service's) would otherwise gather one for each sink.
struct Backend {
  // Must stay the first member: the callbacks receive a pointer to it and cast that back to
  // Backend.
  git_odb_backend parent;
  // The key of this backend in the registry, held without a reference: the database owns the
  // backend, so a counted reference here would keep both alive forever.
  git_odb* odb;
  std::mutex mu;  // guards sink: each read of the database asks it first
  std::weak_ptr<PackSink> sink;
};

// Maps a database to its backend, so that Attach can retarget an existing one. Where both locks
// are needed, mu here is taken before the backend's own.
struct Registry {
  std::mutex mu;
  std::unordered_map<git_odb*, Backend*> backends;
};

Registry& Backends() {
  static Registry* registry = new Registry;  // never destroyed: databases may outlive static destruction
  return *registry;
}

// The returned pointer keeps the sink alive for the length of one callback, even if its owner
// drops it meanwhile. Null means that no sink is current.
std::shared_ptr<PackSink> SinkOf(git_odb_backend* b) {
  auto* backend = reinterpret_cast<Backend*>(b);
  std::lock_guard lock(backend->mu);
  return backend->sink.lock();
}

// Returns 0 when the sink holds the object, GIT_PASSTHROUGH to let libgit2 offer it to the next
// backend, and -1 with the message set when packing failed.
int BackendWrite(git_odb_backend* b, const git_oid* id, const void* data, size_t size, git_object_t type) {
  std::shared_ptr<PackSink> sink = SinkOf(b);
  if (!sink) return GIT_PASSTHROUGH;
  base::Result<bool> taken = sink->Write(*id, static_cast<int>(type), data, size);
  if (!taken) {
    git_error_set_str(GIT_ERROR_OS, taken.error().Message().c_str());
    return -1;
  }
  return *taken ? 0 : GIT_PASSTHROUGH;
}

// A stream of libgit2's blob writes, taken whole: without one libgit2 would
// make its own over the write above, which fails once the sink is done
// instead of leaving the object to the loose backend.
struct Stream {
  git_odb_stream parent;
  std::string content;
  git_object_t type;
};

int StreamWrite(git_odb_stream* s, const char* data, size_t size) {
  reinterpret_cast<Stream*>(s)->content.append(data, size);
  return 0;
}

// The id arrives only now, after the content, which is why the stream gathers everything first. A
// sink closed since the stream was opened cannot pass the object on any more, so the passthrough
// becomes an error here.
int StreamFinalize(git_odb_stream* s, const git_oid* id) {
  auto* stream = reinterpret_cast<Stream*>(s);
  const int rc = BackendWrite(s->backend, id, stream->content.data(), stream->content.size(), stream->type);
  if (rc == GIT_PASSTHROUGH) {
    git_error_set_str(GIT_ERROR_ODB, "the pack of new objects was finished during a write");
    return -1;
  }
  return rc;
}

void StreamFree(git_odb_stream* s) { delete reinterpret_cast<Stream*>(s); }

int BackendWriteStream(git_odb_stream** out, git_odb_backend* b, git_object_size_t size, git_object_t type) {
  std::shared_ptr<PackSink> sink = SinkOf(b);
  // Declining is still possible at this point, as no content has been accepted; libgit2 then opens
  // its stream on another backend.
  if (!sink || !sink->Open()) return GIT_PASSTHROUGH;
  auto* stream = new Stream{};
  stream->parent.backend = b;
  stream->parent.mode = GIT_STREAM_WRONLY;
  stream->parent.write = StreamWrite;
  stream->parent.finalize_write = StreamFinalize;
  stream->parent.free = StreamFree;
  stream->content.reserve(static_cast<size_t>(size));
  stream->type = type;
  *out = &stream->parent;
  return 0;
}

// A 0 does not mean the object is absent from the repository, only that this sink does not hold
// it; libgit2 goes on to ask the other backends.
int BackendExists(git_odb_backend* b, const git_oid* id) {
  std::shared_ptr<PackSink> sink = SinkOf(b);
  return sink && sink->Has(*id) ? 1 : 0;
}

int BackendReadHeader(size_t* size, git_object_t* type, git_odb_backend* b, const git_oid* id) {
  std::shared_ptr<PackSink> sink = SinkOf(b);
  int t = 0;
  if (!sink || !sink->Header(*id, t, *size)) return GIT_ENOTFOUND;
  *type = static_cast<git_object_t>(t);
  return 0;
}

int BackendRead(void** data, size_t* size, git_object_t* type, git_odb_backend* b, const git_oid* id) {
  std::shared_ptr<PackSink> sink = SinkOf(b);
  if (!sink) return GIT_ENOTFOUND;
  int t = 0;
  std::string content;
  base::Result<bool> found = sink->Read(*id, t, content);
  if (!found) {
    git_error_set_str(GIT_ERROR_ODB, found.error().Message().c_str());
    return -1;
  }
  if (!*found) return GIT_ENOTFOUND;
  // libgit2 takes over and frees this memory, so it has to come from its own allocator. The extra
  // byte holds a terminating NUL that the reported size leaves out.
  void* out = git_odb_backend_data_alloc(b, content.size() + 1);
  if (out == nullptr) return -1;
  std::memcpy(out, content.data(), content.size());
  static_cast<char*>(out)[content.size()] = '\0';
  *data = out;
  *size = content.size();
  *type = static_cast<git_object_t>(t);
  return 0;
}

void BackendFree(git_odb_backend* b) {
  auto* backend = reinterpret_cast<Backend*>(b);
  {
    Registry& registry = Backends();
    std::lock_guard lock(registry.mu);
    // Removes the entry only if it still points at this backend. Leaving it behind would let a
    // later database allocated at the same address find a deleted backend.
    if (auto it = registry.backends.find(backend->odb); it != registry.backends.end() && it->second == backend) {
      registry.backends.erase(it);
    }
  }
  delete backend;
}

}  // namespace

base::Result<std::shared_ptr<PackSink>> PackSink::Begin(git_repository* repo) {
  git_buf objects = GIT_BUF_INIT;
  if (int rc = git_repository_item_path(&objects, repo, GIT_REPOSITORY_ITEM_OBJECTS); rc < 0) {
    return std::unexpected(GitError(rc));
  }
  std::string folder = (std::filesystem::path(objects.ptr) / "pack").string();
  git_buf_dispose(&objects);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(base::ErrnoError("create " + folder, ec.value()));
  // The temporary file lives in the pack folder itself, so that Publish can rename it within one
  // file system. mkostemp replaces the X's in place, leaving the real name in temp.
  std::string temp = folder + "/tmp_pack_XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::ErrnoError("create a pack in " + folder, errno));
  // The header's place; Publish writes it once the count is known.
  if (base::Error err = WriteAllAt(fd, std::string(12, '\0'), 0)) {
    close(fd);
    unlink(temp.c_str());
    return std::unexpected(err);
  }
  // From here the sink owns the descriptor and the temporary file, and Discard releases both.
  return std::shared_ptr<PackSink>(new PackSink(std::move(folder), std::move(temp), fd));
}

// A sink dropped without Publish takes its temporary pack with it, and the objects in it are lost.
PackSink::~PackSink() {
  std::lock_guard lock(mu_);
  Discard();
}

// The caller holds mu_. The open_ test makes a second call harmless: after Publish the destructor
// comes here again, and closing fd_ twice could close an unrelated file that got the same number.
// An empty temp_ means the pack was renamed into place and must stay.
void PackSink::Discard() {
  if (!open_) return;
  open_ = false;
  close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
  objects_.clear();
  buffer_.clear();
}

// The sink must already be held by a shared_ptr, or weak_from_this yields nothing and the backend
// never finds it. Attaching a second sink to the same database redirects the backend to it, and
// the earlier sink gets no further calls from there.
base::Error PackSink::Attach(git_repository* repo) {
  git_odb* odb = nullptr;
  if (int rc = git_repository_odb(&odb, repo); rc < 0) return GitError(rc);
  Registry& registry = Backends();
  std::unique_lock lock(registry.mu);
  if (auto it = registry.backends.find(odb); it != registry.backends.end()) {
    {
      std::lock_guard point(it->second->mu);
      it->second->sink = weak_from_this();
    }
    lock.unlock();
    // git_repository_odb returned a counted reference, which each way out of this function gives
    // back.
    git_odb_free(odb);
    return {};
  }
  auto* backend = new Backend{};
  git_odb_init_backend(&backend->parent, GIT_ODB_BACKEND_VERSION);
  backend->parent.write = BackendWrite;
  backend->parent.writestream = BackendWriteStream;
  backend->parent.exists = BackendExists;
  backend->parent.read_header = BackendReadHeader;
  backend->parent.read = BackendRead;
  backend->parent.free = BackendFree;
  backend->odb = odb;
  backend->sink = weak_from_this();
  // Registered first and added without the registry's lock: libgit2 adds a
  // backend under the database's lock, and frees its backends under it too,
  // where BackendFree takes the registry's.
  registry.backends[odb] = backend;
  lock.unlock();
  if (const int rc = git_odb_add_backend(odb, &backend->parent, kPriority); rc < 0) {
    base::Error err = GitError(rc);
    // The database did not take the backend, so BackendFree will not run for it; the registration
    // and the memory are undone by hand.
    lock.lock();
    registry.backends.erase(odb);
    lock.unlock();
    delete backend;
    git_odb_free(odb);
    return err;
  }
  git_odb_free(odb);
  return {};
}

// True means the sink holds the object, including one it had before; false means it is closed and
// the object must go elsewhere. Compression runs between two locked sections so that writers can
// work in parallel, and for that reason both checks are repeated before the entry is added.
base::Result<bool> PackSink::Write(const git_oid& id, int type, const void* data, size_t size) {
  const Hash key = Key(id);
  {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    if (objects_.contains(key)) return true;
  }
  // The entry's header: its type and size, seven bits a byte after the first four.
  std::string entry;
  size_t rest = size;
  // The low four size bits share the first byte with the type, and 0x80 marks that another byte
  // follows. A blob (type 3) of 300 bytes: 300 & 15 is 12, giving 0x3c; the remaining 18 sets the
  // mark, so the bytes are bc 12.
  uint8_t c = static_cast<uint8_t>((type & 7) << 4 | (rest & 15));
  for (rest >>= 4; rest != 0; rest >>= 7) {
    entry.push_back(static_cast<char>(c | 0x80));
    c = static_cast<uint8_t>(rest & 0x7f);
  }
  entry.push_back(static_cast<char>(c));
  ASSIGN_OR_RETURN(std::string compressed, base::Deflate(Bytes(data, size), kCompression));
  entry += compressed;
  // The pack index stores a checksum of the entry as it lies in the pack, so it covers the header
  // and the compressed bytes, not the original content.
  const uint32_t crc = base::Crc32(0, Bytes(entry.data(), entry.size()));

  std::lock_guard lock(mu_);
  if (!open_) return false;
  if (objects_.contains(key)) return true;  // another task wrote it meanwhile
  // Records where the entry starts, so it must come before offset_ is advanced. The entry's length
  // is the packed one, while size is that of the uncompressed content.
  objects_.emplace(key, Entry{offset_, entry.size(), crc, type, size});
  buffer_ += entry;
  offset_ += entry.size();
  if (buffer_.size() >= kFlushAt) RETURN_IF_ERROR(Flush());
  return true;
}

// The caller holds mu_. offset_ already counts the buffered bytes, so the buffer belongs that much
// earlier in the file. On failure the buffer is kept, and Read's reckoning of what is still in
// memory stays right.
base::Error PackSink::Flush() {
  RETURN_IF_ERROR(WriteAllAt(fd_, buffer_, offset_ - buffer_.size()));
  buffer_.clear();
  return {};
}

bool PackSink::Open() {
  std::lock_guard lock(mu_);
  return open_;
}

bool PackSink::Has(const git_oid& id) {
  std::lock_guard lock(mu_);
  return open_ && objects_.contains(Key(id));
}

// Answers from the recorded entry without inflating anything. The outputs are set only when it
// returns true.
bool PackSink::Header(const git_oid& id, int& type, size_t& size) {
  std::lock_guard lock(mu_);
  if (!open_) return false;
  auto it = objects_.find(Key(id));
  if (it == objects_.end()) return false;
  type = it->second.type;
  size = it->second.size;
  return true;
}

base::Result<bool> PackSink::Read(const git_oid& id, int& type, std::string& content) {
  std::string entry;
  size_t size = 0;
  {
    // The file is read under the lock too, since Discard closes fd_ under it; inflating waits
    // until the lock is released.
    std::lock_guard lock(mu_);
    if (!open_) return false;
    auto it = objects_.find(Key(id));
    if (it == objects_.end()) return false;
    const Entry& e = it->second;
    type = e.type;
    size = e.size;
    entry.resize(e.length);
    // Entries from this offset on are still in memory. With offset_ at 1000 and 300 bytes buffered
    // it is 700: an entry at 800 is taken from position 100 of the buffer, one at 500 from the
    // file. None straddles the border, because Flush empties the whole buffer.
    const uint64_t buffered_from = offset_ - buffer_.size();
    if (e.offset >= buffered_from) {
      entry.assign(buffer_, e.offset - buffered_from, e.length);
    } else {
      RETURN_IF_ERROR(ReadAllAt(fd_, entry.data(), entry.size(), e.offset));
    }
  }
  // Skips the entry's header: bytes with the top bit set, then the one without it. For bc 12 the
  // content starts at 2. If no byte ends the header, the position lands past the end and the next
  // check rejects the entry.
  size_t at = 0;
  while (at < entry.size() && (static_cast<uint8_t>(entry[at]) & 0x80) != 0) ++at;
  ++at;
  if (at > entry.size()) return std::unexpected(base::Errorf("pack entry of {} cut short", git_oid_tostr_s(&id)));
  ASSIGN_OR_RETURN(content, base::Inflate(Bytes(entry.data() + at, entry.size() - at), base::ZFormat::kZlib, size));
  if (content.size() != size) return std::unexpected(base::Errorf("pack entry of {} has another size", git_oid_tostr_s(&id)));
  return true;
}

// Holds mu_ throughout, so readers and writers wait until the pack is in place or has failed.
// Afterwards the sink is closed either way: later writes are declined, and a second call does
// nothing and reports success.
base::Error PackSink::Publish() {
  std::lock_guard lock(mu_);
  if (!open_) return {};
  // With no objects there is nothing to name, so the temporary file is just removed.
  if (objects_.empty()) {
    Discard();
    return {};
  }
  // Any failure from here on removes the pack: none of its objects is named yet.
  auto finish = [&]() -> base::Error {
    // The buffer must reach the file first, as the checksum is computed by reading the file back.
    RETURN_IF_ERROR(Flush());
    std::string header = "PACK";
    PutBigEndian32(header, 2);
    // The count completes the twelve bytes that Begin reserved: four letters, the version and the
    // number of objects.
    PutBigEndian32(header, static_cast<uint32_t>(objects_.size()));
    RETURN_IF_ERROR(WriteAllAt(fd_, header, 0));
    gitengine::plumbing::Hasher sum(gitengine::plumbing::ObjectType::Blob, 0);
    // A pack's checksum is taken over the plain file bytes with no object header before them,
    // hence the reset ahead of the first chunk.
    sum.Reset();
    std::vector<char> chunk(1 << 20);
    // Starts at 0 to include the header just written, which is why the sum could not be kept up to
    // date while entries were added. A pack of 2.5 MiB is read as 1, 1 and 0.5 MiB.
    for (uint64_t at = 0; at < offset_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), offset_ - at));
      RETURN_IF_ERROR(ReadAllAt(fd_, chunk.data(), n, at));
      sum.Write(Bytes(chunk.data(), n));
      at += n;
    }
    const Hash checksum = sum.Sum();
    const auto raw = checksum.Bytes();
    // The checksum goes right behind the last entry as the pack's trailer, and is not itself part
    // of the sum.
    RETURN_IF_ERROR(WriteAllAt(fd_, std::string(reinterpret_cast<const char*>(raw.data()), raw.size()), offset_));
    // The content has to be on disk before the rename gives it its final name; otherwise a crash
    // could leave a named pack with missing data.
    if (fsync(fd_) != 0) return base::ErrnoError("sync " + temp_, errno);
    if (fchmod(fd_, 0444) != 0) return base::ErrnoError("make " + temp_ + " read-only", errno);

    idxfile::Writer index;
    RETURN_IF_ERROR(index.OnHeader(static_cast<uint32_t>(objects_.size())));
    for (const auto& [key, e] : objects_) {
      RETURN_IF_ERROR(index.Add(key, e.offset, e.crc));
    }
    RETURN_IF_ERROR(index.OnFooter(checksum));
    ASSIGN_OR_RETURN(std::shared_ptr<idxfile::MemoryIndex> built, index.Index());
    base::StringWriter encoded;
    auto [written, encode_err] = idxfile::Encoder(&encoded).Encode(*built);
    RETURN_IF_ERROR(encode_err);

    const std::string name = folder_ + "/pack-" + checksum.String();
    // The same objects in the same order are in place already.
    std::error_code ec;
    if (std::filesystem::exists(name + ".pack", ec) && std::filesystem::exists(name + ".idx", ec)) return {};
    // The index first: git and libgit2 pass over an index whose pack is
    // missing, and the built-in engine takes a pack by its pack file, whose
    // index must then be there.
    const std::string temp_index = temp_ + ".idx";
    RETURN_IF_ERROR(WriteNewFile(temp_index, encoded.str()));
    if (rename(temp_index.c_str(), (name + ".idx").c_str()) != 0) {
      // Saved first, because unlink may overwrite errno.
      const int err = errno;
      unlink(temp_index.c_str());
      return base::ErrnoError("rename " + temp_index, err);
    }
    if (rename(temp_.c_str(), (name + ".pack").c_str()) != 0) {
      const int err = errno;
      // The index went in just before; without its pack it is of no use, so it is taken out again.
      unlink((name + ".idx").c_str());
      return base::ErrnoError("rename " + temp_, err);
    }
    // Tells Discard that no temporary file is left to remove.
    temp_.clear();
    return {};
  };
  base::Error err = finish();
  if (err) {
    Discard();
    return base::Wrap(err, "could not write the pack of new objects");
  }
  Discard();  // removes the temporary pack only where the same one was in place
  return {};
}

}  // namespace store::g2g::internal
