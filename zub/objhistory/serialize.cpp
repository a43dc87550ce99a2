#include "zub/objhistory/serialize.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <chrono>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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
  // Offsets and times: a few digits, which cannot overflow.
  if (!field.empty() && field.size() <= 18) {
    int64_t v = 0;
    bool digits = true;
    for (char c : field) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (digits) return v;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return n;
}

// An entry's fields split at every comma: how many there are and the first
// five, the most an entry has.
struct Fields {
  std::array<std::string_view, 5> f;
  size_t n = 0;

  size_t size() const { return n; }
  std::string_view operator[](size_t i) const { return f[i]; }
};

Fields SplitFields(std::string_view entry) {
  Fields fields;
  size_t start = 0;
  while (true) {
    size_t comma = entry.find(',', start);
    std::string_view field = entry.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (fields.n < fields.f.size()) fields.f[fields.n] = field;
    ++fields.n;
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

base::Error Malformed(base::Error cause, std::string_view what, std::string_view field) {
  std::string context(what);
  context += field;
  return base::Wrap(std::move(cause), context);
}

// Whether seconds since 1970 are a time the clock can hold.
bool OnTheClock(int64_t seconds) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  return seconds <= kLimit && seconds >= -kLimit;
}

// Seconds since 1970 in the local zone. Beyond what the clock can hold the
// time is no time at all.
std::optional<store::storeapi::Timestamp> LocalTime(int64_t seconds) {
  if (!OnTheClock(seconds)) return std::nullopt;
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
    int64_t seconds;  // on the clock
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
    if (!seconds || !OnTheClock(*seconds)) return std::unexpected(Malformed(ErrMalformedSHA, time_msg, field));
    return ShaEntry{entry.substr(0, comma), *seconds};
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

std::optional<store::storeapi::Timestamp> LocalZone::At(int64_t seconds) {
  auto it = offsets_.find(seconds);
  if (it == offsets_.end()) {
    std::optional<store::storeapi::Timestamp> time = LocalTime(seconds);
    if (!time) return std::nullopt;
    it = offsets_.emplace(seconds, time->OffsetMinutes).first;
  }
  store::storeapi::Timestamp t;
  t.When = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  t.OffsetMinutes = it->second;
  return t;
}

namespace {

int64_t WholeSeconds(const store::storeapi::Timestamp& time) {
  return std::chrono::floor<std::chrono::seconds>(time.When.time_since_epoch()).count();
}

}  // namespace

namespace {

// SHAs and ids differ in their first bytes: hashing those is enough.
struct PrefixHash {
  size_t operator()(std::string_view s) const noexcept {
    if (s.size() < 16) return std::hash<std::string_view>{}(s);
    uint64_t a = 0, b = 0;
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + 8, 8);
    return static_cast<size_t>((a * 0x9E3779B97F4A7C15ULL) ^ b ^ s.size());
  }
};

constexpr uint32_t kNoGuess = std::numeric_limits<uint32_t>::max();

// The first eight bytes of a text as a number that orders as the texts do
// wherever it differs: sorting by it first spares most comparisons a visit
// to the texts themselves.
uint64_t OrderPrefix(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return v;
}

}  // namespace

base::Result<std::string> Serialize(const History& history) {
  std::string out;
  RETURN_IF_ERROR(SerializeInto(history, out));
  return out;
}

base::Error SerializeInto(const History& history, std::string& out) {
  out = history.Ref();
  out += '\n';
  if (history.Objects.empty()) return {};

  // Every SHA once, with the time of the first record (in key order) that
  // names it; records refer to their SHA and guess by index.
  struct Sha {
    std::string_view sha;
    std::optional<int64_t> seconds;
    size_t offset = 0;
  };
  struct Record {
    const Object* o;
    uint32_t sha;
    uint32_t guess;
    uint64_t id_prefix;  // OrderPrefix of the ID
  };
  std::vector<Sha> shas;
  std::unordered_map<std::string_view, uint32_t, PrefixHash> sha_index;
  sha_index.reserve(256);
  auto index_of = [&](std::string_view sha) {
    auto [it, added] = sha_index.try_emplace(sha, static_cast<uint32_t>(shas.size()));
    if (added) shas.push_back(Sha{sha, std::nullopt, 0});
    return it->second;
  };
  std::vector<Record> files;
  std::vector<Record> others;
  others.reserve(history.Objects.size());
  size_t bytes = out.size() + 1;
  for (const auto& [key, o] : history.Objects) {
    if (o->SHA.empty()) return Malformed(ErrMalformedObject, "object had no sha: ", o->ID);
    if (o->Time.IsZero()) {
      return Malformed(ErrMalformedObject, "object had no sha timestamp: ", o->ID);
    }
    Record r{o.get(), index_of(o->SHA), kNoGuess, OrderPrefix(o->ID)};
    if (!shas[r.sha].seconds) shas[r.sha].seconds = WholeSeconds(o->Time);
    if (!o->NextSHAGuess.empty()) r.guess = index_of(o->NextSHAGuess);
    bytes += o->ID.size() + o->ObjectType.size() + 32;
    (o->ObjectType == fileapi::kObjectTypeFile ? files : others).push_back(r);
  }

  std::vector<uint32_t> sha_order(shas.size());
  for (uint32_t i = 0; i < sha_order.size(); ++i) sha_order[i] = i;
  std::sort(sha_order.begin(), sha_order.end(), [&](uint32_t a, uint32_t b) { return shas[a].sha < shas[b].sha; });
  std::sort(files.begin(), files.end(), [](const Record& a, const Record& b) {
    if (a.id_prefix != b.id_prefix) return a.id_prefix < b.id_prefix;
    return std::tie(a.o->ID, a.o->SHA) < std::tie(b.o->ID, b.o->SHA);
  });
  std::sort(others.begin(), others.end(), [](const Record& a, const Record& b) {
    if (a.id_prefix != b.id_prefix) return a.id_prefix < b.id_prefix;
    if (int c = a.o->ID.compare(b.o->ID); c != 0) return c < 0;
    return std::tie(a.o->ObjectType, a.o->FileID) < std::tie(b.o->ObjectType, b.o->FileID);
  });
  for (const Sha& sha : shas) bytes += sha.sha.size() + 12;
  out.reserve(bytes);

  for (uint32_t i : sha_order) {
    Sha& sha = shas[i];
    sha.offset = out.size();
    out += sha.sha;
    if (sha.seconds) {
      out += ',';
      AppendInt(out, *sha.seconds);
    }
    out += ';';
  }
  out += '\n';

  std::unordered_map<std::string_view, size_t, PrefixHash> file_offsets;
  file_offsets.reserve(files.size());
  for (const Record& f : files) {
    file_offsets[f.o->ID] = out.size();
    out += f.o->ID;
    out += ',';
    AppendInt(out, static_cast<int64_t>(shas[f.sha].offset));
    if (f.guess != kNoGuess) {
      out += ',';
      AppendInt(out, static_cast<int64_t>(shas[f.guess].offset));
    }
    out += ';';
  }
  out += '\n';

  for (const Record& r : others) {
    const Object* o = r.o;
    auto file = file_offsets.find(o->FileID);
    const size_t file_offset = file == file_offsets.end() ? 0 : file->second;
    out += o->ObjectType;
    out += ',';
    out += o->ID;
    out += ',';
    AppendInt(out, static_cast<int64_t>(shas[r.sha].offset));
    out += ',';
    AppendInt(out, static_cast<int64_t>(file_offset));
    if (r.guess != kNoGuess) {
      out += ',';
      AppendInt(out, static_cast<int64_t>(shas[r.guess].offset));
    }
    out += ';';
  }
  return {};
}

namespace {

// A record as the text gives it, its fields still in the text.
struct RecordFields {
  std::string_view type{}, id{}, file_id{}, sha{}, guess{};
  int64_t seconds = 0;
};

// The history of the first line and where the record lines lie; `records`
// false when the text ends with the first line.
struct Layout {
  History history;
  bool records = false;
  size_t files_start = 0, files_end = 0;
};

base::Result<Layout> ReadLayout(std::string_view text) {
  size_t first = text.find('\n');
  if (first == std::string_view::npos) return std::unexpected(ErrInvalidInputData);
  Layout layout{.history = ForRef(text.substr(0, first))};
  if (!layout.history.Valid()) return std::unexpected(ErrInvalidRef);

  size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return layout;
  layout.files_start = second + 1;
  if (layout.files_start >= text.size()) return std::unexpected(ErrInvalidInputData);
  layout.files_end = text.find('\n', layout.files_start);
  if (layout.files_end == std::string_view::npos) return std::unexpected(ErrInvalidFiles);
  layout.records = true;
  return layout;
}

// Reads and checks every record in the order of the text and hands each one
// that makes a record to `take`; the first failure ends the reading.
template <class Take>
base::Error ReadRecords(std::string_view text, const Layout& layout, Take&& take) {
  if (!layout.records) return {};
  const Reader reader(text);
  const size_t files_end = layout.files_end;
  for (size_t pos = layout.files_start;;) {
    size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos || semi > files_end) break;
    const Fields f = SplitFields(text.substr(pos, semi - pos));
    pos = semi + 1;
    if (f.size() < 2) return ErrMalformedObject;
    std::optional<int64_t> sha_offset = ParseInt(f[1]);
    if (!sha_offset) return Malformed(ErrMalformedObject, "error getting sha offset: ", f[1]);
    std::optional<int64_t> guess_offset;
    if (f.size() == 3) {
      guess_offset = ParseInt(f[2]);
      if (!guess_offset) return Malformed(ErrMalformedObject, "error getting next sha guess offset: ", f[2]);
    }
    ASSIGN_OR_RETURN(size_t at, reader.Offset(*sha_offset));
    ASSIGN_OR_RETURN(Reader::ShaEntry sha,
                     reader.ShaAt(at, f[0], f[1], "error getting file sha: ", "error getting file sha timestamp: "));
    RecordFields r{.type = fileapi::kObjectTypeFile, .id = f[0], .file_id = f[0], .sha = sha.sha,
                   .seconds = sha.seconds};
    if (guess_offset) {
      ASSIGN_OR_RETURN(size_t g, reader.Offset(*guess_offset));
      r.guess = reader.GuessAt(g);
    }
    take(r);
  }

  for (size_t pos = files_end + 1; pos < text.size();) {
    size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos) break;
    const Fields f = SplitFields(text.substr(pos, semi - pos));
    pos = semi + 1;
    if (f.size() < 4) return ErrMalformedObject;
    std::optional<int64_t> sha_offset = ParseInt(f[2]);
    if (!sha_offset) return Malformed(ErrMalformedObject, "error getting sha offset: ", f[1]);
    std::optional<int64_t> guess_offset;
    if (f.size() == 5) {
      guess_offset = ParseInt(f[4]);
      if (!guess_offset) return Malformed(ErrMalformedObject, "error getting next sha guess offset: ", f[4]);
    }
    ASSIGN_OR_RETURN(size_t at, reader.Offset(*sha_offset));
    ASSIGN_OR_RETURN(Reader::ShaEntry sha, reader.ShaAt(at, f[1], f[1], "err getting object sha: ",
                                                        "error getting object sha timestamp: "));
    RecordFields r{.type = f[0], .id = f[1], .sha = sha.sha, .seconds = sha.seconds};
    if (guess_offset && *guess_offset >= 1) {
      ASSIGN_OR_RETURN(size_t g, reader.Offset(*guess_offset));
      r.guess = reader.GuessAt(g);
    }
    std::optional<int64_t> file_offset = ParseInt(f[3]);
    if (!file_offset) return Malformed(ErrMalformedObject, "error getting object file offset: ", f[0]);
    // The writer's 0 stands for a file without a record: no key can be made.
    if (*file_offset == 0) continue;
    ASSIGN_OR_RETURN(size_t file_at, reader.Offset(*file_offset));
    size_t comma = text.find(',', file_at);
    if (comma == std::string_view::npos) return Malformed(ErrMalformedObject, "error getting object file: ", f[0]);
    r.file_id = text.substr(file_at, comma - file_at);
    take(r);
  }
  return {};
}

