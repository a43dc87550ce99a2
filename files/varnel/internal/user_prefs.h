// The per-user preference file of a stored document, {dir}/{file id}.json,
// kept beside the version store rather than in the document's tree. Every
// version of the format uses the same file and form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/json/value.h"

namespace files::varnel::internal {

std::string UserPrefsPath(std::string_view dir, std::string_view fileID);

// The map in the file; empty when the file is missing. A file id that is not
// one safe path segment is refused (ErrUnsafePathSegment of
// foundation/fileutil), so that no id reaches a file outside `dir`.
[[nodiscard]] base::Result<base::json::Map> ReadUserPrefs(std::string_view dir, std::string_view fileID);

// Replaces the file in one step (a temporary file beside it and a rename), so
// that a reader never sees half of it: missing folders are made with mode
// 0755 and a new file with 0666, both before the umask; an existing file
// keeps its mode. The file id must be one safe path segment.
[[nodiscard]] base::Error WriteUserPrefs(std::string_view dir, std::string_view fileID, const base::json::Map& prefs);

// The preferences of a document that is read only to be stored, gathered
// one member at a time and kept as the members' encoded text rather than as
// a map: before the text held passes `held_limit`, it is sorted and moved to
// an unnamed temporary file as one run (the runs one after another in one
// file), and the file's text is made by merging the runs. A large document's preferences (one per layer) are so
// never held whole. What it gives is the encoding of the map its members
// make: keys in unsigned byte order, the last value added for a key winning.
class UserPrefsSpool {
 public:
  static constexpr size_t kHeldLimit = 64 * 1024;
  explicit UserPrefsSpool(size_t held_limit = kHeldLimit) : held_limit_(held_limit) {}

  // A value that cannot be encoded is kept as the spool's failure, which
  // WriteTo and Map then give.
  void Add(std::string_view key, const base::json::Value& value);
  bool Empty() const { return runs_.empty() && offsets_.empty(); }
  // The preferences' file text, handed to `out` a piece at a time.
  [[nodiscard]] base::Error WriteTo(const std::function<base::Error(std::string_view)>& out);
  // The map the members make, decoded from that text.
  [[nodiscard]] base::Result<base::json::Map> Map();

 private:
  // The members of one run, sorted: `size` bytes from `start` of the
  // spool's file, or in `bytes` where the file could not take them.
  struct Run {
    bool in_file = false;
    int64_t start = 0;
    int64_t size = 0;
    std::string bytes;
  };
  struct RunReader;
  // Room in the held text for a member of `needed` bytes.
  void Grow(size_t needed);
  // Sorts the held members and keeps the last of each key.
  void SortHeld();
  // Moves the held members into a new run.
  void Spill();

  size_t held_limit_;
  std::string held_;               // members one after another (user_prefs.cpp)
  std::vector<uint32_t> offsets_;  // where each held member starts, in the order added
  std::vector<Run> runs_;          // oldest first
  // The runs in the file, one after another; opened on the first spill.
  // `file_end_` is where the next run starts.
  base::File file_;
  int64_t file_end_ = 0;
  bool file_failed_ = false;  // no more runs go to the file
  base::Error err_;
};

// A document that may hold its preferences spooled: the spool then stands
// for the map, until the map is asked for.
class SpooledUserPrefsHolder {
 public:
  // Null when the preferences are held as a map, or not yet read.
  virtual UserPrefsSpool* SpooledUserPrefs() = 0;
  // The preferences as this spool in place of a map.
  virtual void SetSpooledUserPrefs(std::shared_ptr<UserPrefsSpool> prefs) = 0;

 protected:
  ~SpooledUserPrefsHolder() = default;
};

// WriteUserPrefs of the spool's text.
[[nodiscard]] base::Error WriteUserPrefs(std::string_view dir, std::string_view fileID, UserPrefsSpool& prefs);

// What a document's UserPrefs gives: the stored map, or an empty one when no
// folder is set, the file is missing (silently) or cannot be read or decoded
// (logged as "error reading file prefs: ..." or "error deserializing file
// prefs: ..." at error level).
base::json::Map LoadUserPrefs(std::string_view dir, std::string_view fileID);

}  // namespace files::varnel::internal
