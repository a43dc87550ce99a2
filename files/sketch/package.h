// The .sketch package: a zip archive of JSON entries (document.json,
// meta.json, user.json, one entry per page under pages/, the assistants entry
// under workspace/) and resource files (images/, fonts/), read into decoded
// JSON and written back in the system's entry order and compression methods.
//
// Entry names made from ids are single path segments: an id that is not one
// never becomes an entry name, so a crafted id cannot place an entry outside
// its folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json/value.h"

namespace base::json {
struct FirstValue;
}

namespace foundation::zip {
class File;
class ReadCloser;
class Writer;
}

namespace files::sketch {

inline const base::Error ErrNotSketchDocument = base::Error::New("not a Sketch document");
inline const base::Error ErrUnsafeName = base::Error::New("unsafe name for a package entry");
inline const base::Error ErrNotJSONObject = base::Error::New("entry is not a JSON object");
inline const base::Error ErrMissingVersion = base::Error::New("missing sketch version information");
inline const base::Error ErrLegacySketchFormat = base::Error::New(
    "the file is a Sketch document of a format older than version 43 (an SQLite database, not a zip package) and is "
    "not read");

inline constexpr std::string_view kDocumentEntry = "document.json";
inline constexpr std::string_view kMetaEntry = "meta.json";
inline constexpr std::string_view kUserEntry = "user.json";
inline constexpr std::string_view kAssistantsEntry = "workspace/assistants.json";
inline constexpr std::string_view kImagesFolder = "images";
inline constexpr std::string_view kFontsFolder = "fonts";

// True when `name` can stand as one element of an entry name or tree path:
// not empty, not "." or "..", without "/", "\" or NUL.
bool IsSafeSegment(std::string_view name);
// True when `path` is one or more safe segments joined with "/", and so stays
// inside the folder it is taken relative to.
bool IsSafeRelativePath(std::string_view path);
// "pages/<id>.json"; ErrUnsafeName (naming the id) unless the id is a safe segment.
base::Result<std::string> PageEntryName(std::string_view page_id);
// "<folder>/<name>"; ErrUnsafeName unless the name is a safe segment.
base::Result<std::string> ResourceEntryName(std::string_view folder, std::string_view name);

struct PageEntry {
  std::string entry_name;  // as it stood in the archive
  base::json::Map page;
};

struct ResourceEntry {
  std::string folder;  // kImagesFolder or kFontsFolder
  std::string name;    // the entry name's last element
  std::string bytes;
};

// A package's entries, decoded. Entries of other kinds (previews) are not kept.
struct Package {
  base::json::Map document;
  std::optional<base::json::Map> meta;
  std::optional<base::json::Map> user;
  std::vector<PageEntry> pages;  // archive order
  std::vector<ResourceEntry> resources;
  std::optional<base::json::Map> assistants;
};

// One entry of a package that readers act on, decoded.
struct PackageEntry {
  // kOther: a file the model does not take apart (previews, the rest of
  // workspace/), kept as it is; `resource` holds its bytes, with the whole
  // entry name as its name.
  enum class Kind { kDocument, kMeta, kUser, kPage, kAssistants, kResource, kOther };
  Kind kind;
  std::string name;         // as it stood in the archive
  base::json::Map object;   // the JSON entries' object
  ResourceEntry resource;   // kResource and kOther only
};

// The failure context of an entry of that kind: "failed to read
// document.json", "failed to read page" and so on.
std::string_view EntryContext(PackageEntry::Kind kind);

// Opens the package at `path` as a zip archive; "failed to read zip file"
// wrapping the cause when it is not one, and that cause is
// ErrLegacySketchFormat for a document that Sketch wrote before it used zip
// packages (an SQLite database).
base::Result<std::unique_ptr<foundation::zip::ReadCloser>> OpenPackageArchive(const std::filesystem::path& path);

// When VisitPackage decodes an entry. kAhead decodes the next entry on a
// task of its own while the caller visits one, so that inflating and
// parsing overlap the visit: for readers that keep what they read.
// kOnVisit decodes each entry only once the last visit is over, so that
// never more than one entry is held decoded: for a reader that writes each
// entry out as it visits it and holds little else, of whose peak the entry
// decoded ahead would be a large share (a decoded page takes a few times its
// text's room).
enum class EntryDecoding { kAhead, kOnVisit };

// Calls `visit` for each entry of the package at `path` that readers act on,
// in the order of the archive's central directory, and stops at the first
// failure. ErrNotSketchDocument, before any entry is read, when the archive
// holds no document.json; "failed to read zip file" when it is not an
// archive; an entry that cannot be read or decoded fails with its
// EntryContext wrapping the cause, once the entries before it are visited,
// and so does a directory that changes while it is read
// (zip::ErrDirectoryChanged). What `visit` returns is passed on as it is.
[[nodiscard]] base::Error VisitPackage(const std::filesystem::path& path,
                                       const std::function<base::Error(PackageEntry& entry)>& visit,
                                       EntryDecoding decoding = EntryDecoding::kAhead);

// Reads the package at `path` whole (VisitPackage's failures).
base::Result<Package> ReadPackage(const std::filesystem::path& path);

// The first JSON value of a package entry, decoded as the entry is inflated,
// so that its text is never held whole. The rest of the entry is read too: a
// damaged entry fails as such whatever its JSON is.
[[nodiscard]] base::Result<base::json::FirstValue> DecodeJSONEntry(const foundation::zip::File& entry);

// Decodes one JSON entry's content as an object. Only the first value counts;
// after a syntax error the text is decoded once more with every control
// character removed and invalid UTF-8 replaced by U+FFFD.
base::Result<base::json::Map> ParseJSONObject(std::string_view content);
// The cleaning of that second attempt.
std::string RemoveInvalidCharacters(std::string_view text);
// ParseJSONObject of a package entry, decoded as DecodeJSONEntry does; only
// the second attempt reads the entry's text whole.
[[nodiscard]] base::Result<base::json::Map> ReadJSONObject(const foundation::zip::File& entry);

// Writes the entries of a package, one whole entry at a time, so that tasks
// can share one writer.
class ZipWriter {
 public:
  virtual ~ZipWriter() = default;
  // Ends the zip stream (the central directory); the output stays open.
  [[nodiscard]] virtual base::Error Close() = 0;
  // One deflated entry.
  [[nodiscard]] virtual base::Error WriteBytesToZip(std::string_view name, std::string_view bytes) = 0;
  // One entry with the zip method given (0 stored, 8 deflate).
  [[nodiscard]] virtual base::Error WriteBytesToZipWithMethod(std::string_view name, std::string_view bytes,
                                                              uint16_t method) = 0;
  // As WriteBytesToZipWithMethod, taking the text over instead of copying it;
  // `bytes` is left empty (possibly with the room of an earlier entry's text,
  // for the caller's next one).
  [[nodiscard]] virtual base::Error TakeBytesToZip(std::string_view name, std::string& bytes, uint16_t method);
  // The value encoded as JSON, as one deflated entry.
  [[nodiscard]] virtual base::Error WriteObjectToZip(const base::json::Value& value, std::string_view name) = 0;
};

// The ZipWriter over an output stream (not owned). Headers carry only the
// entry's name and method.
//
// Entries are coded (CRC-32, deflate) by a few tasks of the writer's own
// while the caller makes the next ones, and written to `out` in the order
// they were handed over, from those tasks; the writes return once the entry
// is queued, and the entries waiting hold at most kMaxQueuedBytes of data
// (one entry larger than that waits alone). TakeBytesToZip of a deflated
// entry gives the caller the room of a written entry's text back: once
// kMaxRecycledTexts of the texts it took wait in the queue and no room is
// spare, it waits for the first of them to be written. A failure to code or
// write an entry is returned by the next write and by Close, and the entries
// after it are dropped. The destructor waits for the tasks; entries not yet written
// then are dropped, leaving the stream unfinished.
class DefaultZipWriter : public ZipWriter {
 public:
  static constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
  // The texts taken over by TakeBytesToZip (deflated) that may wait in the
  // queue before a caller waits for the room of a written one.
  static constexpr size_t kMaxRecycledTexts = 1;