// The text's records share a few commits' times: `zone` remembers them.
Object MakeObject(const RecordFields& r, LocalZone& zone) {
  Object o;
  o.ObjectType = std::string(r.type);
  o.ID = std::string(r.id);
  o.FileID = std::string(r.file_id);
  o.SHA = std::string(r.sha);
  o.Time = *zone.At(r.seconds);
  o.NextSHAGuess = std::string(r.guess);
  return o;
}

// Whether a record of these fields is filed under `key`. Ids are mostly
// UUIDs, which a key ends with as they stand; the key is made only for a
// record whose id the key ends with, or whose id a key may hold trimmed.
bool FiledUnder(const RecordFields& r, std::string_view key) {
  auto kept = [](unsigned char c) { return c < 0x80 && c != ' ' && (c < '\t' || c > '\r'); };
  if (!r.id.empty() && kept(r.id.front()) && kept(r.id.back()) && !key.ends_with(r.id)) return false;
  Object o;
  o.ObjectType = std::string(r.type);
  o.ID = std::string(r.id);
  o.FileID = std::string(r.file_id);
  return o.Ref() == key;
}

}  // namespace

base::Result<HistoryPtr> Deserialize(std::string_view text) {
  ASSIGN_OR_RETURN(Layout layout, ReadLayout(text));
  auto history = std::make_shared<History>(std::move(layout.history));
  LocalZone zone;
  RETURN_IF_ERROR(ReadRecords(text, layout, [&](const RecordFields& r) {
    Object o = MakeObject(r, zone);
    std::string key = o.Ref();
    history->Objects.insert_or_assign(std::move(key), std::make_shared<const Object>(std::move(o)));
  }));
  return history;
}

