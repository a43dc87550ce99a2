#include "files/sketch/package.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/iter.h"
#include "base/tasks.h"
#include "base/zlib.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/text.h"
#include "files/package/invalid.h"
#include "files/package/zip_check.h"
#include "files/sketch/identity.h"
#include "foundation/zip/header.h"
#include "foundation/zip/reader.h"
#include "foundation/zip/writer.h"

namespace files::sketch {

namespace json = base::json;
namespace zip = foundation::zip;

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The bound on the room reserved for an entry from its declared size, which
// a damaged archive may overstate; larger entries grow as they are read.
constexpr uint64_t kMaxEntryReserve = uint64_t{256} << 20;

// The content of a stream of about `size_hint` bytes, read into one buffer
// of that size: a page of megabytes is not regrown and copied while it is
// read. Past the hint (and the one byte more that finds the end) the buffer
// grows as it must.
base::Result<std::string> ReadSized(base::Reader& r, size_t size_hint) {
  std::string out;
  out.reserve(size_hint + 1);
  constexpr size_t kChunk = 256 * 1024;
  for (;;) {
    const size_t old = out.size();
    const size_t room = old > size_hint ? kChunk : std::min(kChunk, out.capacity() - old);
    out.resize(old + room);
    base::Result<size_t> n = r.Read(std::as_writable_bytes(std::span(out.data() + old, room)));
    if (!n) {
      out.resize(old);
      if (base::Is(n.error(), base::ErrEOF)) return out;
      return std::unexpected(n.error());
    }
    out.resize(old + *n);
  }
}

base::Result<std::string> ReadEntry(const zip::File& entry) {
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, entry.Open());
  base::Result<std::string> content = ReadSized(*r, std::min(entry.UncompressedSize64(), kMaxEntryReserve));
  base::Error err = base::CheckClose(*r, content ? base::Error() : content.error());
  if (err) return std::unexpected(err);
  return content;
}

base::Result<json::Map> ObjectOf(base::Result<json::FirstValue> first) {
  if (!first) return std::unexpected(first.error());
  if (!first->value.IsMap()) return std::unexpected(ErrNotJSONObject);
  return first->value.AsMap();
}

// Reads what is left of a stream; its end is no failure.
base::Error ReadToEnd(base::Reader& r) {
  std::byte rest[4096];
  for (;;) {
    base::Result<size_t> n = r.Read(rest);
    if (!n) return base::Is(n.error(), base::ErrEOF) ? base::Error() : n.error();
  }
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t ValidSequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool IsSafeSegment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty()) return false;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    if (!IsSafeSegment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

base::Result<std::string> PageEntryName(std::string_view page_id) {
  if (!IsSafeSegment(page_id)) return std::unexpected(base::Wrapf(ErrUnsafeName, "page id {}", base::Quote(page_id)));
  return "pages/" + std::string(page_id) + ".json";
}

base::Result<std::string> ResourceEntryName(std::string_view folder, std::string_view name) {
  if (!IsSafeSegment(name)) {
    return std::unexpected(base::Wrapf(ErrUnsafeName, "resource name {}", base::Quote(name)));
  }
  return std::string(folder) + "/" + std::string(name);
}

base::Result<json::Map> ReadJSONObject(const zip::File& entry) {
  base::Result<json::FirstValue> first = DecodeJSONEntry(entry);
  if (!first && base::As<json::SyntaxError>(first.error()) != nullptr) {
    // The cleaning second attempt needs the whole text.
    ASSIGN_OR_RETURN(std::string content, ReadEntry(entry));
    return ParseJSONObject(content);
  }
  return ObjectOf(std::move(first));
}

base::Result<json::FirstValue> DecodeJSONEntry(const zip::File& entry) {
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, entry.Open());
  base::Result<json::FirstValue> first =
      json::DecodeFirst(*r, {.size_hint = static_cast<size_t>(entry.UncompressedSize64())});
  // A failure of the JSON waits for the rest of the entry, as it would if
  // the text had been read whole before it was decoded.
  const bool syntax_error = !first && base::As<json::SyntaxError>(first.error()) != nullptr;
  base::Error err = first || syntax_error ? ReadToEnd(*r) : first.error();
  RETURN_IF_ERROR(base::CheckClose(*r, std::move(err)));
  return first;
}

std::string RemoveInvalidCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = ValidSequence(text);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      text.remove_prefix(1);
      continue;
    }
    if (n > 1 || static_cast<unsigned char>(text[0]) >= 0x20) out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

