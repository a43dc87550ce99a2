#include "zub/objhistory/serialize.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zub::objhistory {

namespace {

namespace fileapi = files::fileapi;

void AppendInt(std::string& out, int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// A whole field as a decimal integer, with an optional sign.
std::optional<int64_t> ParseInt(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return n;
}

std::vector<std::string_view> SplitFields(std::string_view entry) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t comma = entry.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(entry.substr(start));
      return fields;
    }
    fields.push_back(entry.substr(start, comma - start));
    start = comma + 1;
  }
}

base::Error Malformed(base::Error cause, std::string_view what, std::string_view field) {
  std::string context(what);
  context += field;
  return base::Wrap(std::move(cause), context);
}

// Seconds since 1970 in the local zone. Beyond what the clock can hold the
// time is no time at all.
std::optional<store::storeapi::Timestamp> LocalTime(int64_t seconds) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  store::storeapi::Timestamp t;
  t.When = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  time_t tt = static_cast<time_t>(seconds);
  tm parts{};
  if (localtime_r(&tt, &parts) != nullptr) t.OffsetMinutes = static_cast<int>(parts.tm_gmtoff / 60);
  return t;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // An offset that lies inside the text.
  base::Result<size_t> Offset(int64_t offset) const {
    if (offset < 0 || static_cast<uint64_t>(offset) >= text_.size()) return std::unexpected(ErrMalformedObject);
    return static_cast<size_t>(offset);
  }

  struct ShaEntry {
    std::string_view sha;
    store::storeapi::Timestamp time;
  };
  // The SHA table's entry at `offset`: "<sha>,<seconds>;".
  base::Result<ShaEntry> ShaAt(size_t offset, std::string_view field, std::string_view offset_field,
                               std::string_view sha_msg, std::string_view time_msg) const {
    size_t semi = text_.find(';', offset);
    if (semi == std::string_view::npos) {
      return std::unexpected(Malformed(ErrMalformedObject, "error getting sha offset: ", offset_field));
    }
    std::string_view entry = text_.substr(offset, semi - offset);
    size_t comma = entry.find(',');
    if (comma == std::string_view::npos) return std::unexpected(Malformed(ErrMalformedSHA, sha_msg, field));
    std::optional<int64_t> seconds = ParseInt(entry.substr(comma + 1));
    std::optional<store::storeapi::Timestamp> time = seconds ? LocalTime(*seconds) : std::nullopt;
    if (!time) return std::unexpected(Malformed(ErrMalformedSHA, time_msg, field));
    return ShaEntry{entry.substr(0, comma), *time};
  }

  // The text at `offset` up to the first comma, within the text up to the
  // next ";"; empty when no ";" follows.
  std::string_view GuessAt(size_t offset) const {
    size_t semi = text_.find(';', offset);
    if (semi == std::string_view::npos) return {};
    std::string_view entry = text_.substr(offset, semi - offset);
    return entry.substr(0, entry.find(','));
  }

 private:
  std::string_view text_;
};

}  // namespace

base::Result<std::string> Serialize(const History& history) {
  std::string out = history.Ref();
  out += '\n';
  if (history.Objects.empty()) return out;

  std::unordered_map<std::string_view, std::optional<int64_t>> times;  // SHA -> seconds, for record SHAs
  std::vector<const Object*> files;
  std::vector<const Object*> others;
  files.reserve(history.Objects.size());
  others.reserve(history.Objects.size());
  for (const auto& [key, o] : history.Objects) {
    if (o->SHA.empty()) return std::unexpected(Malformed(ErrMalformedObject, "object had no sha: ", o->ID));
    if (o->Time.IsZero()) {
      return std::unexpected(Malformed(ErrMalformedObject, "object had no sha timestamp: ", o->ID));
    }
    auto [it, added] = times.try_emplace(o->SHA);
    if (!it->second) {
      it->second = std::chrono::floor<std::chrono::seconds>(o->Time.When.time_since_epoch()).count();
    }
    if (!o->NextSHAGuess.empty()) times.try_emplace(o->NextSHAGuess);
    (o->ObjectType == fileapi::kObjectTypeFile ? files : others).push_back(o.get());
  }

  std::vector<std::pair<std::string_view, std::optional<int64_t>>> shas(times.begin(), times.end());
  std::sort(shas.begin(), shas.end());
  std::sort(files.begin(), files.end(),
            [](const Object* a, const Object* b) { return std::tie(a->ID, a->SHA) < std::tie(b->ID, b->SHA); });
  std::sort(others.begin(), others.end(), [](const Object* a, const Object* b) {
    return std::tie(a->ID, a->ObjectType, a->FileID) < std::tie(b->ID, b->ObjectType, b->FileID);
  });

  std::unordered_map<std::string_view, size_t> sha_offsets;
  sha_offsets.reserve(shas.size());
  for (const auto& [sha, seconds] : shas) {
    sha_offsets[sha] = out.size();
    out += sha;
    if (seconds) {
      out += ',';
      AppendInt(out, *seconds);
    }
    out += ';';
  }
  out += '\n';

  std::unordered_map<std::string_view, size_t> file_offsets;
  file_offsets.reserve(files.size());
  for (const Object* f : files) {
    file_offsets[f->ID] = out.size();
    out += f->ID;
    out += ',';
    AppendInt(out, static_cast<int64_t>(sha_offsets[f->SHA]));
    if (!f->NextSHAGuess.empty()) {
      out += ',';
      AppendInt(out, static_cast<int64_t>(sha_offsets[f->NextSHAGuess]));
    }
    out += ';';
  }
  out += '\n';

  for (const Object* o : others) {
    out += o->ObjectType;
    out += ',';
    out += o->ID;
    out += ',';
    AppendInt(out, static_cast<int64_t>(sha_offsets[o->SHA]));
    out += ',';
    auto file = file_offsets.find(o->FileID);
    AppendInt(out, file == file_offsets.end() ? 0 : static_cast<int64_t>(file->second));
    if (!o->NextSHAGuess.empty()) {
      out += ',';
      AppendInt(out, static_cast<int64_t>(sha_offsets[o->NextSHAGuess]));
    }
    out += ';';
  }
  return out;
}

