// The info record of a stored document, read on its own from a commit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"

namespace zub::file::varnelfile {

struct Info {
  std::string ID;
  std::string OriginalID;
  std::string Type;
  int64_t Version = 0;
  std::string Name;
  int64_t BuildNumber = 0;
  int64_t DocVersion = 0;
  int64_t CompatibilityVersion = 0;
  std::string AppVersion;
};
constexpr auto JSONFields(const Info*) {
  using base::json::Field;
  return base::json::Fields(Field{"id", &Info::ID}, Field{"originalId", &Info::OriginalID}, Field{"type", &Info::Type},
                            Field{"version", &Info::Version}, Field{"name", &Info::Name},
                            Field{"applicationBuildNumber", &Info::BuildNumber},
                            Field{"applicationDocumentVersion", &Info::DocVersion},
                            Field{"applicationCompatibilityVersion", &Info::CompatibilityVersion},
                            Field{"applicationVersion", &Info::AppVersion});
}

// Reads a path of a commit's tree.
using EntryContentsFunc = std::function<base::Result<std::string>(std::string_view path)>;

// "<file id>.varnel/info" read through `entry_contents` and decoded.
base::Result<Info> ReadInfoFromCommit(std::string_view file_id, const EntryContentsFunc& entry_contents);

// The same for anything with EntryContents (a zub::Commit).
template <class C>
base::Result<Info> ReadInfoFromCommit(std::string_view file_id, C& commit) {
  return ReadInfoFromCommit(file_id, EntryContentsFunc([&commit](std::string_view path) {
                              return commit.EntryContents(path);
                            }));
}

}  // namespace zub::file::varnelfile