base::Result<json::Map> ParseJSONObject(std::string_view content) {
  base::Result<json::FirstValue> first = json::DecodeFirst(content);
  if (!first && base::As<json::SyntaxError>(first.error()) != nullptr) {
    first = json::DecodeFirst(RemoveInvalidCharacters(content));
  }
  return ObjectOf(std::move(first));
}

std::string_view EntryContext(PackageEntry::Kind kind) {
  switch (kind) {
    case PackageEntry::Kind::kDocument: return "failed to read document.json";
    case PackageEntry::Kind::kMeta: return "failed to read meta.json";
    case PackageEntry::Kind::kUser: return "failed to read user.json";
    case PackageEntry::Kind::kPage: return "failed to read page";
    case PackageEntry::Kind::kAssistants: return "failed to read workspace assistants";
    case PackageEntry::Kind::kResource: return "failed to read resource";
    case PackageEntry::Kind::kOther: return "failed to read entry";
  }
  return "failed to read entry";
}

namespace {

// The kind of entry readers act on, by its name; nothing for folders.
std::optional<PackageEntry::Kind> KindOfEntry(std::string_view name) {
  using Kind = PackageEntry::Kind;
  if (EndsWith(name, "/")) return std::nullopt;  // folder entries carry nothing
  if (name == kDocumentEntry) return Kind::kDocument;
  if (name == kMetaEntry) return Kind::kMeta;
  if (name == kUserEntry) return Kind::kUser;
  if (StartsWith(name, "pages")) return Kind::kPage;
  if (StartsWith(name, "workspace") && EndsWith(name, "assistants.json")) return Kind::kAssistants;
  if (StartsWith(name, kImagesFolder) || StartsWith(name, kFontsFolder)) return Kind::kResource;
  // Other files come back under their own name, which must not leave the
  // package: one that would is passed over.
  if (!IsSafeRelativePath(name)) return std::nullopt;
  return Kind::kOther;
}

base::Error DecodeEntry(const zip::File& file, PackageEntry& entry) {
  if (entry.kind == PackageEntry::Kind::kOther) {
    ASSIGN_OR_RETURN(std::string bytes, ReadEntry(file));
    entry.resource = ResourceEntry{"", entry.name, std::move(bytes)};
    return {};
  }
  if (entry.kind != PackageEntry::Kind::kResource) {
    ASSIGN_OR_RETURN(entry.object, ReadJSONObject(file));
    return {};
  }
  const std::string_view name = entry.name;
  const size_t slash = name.rfind('/');
  std::string resource_name(slash == std::string_view::npos ? name : name.substr(slash + 1));
  // The name becomes a path of the stored tree.
  if (!IsSafeSegment(resource_name)) return base::Wrapf(ErrUnsafeName, "entry {}", base::Quote(name));
  ASSIGN_OR_RETURN(std::string bytes, ReadEntry(file));
  entry.resource = ResourceEntry{std::string(StartsWith(name, kImagesFolder) ? kImagesFolder : kFontsFolder),
                                 std::move(resource_name), std::move(bytes)};
  return {};
}

// DecodeEntry with VisitPackage's failure context.
base::Error DecodeEntryOf(const zip::File& file, PackageEntry& entry) {
  base::Error err = DecodeEntry(file, entry);
  if (!err) return {};
  return base::Wrap(package::AtEntry(file.Name(), std::move(err)), EntryContext(entry.kind));
}

// Sketch before version 43 saved its documents as SQLite databases, which
// begin with this header.
bool IsSQLiteFile(const std::filesystem::path& path) {
  static constexpr std::string_view kMagic("SQLite format 3\0", 16);
  base::Result<base::File> file = base::File::Open(path);
  if (!file) return false;
  std::string head(kMagic.size(), '\0');
  if (base::ReadFull(*file, std::as_writable_bytes(std::span(head.data(), head.size())))) return false;
  return head == kMagic;
}

// The entries of an archive that readers act on, decoded in archive order on
// a task of its own while the caller visits the one before, so that
// inflating and parsing an entry overlaps the visit of the last. Besides the
// entry being visited, one is decoded ahead: a decoded page takes a few times
// its text's room, and each more waiting would raise the peak of a read that
// holds little else by that much again. The two hold at most kHeldBytes of
// uncompressed content between them, unless one is alone: a document of a
// few large pages is not held twice over.
class EntriesAhead {
 public:
  explicit EntriesAhead(const zip::DirectoryWalk& archive)
      : task_([this, &archive](std::stop_token stop) { Decode(archive, stop); }) {}
  EntriesAhead(const EntriesAhead&) = delete;
  EntriesAhead& operator=(const EntriesAhead&) = delete;