base::Result<HistoryPtr> Deserialize(std::string_view text) {
  size_t first = text.find('\n');
  if (first == std::string_view::npos) return std::unexpected(ErrInvalidInputData);
  auto history = std::make_shared<History>(ForRef(text.substr(0, first)));
  if (!history->Valid()) return std::unexpected(ErrInvalidRef);

  size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return history;
  const size_t files_start = second + 1;
  if (files_start >= text.size()) return std::unexpected(ErrInvalidInputData);
  const size_t files_end = text.find('\n', files_start);
  if (files_end == std::string_view::npos) return std::unexpected(ErrInvalidFiles);

  const Reader reader(text);
  auto add = [&](Object o) {
    std::string key = o.Ref();
    history->Objects.insert_or_assign(std::move(key), std::make_shared<const Object>(std::move(o)));
  };

  for (size_t pos = files_start;;) {
    size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos || semi > files_end) break;
    const std::vector<std::string_view> f = SplitFields(text.substr(pos, semi - pos));
    pos = semi + 1;
    if (f.size() < 2) return std::unexpected(ErrMalformedObject);
    std::optional<int64_t> sha_offset = ParseInt(f[1]);
    if (!sha_offset) return std::unexpected(Malformed(ErrMalformedObject, "error getting sha offset: ", f[1]));
    std::optional<int64_t> guess_offset;
    if (f.size() == 3) {
      guess_offset = ParseInt(f[2]);
      if (!guess_offset) {
        return std::unexpected(Malformed(ErrMalformedObject, "error getting next sha guess offset: ", f[2]));
      }
    }
    ASSIGN_OR_RETURN(size_t at, reader.Offset(*sha_offset));
    ASSIGN_OR_RETURN(Reader::ShaEntry sha,
                     reader.ShaAt(at, f[0], f[1], "error getting file sha: ", "error getting file sha timestamp: "));
    Object o;
    o.ID = std::string(f[0]);
    o.FileID = o.ID;
    o.ObjectType = std::string(fileapi::kObjectTypeFile);
    o.SHA = std::string(sha.sha);
    o.Time = sha.time;
    if (guess_offset) {
      ASSIGN_OR_RETURN(size_t g, reader.Offset(*guess_offset));
      o.NextSHAGuess = std::string(reader.GuessAt(g));
    }
    add(std::move(o));
  }

  for (size_t pos = files_end + 1; pos < text.size();) {
    size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos) break;
    const std::vector<std::string_view> f = SplitFields(text.substr(pos, semi - pos));
    pos = semi + 1;
    if (f.size() < 4) return std::unexpected(ErrMalformedObject);
    std::optional<int64_t> sha_offset = ParseInt(f[2]);
    if (!sha_offset) return std::unexpected(Malformed(ErrMalformedObject, "error getting sha offset: ", f[1]));
    std::optional<int64_t> guess_offset;
    if (f.size() == 5) {
      guess_offset = ParseInt(f[4]);
      if (!guess_offset) {
        return std::unexpected(Malformed(ErrMalformedObject, "error getting next sha guess offset: ", f[4]));
      }
    }
    ASSIGN_OR_RETURN(size_t at, reader.Offset(*sha_offset));
    ASSIGN_OR_RETURN(Reader::ShaEntry sha, reader.ShaAt(at, f[1], f[1], "err getting object sha: ",
                                                        "error getting object sha timestamp: "));
    std::string_view guess;
    if (guess_offset && *guess_offset >= 1) {
      ASSIGN_OR_RETURN(size_t g, reader.Offset(*guess_offset));
      guess = reader.GuessAt(g);
    }
    std::optional<int64_t> file_offset = ParseInt(f[3]);
    if (!file_offset) {
      return std::unexpected(Malformed(ErrMalformedObject, "error getting object file offset: ", f[0]));
    }
    // The writer's 0 stands for a file without a record: no key can be made.
    if (*file_offset == 0) continue;
    ASSIGN_OR_RETURN(size_t file_at, reader.Offset(*file_offset));
    size_t comma = text.find(',', file_at);
    if (comma == std::string_view::npos) {
      return std::unexpected(Malformed(ErrMalformedObject, "error getting object file: ", f[0]));
    }
    Object o;
    o.ObjectType = std::string(f[0]);
    o.ID = std::string(f[1]);
    o.FileID = std::string(text.substr(file_at, comma - file_at));
    o.SHA = std::string(sha.sha);
    o.Time = sha.time;
    o.NextSHAGuess = std::string(guess);
    add(std::move(o));
  }
  return history;
}

}  // namespace zub::objhistory
