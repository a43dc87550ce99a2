#include "files/varnel/internal/user_prefs.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/logger/logger.h"

namespace files::varnel::internal {
namespace {

namespace json = base::json;
using foundation::fileutil::CheckPathSegment;

// How much encoded text is gathered before it goes to the file.
constexpr size_t kPrefsChunk = 16 * 1024;

// The held text's first room.
constexpr size_t kFirstHeldRoom = 4 * 1024;

// A spooled member: its key's length and its text's length (4 bytes each,
// in the machine's order: runs never leave the process), the key, then the
// member's text as the encoder writes it ("key":value).
constexpr size_t kMemberHead = 2 * sizeof(uint32_t);

uint32_t LengthAt(std::string_view bytes, size_t at) {
  uint32_t n;
  std::memcpy(&n, bytes.data() + at, sizeof n);
  return n;
}

// Text gathered into pieces of kPrefsChunk before each goes to `out`.
class ChunkedText {
 public:
  explicit ChunkedText(const std::function<base::Error(std::string_view)>& out) : out_(out) {}
  base::Error Put(std::string_view text) {
    text_.append(text);
    if (text_.size() < kPrefsChunk) return {};
    base::Error err = out_(text_);
    text_.clear();
    return err;
  }
  base::Error Finish() { return out_(text_); }

 private:
  const std::function<base::Error(std::string_view)>& out_;
  std::string text_;
};

// Replaces the preferences file with the text `write` gives.
base::Error ReplacePrefsFile(std::string_view dir, std::string_view fileID,
                             const std::function<base::Error(const std::function<base::Error(std::string_view)>&)>& write) {
  RETURN_IF_ERROR(CheckPathSegment("file id", fileID));
  RETURN_IF_ERROR(base::MkdirAll(std::filesystem::path(dir), 0755));
  const std::filesystem::path target = UserPrefsPath(dir, fileID);
  return base::ReplaceFile(target, base::TempPathBeside(target), [&](base::File& file) -> base::Error {
    return write([&](std::string_view text) { return base::WriteString(file, text); });
  });
}

}  // namespace

// Reads one run's members in turn, a block at a time.
struct UserPrefsSpool::RunReader {
  // The room that all the runs' blocks share in a merge: a large document
  // spills many runs, and each is read through a block of its own, which
  // grows to twice its size.
  static constexpr size_t kMergeRoom = 128 * 1024;
  static size_t BlockFor(size_t runs) {
    return std::clamp(kMergeRoom / (2 * std::max<size_t>(runs, 1)), size_t{512}, size_t{16 * 1024});
  }

  RunReader(const Run& run, const base::File& file, size_t block_size) : run(run), file(file), block_size(block_size) {}

  // The next member into key and text; false at the run's end.
  base::Result<bool> Next() {
    ASSIGN_OR_RETURN(bool more, Have(kMemberHead));
    if (!more) return false;
    const uint32_t key_size = LengthAt(block, at), text_size = LengthAt(block, at + sizeof(uint32_t));
    ASSIGN_OR_RETURN(more, Have(kMemberHead + key_size + text_size));
    if (!more) return std::unexpected(base::Error::New("user preferences run ends inside a member"));
    key.assign(block, at + kMemberHead, key_size);
    text.assign(block, at + kMemberHead + key_size, text_size);
    at += kMemberHead + key_size + text_size;
    return true;
  }

  // Whether `n` bytes from `at` are in the block, reading on as needed.
  base::Result<bool> Have(size_t n) {
    if (block.size() - at >= n) return true;
    block.erase(0, at);
    at = 0;
    while (block.size() < n) {
      const size_t had = block.size();
      block.resize(had + std::max(block_size, n - had));
      ASSIGN_OR_RETURN(const size_t read, ReadAt(std::span(block.data() + had, block.size() - had)));
      block.resize(had + read);
      offset += read;
      if (read == 0) return false;
    }
    return true;
  }

  base::Result<size_t> ReadAt(std::span<char> dst) {
    if (!run.in_file) {
      const std::string_view rest = std::string_view(run.bytes).substr(std::min(offset, run.bytes.size()));
      const size_t n = std::min(rest.size(), dst.size());
      std::memcpy(dst.data(), rest.data(), n);
      return n;
    }
    const size_t left = static_cast<size_t>(run.size) - std::min(offset, static_cast<size_t>(run.size));
    if (left == 0) return 0;
    base::Result<size_t> got = file.ReadAt(std::as_writable_bytes(dst.first(std::min(dst.size(), left))),
                                           run.start + static_cast<int64_t>(offset));
    if (!got && base::Is(got.error(), base::ErrEOF)) return 0;
    return got;
  }