  // The next entry, for the caller to visit, or null after the last one; a
  // failure to decode it is VisitPackage's. The previous entry is counted
  // as visited.
  base::Result<std::unique_ptr<PackageEntry>> Next() {
    std::unique_lock lock(mu_);
    held_ -= visited_size_;
    visited_size_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) return nullptr;
    Decoded next = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    if (next.err) return std::unexpected(std::move(next.err));
    visited_size_ = next.size;
    return std::move(next.entry);
  }

 private:
  static constexpr uint64_t kHeldBytes = uint64_t{4} << 20;

  struct Decoded {
    std::unique_ptr<PackageEntry> entry;
    base::Error err;
    uint64_t size = 0;
  };

  void Decode(const zip::DirectoryWalk& archive, const std::stop_token& stop) {
    base::Error err = archive.ForEach([&](const zip::File& file) -> base::Error {
      const std::optional<PackageEntry::Kind> kind = KindOfEntry(file.Name());
      if (!kind) return {};
      const uint64_t size = file.UncompressedSize64();
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, stop,
                      [&] { return ready_.empty() && (held_ == 0 || held_ + size <= kHeldBytes); });
        if (stop.stop_requested()) return base::ErrStopIter;
        held_ += size;
      }
      Decoded decoded{std::make_unique<PackageEntry>(PackageEntry{*kind, std::string(file.Name()), json::Map(), ResourceEntry()}),
                      base::Error(), size};
      decoded.err = DecodeEntryOf(file, *decoded.entry);
      const bool failed = static_cast<bool>(decoded.err);
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(decoded));
      if (failed) return base::ErrStopIter;
      changed_.notify_all();
      return {};
    });
    std::lock_guard lock(mu_);
    // A walk that fails (the directory changed under it) ends the entries
    // as an entry that fails to decode does.
    if (err) ready_.push_back(Decoded{nullptr, std::move(err), 0});
    ended_ = true;
    changed_.notify_all();
  }

  std::mutex mu_;  // guards what follows
  std::condition_variable_any changed_;
  std::deque<Decoded> ready_;
  uint64_t held_ = 0;          // uncompressed bytes of the entries decoded and not yet visited
  uint64_t visited_size_ = 0;  // those of the entry being visited
  bool ended_ = false;         // nothing more comes
  std::jthread task_;          // last: stopped and joined before the rest goes
};

}  // namespace

namespace {

// The failure of a package at `path` that does not open as an archive.
base::Error ArchiveFailure(const std::filesystem::path& path, base::Error cause) {
  if (IsSQLiteFile(path)) cause = ErrLegacySketchFormat;
  return base::Wrap(std::move(cause), "failed to read zip file");
}

}  // namespace

base::Result<std::unique_ptr<zip::ReadCloser>> OpenPackageArchive(const std::filesystem::path& path) {
  base::Result<std::unique_ptr<zip::ReadCloser>> opened = zip::OpenReader(path);
  if (opened) return opened;
  return std::unexpected(ArchiveFailure(path, std::move(opened.error())));
}

