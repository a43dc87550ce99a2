// The text form of a history, in which every SHA and file id is written once
// and records refer to them by byte offset:
//
//   p:<project id>,s:<sha>\n                      the history key
//   <sha>[,<unix seconds>];...\n                 every SHA a record names, ascending
//   <file id>,<sha offset>[,<guess offset>];...\n the file records
//   <type>,<id>,<sha offset>,<file offset>[,<guess offset>];...   the others
//
// A history without records is its first line alone. Completeness and
// fractions of seconds are not kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "zub/objhistory/history.h"

namespace zub::objhistory {

// A record without a SHA or time fails ("object had no sha: <id>", "object
// had no sha timestamp: <id>", around ErrMalformedObject).
[[nodiscard]] base::Result<std::string> Serialize(const History& history);
// Serialize into `out`, replacing what it held: a caller that writes one
// history after another keeps one buffer instead of making and freeing a
// large one each time. On failure `out` holds nothing of use.
[[nodiscard]] base::Error SerializeInto(const History& history, std::string& out);

// Reads a text written by Serialize; times come back in the local zone. Every
// offset is checked against the text (one outside it is ErrMalformedObject),
// and an object entry whose file offset is 0 (its file had no record) is
// dropped rather than filed under a key made from the first line.
[[nodiscard]] base::Result<HistoryPtr> Deserialize(std::string_view text);

// The record that Deserialize gives under `key` (an object key, Ref of
// Object), or null, without making the others: every record is still read
// and checked, so the text fails as Deserialize fails it.
[[nodiscard]] base::Result<ObjectPtr> DeserializeObject(std::string_view text, std::string_view key);

// The local zone's offsets of points in time, remembered per second.
class LocalZone {
 public:
  // None beyond what the clock can hold.
  std::optional<store::storeapi::Timestamp> At(int64_t seconds);

 private:
  std::unordered_map<int64_t, int> offsets_;
};

// What a chain of ReadBack calls knows of the last history it gave back:
// its records are as a read gives them, and so are these facts of them.
struct ReadBackState {
  HistoryPtr previous;
  std::unordered_map<std::string, int64_t> seconds;  // by SHA: the one time its records have
  std::vector<std::string> file_ids;                 // of its file records
  LocalZone zone;
};

// What Deserialize gives for `text`, the text form of `history`, made from
// the history's own records instead of the text wherever that gives the same
// (times in whole seconds in the local zone, a file record's FileID its ID,
// no record whose file has none, not complete); the text is read only when
// a record's fields could not be written and read back as they are. Records
// that the last history given back held under the same key are not checked
// again. The history itself is changed and given back when nothing else
// holds it.
[[nodiscard]] base::Result<HistoryPtr> ReadBack(HistoryPtr history, std::string_view text, ReadBackState& state);

}  // namespace zub::objhistory
