/*
 * Turns object records and commit histories into their keys and JSON text, and recycles map nodes
 * from one history to the next. A history starts empty from a parsed key; its map can be filled
 * through the spare nodes and is then encoded record by record. Both JSON functions go through one
 * record encoder, so a record looks the same alone or inside a history.
 */
#include "zub/objhistory/history.h"

#include <time.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/json/encode.h"
#include "files/varnelref/ref.h"
#include "gitengine/plumbing/object/commit.h"

namespace zub::objhistory {

namespace {

void EncodeObject(base::json::Encoder& enc, const Object& o) {
  enc.BeginMap();
  enc.Key("fileId");
  enc.Text(o.FileID);
  enc.Key("id");
  enc.Text(o.ID);
  enc.Key("objectType");
  enc.Text(o.ObjectType);
  enc.Key("sha");
  enc.Text(o.SHA);
  enc.Key("timestamp");
  enc.Text(RFC3339(o.Time));
  enc.EndMap();
}

}  // namespace

std::string Object::Ref() const {
  files::varnelref::Ref ref;
  // A file record is keyed by its own ID; its FileID is not read here.
  ref.FileID = ObjectType == files::fileapi::kObjectTypeFile ? ID : FileID;
  if (ObjectType != files::fileapi::kObjectTypeFile) {
    ref.ObjectID = ID;
    ref.ObjectType = ObjectType;
  }
  return files::varnelref::ObjectKey(ref);
}

std::string History::Ref() const {
  return files::varnelref::SHAKey(files::varnelref::Ref{.ProjectID = ProjectID, .SHA = SHA});
}

bool History::Valid() const {
  if (ProjectID.empty() || SHA.empty()) return false;
  std::string upper(SHA);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Compared in upper case, so Head and latest are refused too.
  return upper != "HEAD" && upper != "LATEST";
}

void SpareNodes::Take(ObjectMap& objects) {
  nodes_.reserve(nodes_.size() + objects.size());
  // From the last, so that the first key's node is given first.
  while (!objects.empty()) nodes_.push_back(objects.extract(std::prev(objects.end())));
}

void SpareNodes::Put(ObjectMap& objects, ObjectMap::const_iterator hint, std::string_view key, ObjectPtr record) {
  if (nodes_.empty()) {
    objects.insert_or_assign(hint, std::string(key), std::move(record));
    return;
  }
  ObjectMap::node_type node = std::move(nodes_.back());
  nodes_.pop_back();
  // Key and record are both overwritten before the insert, so nothing of the earlier history shows
  // through.
  node.key().assign(key);
  node.mapped() = std::move(record);
  auto it = objects.insert(hint, std::move(node));
  // The key was there: the node is left as it was.
  if (!node.empty()) {
    // The insert gave the entry already holding this key, so only its record is replaced and the
    // unused node goes back for a later Put.
    it->second = std::move(node.mapped());
    nodes_.push_back(std::move(node));
  }
}

History ForRef(std::string_view key) {
  files::varnelref::Ref ref = files::varnelref::Parse(key);
  History h;
  h.ProjectID = ref.ProjectID;
  h.SHA = std::string(gitengine::plumbing::object::TrimSpace(ref.SHA));
  return h;
}

std::string RFC3339(const store::storeapi::Timestamp& time) {
  using namespace std::chrono;
  const auto since = time.When.time_since_epoch();
  // Rounding down, not towards zero, keeps nanos from going negative before 1970: -0.25 s becomes
  // -1 s and 750000000 ns.
  const auto secs = floor<seconds>(since);
  const int64_t nanos = duration_cast<nanoseconds>(since - secs).count();
  // The offset is added first, so that gmtime_r yields the wall clock of the record's zone:
  // 1700000000 with 120 minutes prints 00:13:20, not 22:13:20.
  const time_t local = static_cast<time_t>(secs.count()) + time.OffsetMinutes * 60;
  tm parts{};
  gmtime_r(&local, &parts);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 250 ms gives 250000000, then .25. As nanos is
    // not zero, the trimming stops at a digit.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  if (time.OffsetMinutes == 0) return out + 'Z';
  // The sign is written separately, so -90 gives -01:30.
  const int off = std::abs(time.OffsetMinutes);
  return out + fmt::format("{}{:02}:{:02}", time.OffsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
}

base::Result<std::string> ObjectJSON(const Object& object) {
  std::string out;
  base::json::Encoder enc(out);
  EncodeObject(enc, object);
  if (enc.Err()) return std::unexpected(enc.Err());
  return out;
}

void EncodeHistory(base::json::Encoder& enc, const History& history) {
  enc.BeginMap();
  enc.Key("projectId");
  enc.Text(history.ProjectID);
  enc.Key("sha");
  enc.Text(history.SHA);
  enc.Key("objects");
  enc.BeginMap();
  for (const auto& [key, object] : history.Objects) {
    enc.Key(key);
    EncodeObject(enc, *object);
  }
  enc.EndMap();
  enc.EndMap();
}

base::Result<std::string> HistoryJSON(const History& history) {
  std::string out;
  base::json::Encoder enc(out);
  EncodeHistory(enc, history);
  if (enc.Err()) return std::unexpected(enc.Err());
  return out;
}

}  // namespace zub::objhistory