base::Error VisitPackage(const std::filesystem::path& path,
                         const std::function<base::Error(PackageEntry& entry)>& visit, EntryDecoding decoding) {
  // The directory is walked (checked, searched, visited) rather than held:
  // a large package's is a few hundred KiB.
  base::Result<std::unique_ptr<zip::DirectoryWalkCloser>> opened = zip::OpenDirectoryWalk(path);
  if (!opened) return ArchiveFailure(path, std::move(opened.error()));
  zip::DirectoryWalkCloser& archive = **opened;

  const auto read = [&]() -> base::Error {
    // Without its document an archive is not a Sketch document; reading it as
    // an empty one would give it a fresh id that a later commit stores over
    // the real document.
    RETURN_IF_ERROR(package::CheckZipDirectory(archive));
    bool has_document = false;
    RETURN_IF_ERROR(archive.ForEach([&](const zip::File& file) -> base::Error {
      has_document = file.Name() == kDocumentEntry;
      return has_document ? base::ErrStopIter : base::Error();
    }));
    if (!has_document) return ErrNotSketchDocument;

    if (decoding == EntryDecoding::kOnVisit) {
      // The failures of decoding and visiting are passed on as they are.
      base::Error failed;
      RETURN_IF_ERROR(archive.ForEach([&](const zip::File& file) -> base::Error {
        const std::optional<PackageEntry::Kind> kind = KindOfEntry(file.Name());
        if (!kind) return {};
        PackageEntry entry{*kind, std::string(file.Name()), json::Map(), ResourceEntry()};
        failed = DecodeEntryOf(file, entry);
        if (!failed) failed = visit(entry);
        return failed ? base::ErrStopIter : base::Error();
      }));
      return failed;
    }
    EntriesAhead entries(archive);
    for (;;) {
      ASSIGN_OR_RETURN(std::unique_ptr<PackageEntry> entry, entries.Next());
      if (entry == nullptr) return {};
      RETURN_IF_ERROR(visit(*entry));
    }
  };
  base::Error err = read();
  return base::First(std::move(err), archive.Close());
}

base::Result<Package> ReadPackage(const std::filesystem::path& path) {
  using Kind = PackageEntry::Kind;
  Package pkg;
  RETURN_IF_ERROR(VisitPackage(path, [&](PackageEntry& entry) -> base::Error {
    switch (entry.kind) {
      case Kind::kDocument: pkg.document = std::move(entry.object); break;
      case Kind::kMeta: pkg.meta = std::move(entry.object); break;
      case Kind::kUser: pkg.user = std::move(entry.object); break;
      case Kind::kPage: pkg.pages.push_back(PageEntry{std::move(entry.name), std::move(entry.object)}); break;
      case Kind::kAssistants: pkg.assistants = std::move(entry.object); break;
      case Kind::kResource: pkg.resources.push_back(std::move(entry.resource)); break;
      case Kind::kOther: break;
    }
    return {};
  }));
  return pkg;
}

base::Error ZipWriter::TakeBytesToZip(std::string_view name, std::string& bytes, uint16_t method) {
  base::Error err = WriteBytesToZipWithMethod(name, bytes, method);
  bytes.clear();
  return err;
}

struct DefaultZipWriter::Entry {
  std::string name;
  uint16_t method;
  std::string bytes;
  bool recycle = false;  // bytes go to spare_ once written
  // Set by the task that codes it.
  bool coded = false;
  uint32_t crc = 0;
  zip::DeflatedEntry deflated;
  base::Error err;

  void Code() {
    const std::span<const std::byte> data = base::AsBytes(bytes);
    crc = base::Crc32(0, data);
    if (method != zip::kDeflate) return;
    base::Result<zip::DeflatedEntry> d = zip::DeflateWhole(data);
    if (d) {
      deflated = std::move(*d);
    } else {
      err = d.error();
    }
  }
  std::span<const std::byte> Coded() const {
    return method == zip::kDeflate ? deflated.span() : base::AsBytes(bytes);
  }
};

DefaultZipWriter::DefaultZipWriter(base::Writer* out) : zw_(zip::NewWriter(out)) {}

DefaultZipWriter::~DefaultZipWriter() {
  // Asked under the lock, so that no task writes an entry after this; one
  // that is coding an entry ends after it.
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    for (std::jthread& task : tasks_) task.request_stop();
    tasks.swap(tasks_);
  }
  tasks.clear();
}

base::Error DefaultZipWriter::Close() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.empty(); });
  if (err_) return err_;
  return zw_->Close();
}

base::Error DefaultZipWriter::WriteBytesToZip(std::string_view name, std::string_view bytes) {
  return WriteBytesToZipWithMethod(name, bytes, zip::kDeflate);
}

base::Error DefaultZipWriter::WriteBytesToZipWithMethod(std::string_view name, std::string_view bytes,
                                                        uint16_t method) {
  return Queue(name, std::string(bytes), method, nullptr);
}

base::Error DefaultZipWriter::TakeBytesToZip(std::string_view name, std::string& bytes, uint16_t method) {
  std::string taken = std::move(bytes);
  bytes.clear();
  return Queue(name, std::move(taken), method, method == zip::kDeflate ? &bytes : nullptr);
}

base::Error DefaultZipWriter::WriteObjectToZip(const json::Value& value, std::string_view name) {
  ASSIGN_OR_RETURN(std::string text, json::Encode(value));
  return Queue(name, std::move(text), zip::kDeflate, nullptr);
}