base::Result<ObjectPtr> DeserializeObject(std::string_view text, std::string_view key) {
  ASSIGN_OR_RETURN(Layout layout, ReadLayout(text));
  std::optional<RecordFields> found;
  // The last record filed under the key is the one Deserialize keeps.
  RETURN_IF_ERROR(ReadRecords(text, layout, [&](const RecordFields& r) {
    if (FiledUnder(r, key)) found = r;
  }));
  if (!found) return nullptr;
  LocalZone zone;
  return std::make_shared<const Object>(MakeObject(*found, zone));
}

}  // namespace zub::objhistory

namespace zub::objhistory {

namespace {

// A field that the text form cannot carry as it is: its separators.
bool Breaks(std::string_view field) {
  for (char c : field) {
    if (c == ',' || c == ';' || c == '\n') return true;
  }
  return false;
}

}  // namespace

base::Result<HistoryPtr> ReadBack(HistoryPtr history, std::string_view text, ReadBackState& state) {
  auto read = [&]() -> base::Result<HistoryPtr> {
    state.previous = nullptr;
    state.seconds.clear();
    state.file_ids.clear();
    return Deserialize(text);
  };
  {
    const History line = ForRef(history->Ref());
    if (!line.Valid() || line.ProjectID != history->ProjectID || line.SHA != history->SHA) return read();
  }
  if (history.use_count() > 1) history = std::make_shared<History>(*history);
  history->Complete = false;
  ObjectMap& objects = history->Objects;

  // The records the last history given back held under the same key are
  // known; the others are checked.
  std::vector<ObjectMap::iterator> fresh;
  std::vector<std::string_view> file_ids;
  const History* previous = state.previous.get();
  auto seen = previous != nullptr ? previous->Objects.begin() : ObjectMap::const_iterator();
  for (auto it = objects.begin(); it != objects.end(); ++it) {
    const Object& o = *it->second;
    if (o.ObjectType == fileapi::kObjectTypeFile) file_ids.push_back(o.ID);
    if (previous != nullptr) {
      // Mostly the next known record is this one: tried before a search.
      auto same = [&] {
        return seen != previous->Objects.end() && seen->second == it->second && seen->first == it->first;
      };
      if (!same()) {
        while (seen != previous->Objects.end() && seen->first < it->first) ++seen;
      }
      if (same()) {
        ++seen;
        continue;
      }
    }
    // Read back, a record is filed under the key of its fields.
    if (Breaks(o.ID) || Breaks(o.FileID) || Breaks(o.ObjectType) || Breaks(o.SHA) || Breaks(o.NextSHAGuess) ||
        o.Ref() != it->first) {
      return read();
    }
    fresh.push_back(it);
  }
  std::sort(file_ids.begin(), file_ids.end());

  // The text gives each SHA the time of the first record (in key order) that
  // names it. While every record of a SHA has the same time, that is each
  // record's own, and only the checked records need a look.
  std::unordered_map<std::string_view, int64_t> fresh_seconds;
  bool one_time = true;
  for (const auto& it : fresh) {
    const Object& o = *it->second;
    const int64_t secs = WholeSeconds(o.Time);
    auto known = state.seconds.find(o.SHA);
    if (known != state.seconds.end() && known->second != secs) one_time = false;
    auto [f, added] = fresh_seconds.try_emplace(o.SHA, secs);
    if (f->second != secs) one_time = false;
  }
  bool files_lost = false;
  for (const std::string& id : state.file_ids) {
    files_lost = files_lost || !std::binary_search(file_ids.begin(), file_ids.end(), std::string_view(id));
  }
  std::unordered_map<std::string_view, int64_t> all_seconds;
  if (!one_time) {
    for (const auto& [key, o] : objects) all_seconds.try_emplace(o->SHA, WholeSeconds(o->Time));
  }
  const bool all = !one_time || files_lost;

  std::vector<ObjectMap::iterator> dropped;
  std::vector<std::pair<ObjectMap::iterator, ObjectPtr>> replaced;
  auto check = [&](ObjectMap::iterator it, bool checked) -> bool {
    const Object& o = *it->second;
    const bool file = o.ObjectType == fileapi::kObjectTypeFile;
    if (!file && !std::binary_search(file_ids.begin(), file_ids.end(), std::string_view(o.FileID))) {
      dropped.push_back(it);
      return true;
    }
    if (!checked && one_time) return true;
    std::optional<store::storeapi::Timestamp> time =
        state.zone.At(one_time ? WholeSeconds(o.Time) : all_seconds.at(o.SHA));
    if (!time) return false;
    if (o.Time.When == time->When && o.Time.OffsetMinutes == time->OffsetMinutes && (!file || o.FileID == o.ID)) {
      return true;
    }
    auto copy = std::make_shared<Object>(o);
    copy->Time = *time;
    if (file) copy->FileID = copy->ID;
    replaced.emplace_back(it, std::move(copy));
    return true;
  };
  if (all) {
    auto next_fresh = fresh.begin();
    for (auto it = objects.begin(); it != objects.end(); ++it) {
      const bool checked = next_fresh != fresh.end() && *next_fresh == it;
      if (checked) ++next_fresh;
      if (!check(it, checked)) return read();
    }
  } else {
    for (const auto& it : fresh) {
      if (!check(it, true)) return read();
    }
  }
  for (auto& [it, record] : replaced) it->second = std::move(record);
  for (const auto& it : dropped) objects.erase(it);

  if (!one_time) {
    state.seconds.clear();
    for (const auto& [sha, secs] : all_seconds) state.seconds.emplace(sha, secs);
  } else {
    for (const auto& [sha, secs] : fresh_seconds) state.seconds.emplace(sha, secs);
  }
  state.file_ids.assign(file_ids.begin(), file_ids.end());
  state.previous = history;
  return history;
}

}  // namespace zub::objhistory