  const Run& run;
  const base::File& file;
  size_t block_size;
  size_t offset = 0;
  std::string block;
  size_t at = 0;
  std::string key, text;
};

void UserPrefsSpool::Add(std::string_view key, const json::Value& value) {
  if (err_) return;
  std::string text;
  json::Encoder encoder(text);
  encoder.BeginMap();
  encoder.Key(key);
  encoder.Write(value);
  encoder.EndMap();
  if (encoder.Err()) {
    err_ = encoder.Err();
    return;
  }
  const std::string_view member = std::string_view(text).substr(1, text.size() - 2);
  const uint32_t sizes[2] = {static_cast<uint32_t>(key.size()), static_cast<uint32_t>(member.size())};
  const size_t needed = sizeof sizes + key.size() + member.size();
  // Spilled before the limit is passed.
  if (held_.size() + needed > held_limit_) Spill();
  if (held_.size() + needed > held_.capacity()) Grow(needed);
  offsets_.push_back(static_cast<uint32_t>(held_.size()));
  held_.append(reinterpret_cast<const char*>(sizes), sizeof sizes);
  held_.append(key);
  held_.append(member);
}

void UserPrefsSpool::Grow(size_t needed) {
  // Most documents' preferences take a few KiB: the text starts small and
  // doubles while the old room and the new stay within the limit together.
  // Past that the members held are spilled and their room given back before
  // the text is given the limit (or the one member), so that it is never
  // held beside the old one.
  const size_t want = std::max({held_.size() + needed, 2 * held_.capacity(), kFirstHeldRoom});
  if (held_.capacity() + want <= held_limit_) {
    held_.reserve(want);
    return;
  }
  Spill();
  std::string().swap(held_);
  held_.reserve(std::max(needed, held_limit_));
}

void UserPrefsSpool::SortHeld() {
  const auto key_at = [&](uint32_t at) { return std::string_view(held_).substr(at + kMemberHead, LengthAt(held_, at)); };
  std::stable_sort(offsets_.begin(), offsets_.end(), [&](uint32_t a, uint32_t b) { return key_at(a) < key_at(b); });
  // Of the members of one key, the one added last.
  size_t kept = 0;
  for (size_t i = 0; i < offsets_.size(); ++i) {
    if (i + 1 < offsets_.size() && key_at(offsets_[i]) == key_at(offsets_[i + 1])) continue;
    offsets_[kept++] = offsets_[i];
  }
  offsets_.resize(kept);
}

void UserPrefsSpool::Spill() {
  if (offsets_.empty()) return;
  SortHeld();
  const auto write_sorted = [&](const std::function<base::Error(std::string_view)>& out) -> base::Error {
    ChunkedText text(out);
    for (uint32_t at : offsets_) {
      const size_t size = kMemberHead + LengthAt(held_, at) + LengthAt(held_, at + sizeof(uint32_t));
      RETURN_IF_ERROR(text.Put(std::string_view(held_).substr(at, size)));
    }
    return text.Finish();
  };
  Run run;
  if (!file_.IsOpen() && !file_failed_) {
    base::Result<base::File> file =
        base::File::OpenWith(std::filesystem::temp_directory_path(), O_TMPFILE | O_RDWR, 0600);
    if (file) {
      file_ = std::move(*file);
    } else {
      file_failed_ = true;
    }
  }
  if (file_.IsOpen() && !file_failed_) {
    int64_t written = 0;
    const base::Error failed = write_sorted([&](std::string_view text) -> base::Error {
      RETURN_IF_ERROR(base::WriteString(file_, text));
      written += static_cast<int64_t>(text.size());
      return {};
    });
    if (!failed) {
      run = Run{.in_file = true, .start = file_end_, .size = written, .bytes = {}};
      file_end_ += written;
    } else if (!file_.Seek(file_end_, SEEK_SET)) {
      // Not set back after the last whole run: later runs stay in memory,
      // the runs before stay readable.
      file_failed_ = true;
    }
  }
  // Where the file cannot take it, the run stays in memory.
  if (!run.in_file) {
    (void)write_sorted([&](std::string_view text) {
      run.bytes.append(text);
      return base::Error();
    });
  }
  runs_.push_back(std::move(run));
  held_.clear();
  offsets_.clear();
}

base::Error UserPrefsSpool::WriteTo(const std::function<base::Error(std::string_view)>& out) {
  RETURN_IF_ERROR(err_);
  Spill();
  std::vector<RunReader> readers;
  readers.reserve(runs_.size());
  // The runs that have members left, as a heap whose top holds the least
  // key and, of runs that hold it, the latest: a large document spills
  // hundreds of runs, and looking through all of them for each member cost
  // the members times the runs.
  const auto after = [&](size_t a, size_t b) {
    const int order = readers[a].key.compare(readers[b].key);
    return order > 0 || (order == 0 && a < b);
  };
  std::vector<size_t> live;
  live.reserve(runs_.size());
  const size_t block = RunReader::BlockFor(runs_.size());
  for (const Run& run : runs_) {
    RunReader& reader = readers.emplace_back(run, file_, block);
    ASSIGN_OR_RETURN(bool more, reader.Next());
    if (more) live.push_back(readers.size() - 1);
  }
  std::make_heap(live.begin(), live.end(), after);
  // Takes the top's member off its run, putting the run back while it has more.
  const auto advance = [&]() -> base::Error {
    std::pop_heap(live.begin(), live.end(), after);
    ASSIGN_OR_RETURN(bool more, readers[live.back()].Next());
    if (more) {
      std::push_heap(live.begin(), live.end(), after);
    } else {
      live.pop_back();
    }
    return {};
  };
  ChunkedText text(out);
  RETURN_IF_ERROR(text.Put("{"));
  bool first = true;
  std::string key;
  while (!live.empty()) {
    const RunReader& least = readers[live.front()];
    if (!first) RETURN_IF_ERROR(text.Put(","));
    first = false;
    RETURN_IF_ERROR(text.Put(least.text));
    key = least.key;
    // A run holds each key once, so what follows in it is past this key.
    do {
      RETURN_IF_ERROR(advance());
    } while (!live.empty() && readers[live.front()].key == key);
  }
  RETURN_IF_ERROR(text.Put("}"));
  return text.Finish();
}

base::Result<json::Map> UserPrefsSpool::Map() {
  std::string text;
  RETURN_IF_ERROR(WriteTo([&](std::string_view piece) {
    text.append(piece);
    return base::Error();
  }));
  ASSIGN_OR_RETURN(json::Value value, json::Decode(text));
  const json::Map* map = value.IfMap();
  if (map == nullptr) return std::unexpected(base::Error::New("user preferences are not a JSON object"));
  return *map;
}

std::string UserPrefsPath(std::string_view dir, std::string_view fileID) {
  return (std::filesystem::path(dir) / (std::string(fileID) + ".json")).string();
}

base::Result<json::Map> ReadUserPrefs(std::string_view dir, std::string_view fileID) {
  RETURN_IF_ERROR(CheckPathSegment("file id", fileID));
  auto bytes = base::ReadFile(UserPrefsPath(dir, fileID));
  if (!bytes) {
    if (base::ErrnoOf(bytes.error()) == ENOENT) return json::Map();
    return std::unexpected(bytes.error());
  }
  ASSIGN_OR_RETURN(json::FirstValue first, json::DecodeFirst(*bytes));
  const json::Map* map = first.value.IfMap();
  if (map == nullptr) return std::unexpected(base::Error::New("user preferences are not a JSON object"));
  return *map;
}

base::Error WriteUserPrefs(std::string_view dir, std::string_view fileID, const json::Map& prefs) {
  // A large document's preferences run to megabytes of text: they are
  // encoded into the file a piece at a time (the bytes are the map's
  // encoding all the same), so that the text is never held whole beside the
  // map. A value that cannot be encoded fails the write, and the temporary
  // file goes with it.
  return ReplacePrefsFile(dir, fileID, [&](const std::function<base::Error(std::string_view)>& out) -> base::Error {
    std::string text;
    json::Encoder encoder(text);
    encoder.BeginMap();
    for (const auto& [key, value] : prefs) {
      encoder.Key(key);
      encoder.Write(value);
      RETURN_IF_ERROR(encoder.Err());
      if (text.size() >= kPrefsChunk) {
        RETURN_IF_ERROR(out(text));
        text.clear();
      }
    }
    encoder.EndMap();
    return out(text);
  });
}

base::Error WriteUserPrefs(std::string_view dir, std::string_view fileID, UserPrefsSpool& prefs) {
  return ReplacePrefsFile(dir, fileID, [&](const std::function<base::Error(std::string_view)>& out) {
    return prefs.WriteTo(out);
  });
}

json::Map LoadUserPrefs(std::string_view dir, std::string_view fileID) {
  if (dir.empty()) return {};
  auto prefs = ReadUserPrefs(dir, fileID);
  if (prefs) return std::move(*prefs);
  // Failures of the file system (and refused ids) are read errors; the rest
  // come from decoding.
  if (base::ErrnoOf(prefs.error()) != 0 || base::Is(prefs.error(), foundation::fileutil::ErrUnsafePathSegment)) {
    foundation::logger::Default()->Errorf("error reading file prefs: {}", prefs.error().Message());
  } else {
    foundation::logger::Default()->Errorf("error deserializing file prefs: {}", prefs.error().Message());
  }
  return {};
}

}  // namespace files::varnel::internal