base::Error DefaultZipWriter::Queue(std::string_view name, std::string bytes, uint16_t method, std::string* spare) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::string(name);
  entry->method = method;
  entry->bytes = std::move(bytes);
  entry->recycle = spare != nullptr;
  const size_t size = entry->bytes.size();

  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_ || queue_.empty() || queued_bytes_ + size <= kMaxQueuedBytes; });
  if (err_) return err_;
  queue_.push_back(std::move(entry));
  queued_bytes_ += size;
  if (spare != nullptr) ++recycled_queued_;
  // A task more while every one is busy, up to the default count.
  if (tasks_.size() < base::DefaultTasks() && queue_.size() - next_ > idle_) {
    tasks_.emplace_back([this](const std::stop_token& stop) { Work(stop); });
  }
  cv_.notify_all();
  if (spare == nullptr) return {};
  // Memory that the process writes for the first time costs many times what
  // writing memory in use does (a hundred times on the loaded benchmark
  // machine): the pages of a large package are encoded into the rooms of a
  // few texts, written and given back, instead of a fresh one each.
  cv_.wait(lock, [&] { return err_ || !spare_.empty() || recycled_queued_ <= kMaxRecycledTexts; });
  if (!spare_.empty()) {
    const auto largest = std::ranges::max_element(spare_, {}, &std::string::capacity);
    *spare = std::move(*largest);
    spare_.erase(largest);
  }
  return err_;
}

void DefaultZipWriter::Work(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool more = cv_.wait(lock, stop, [&] { return next_ < queue_.size(); });
    --idle_;
    if (!more) return;
    const std::shared_ptr<Entry> entry = queue_[next_++];
    // After a failure the entries left are dropped uncoded.
    if (!err_) {
      lock.unlock();
      entry->Code();
      lock.lock();
    }
    entry->coded = true;
    if (stop.stop_requested()) return;
    WriteReady();
    cv_.notify_all();
  }
}

void DefaultZipWriter::WriteReady() {
  while (!queue_.empty() && queue_.front()->coded) {
    const std::shared_ptr<Entry> entry = std::move(queue_.front());
    queue_.pop_front();
    --next_;
    queued_bytes_ -= entry->bytes.size();
    if (!err_) err_ = entry->err;
    if (!err_) {
      zip::FileHeader fh;
      fh.Name = entry->name;
      fh.Method = entry->method;
      err_ = zw_->WriteCoded(std::move(fh), entry->crc, entry->bytes.size(), entry->Coded());
    }
    if (!entry->recycle) continue;
    --recycled_queued_;
    if (spare_.size() < tasks_.size()) {
      entry->bytes.clear();
      spare_.push_back(std::move(entry->bytes));
    }
  }
}

base::Error WritePackage(const Package& pkg, ZipWriter& zw) {
  if (!pkg.meta) return ErrMissingVersion;
  std::vector<std::string> page_names;
  for (const PageEntry& p : pkg.pages) {
    ASSIGN_OR_RETURN(std::string name, PageEntryName(IDForObj(p.page)));
    page_names.push_back(std::move(name));
  }
  std::vector<std::string> resource_names;
  for (const ResourceEntry& r : pkg.resources) {
    ASSIGN_OR_RETURN(std::string name, ResourceEntryName(r.folder, r.name));
    resource_names.push_back(std::move(name));
  }

  RETURN_IF_ERROR(zw.WriteObjectToZip(pkg.user ? json::Value(*pkg.user) : json::Value(json::Map()), kUserEntry));
  for (size_t i = 0; i < pkg.pages.size(); ++i) RETURN_IF_ERROR(zw.WriteObjectToZip(pkg.pages[i].page, page_names[i]));
  RETURN_IF_ERROR(zw.WriteObjectToZip(pkg.document, kDocumentEntry));
  RETURN_IF_ERROR(zw.WriteObjectToZip(*pkg.meta, kMetaEntry));
  for (size_t i = 0; i < pkg.resources.size(); ++i) {
    RETURN_IF_ERROR(zw.WriteBytesToZipWithMethod(resource_names[i], pkg.resources[i].bytes, zip::kStore));
  }
  if (pkg.assistants && !pkg.assistants->Empty()) RETURN_IF_ERROR(zw.WriteObjectToZip(*pkg.assistants, kAssistantsEntry));
  return zw.Close();
}

}  // namespace files::sketch