  explicit DefaultZipWriter(base::Writer* out);
  ~DefaultZipWriter() override;

  // Waits until every entry is written, then ends the stream.
  base::Error Close() override;
  base::Error WriteBytesToZip(std::string_view name, std::string_view bytes) override;
  base::Error WriteBytesToZipWithMethod(std::string_view name, std::string_view bytes, uint16_t method) override;
  base::Error TakeBytesToZip(std::string_view name, std::string& bytes, uint16_t method) override;
  base::Error WriteObjectToZip(const base::json::Value& value, std::string_view name) override;

 private:
  struct Entry;
  base::Error Queue(std::string_view name, std::string bytes, uint16_t method, std::string* spare);
  void Work(const std::stop_token& stop);
  // Writes the coded entries at the head of the queue; under mu_.
  void WriteReady();

  std::mutex mu_;
  std::condition_variable_any cv_;        // an entry queued, coded or written; stopping
  std::deque<std::shared_ptr<Entry>> queue_;  // handed over, not yet written; in order
  size_t next_ = 0;                        // queue_'s first entry that no task has taken
  size_t queued_bytes_ = 0;
  size_t idle_ = 0;                        // tasks waiting for an entry
  base::Error err_;                        // the first failure
  std::vector<std::string> spare_;         // written entries' texts, for TakeBytesToZip's callers
  size_t recycled_queued_ = 0;             // queued entries whose text goes to spare_
  std::unique_ptr<foundation::zip::Writer> zw_;
  std::vector<std::jthread> tasks_;  // started with the first entry; last, so joined first
};

// Writes `pkg` in the system's order: user.json ("{}" when absent), the
// pages (named after their ids), document.json, meta.json, the resources
// (stored), the assistants entry when it has members; then ends the stream.
// Page ids and resource names that are not safe segments fail with
// ErrUnsafeName before anything is written.
[[nodiscard]] base::Error WritePackage(const Package& pkg, ZipWriter& zw);

}  // namespace files::sketch
