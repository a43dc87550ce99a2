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

#include <string>
#include <string_view>

#include "base/error.h"
#include "zub/objhistory/history.h"

namespace zub::objhistory {

// A record without a SHA or time fails ("object had no sha: <id>", "object
// had no sha timestamp: <id>", around ErrMalformedObject).
[[nodiscard]] base::Result<std::string> Serialize(const History& history);

// Reads a text written by Serialize; times come back in the local zone. Every
// offset is checked against the text (one outside it is ErrMalformedObject),
// and an object entry whose file offset is 0 (its file had no record) is
// dropped rather than filed under a key made from the first line.
[[nodiscard]] base::Result<HistoryPtr> Deserialize(std::string_view text);

}  // namespace zub::objhistory
