// The progress and entity lines that commands hand to the operations and to
// the service client as callbacks. The callbacks may run on the operations'
// own tasks; each writes one whole line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "desktop-api/apiutil/progress.h"
#include "varnel-cli/cmdfmt/output.h"
#include "zub/json/jsonv1/views.h"

namespace cli::cmdfmt {

// A "FETCH_PROGRESS" or "CLONE_PROGRESS" line.
struct FetchProgressLine {
  std::string Type;
  std::string EntityType;
  int64_t CurrentItem = 0;
  int64_t TotalItems = 0;
  float PercentComplete = 0;  // rounded to two decimals
  std::string Source;
  uint64_t BytesComplete = 0;
  uint64_t Rate = 0;
  bool Downloading = false;
};
constexpr auto JSONFields(const FetchProgressLine*) {
  using base::json::Field;
  return base::json::Fields(
      Field{"type", &FetchProgressLine::Type}, Field{"entityType", &FetchProgressLine::EntityType},
      Field{"currentItem", &FetchProgressLine::CurrentItem}, Field{"totalItems", &FetchProgressLine::TotalItems},
      Field{"percentComplete", &FetchProgressLine::PercentComplete}, Field{"source", &FetchProgressLine::Source},
      Field{"bytesComplete", &FetchProgressLine::BytesComplete}, Field{"rate", &FetchProgressLine::Rate},
      Field{"downloading", &FetchProgressLine::Downloading});
}

// The "ENTITIES_RECEIVED" line: the discovered branches and projects by id.
struct EntitiesPayload {
  std::map<std::string, zub::json::jsonv1::Branch> Branches;
  std::map<std::string, zub::json::jsonv1::Project> Repos;
};
constexpr auto JSONFields(const EntitiesPayload*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field{"branches", &EntitiesPayload::Branches, kOmitEmpty},
                            Field{"repos", &EntitiesPayload::Repos, kOmitEmpty});
}
struct EntitiesLine {
  std::string Type = "ENTITIES_RECEIVED";
  EntitiesPayload Payload;
};
constexpr auto JSONFields(const EntitiesLine*) {
  using base::json::Field;
  return base::json::Fields(Field{"type", &EntitiesLine::Type}, Field{"payload", &EntitiesLine::Payload});
}

// A data-only response holding a fetch or clone progress line.
CliResponse JsonProgress(std::string type, const desktopapi::apiutil::EntityBeingFetched& entity, int64_t total);
// A data-only response holding the entity line; a later view of the same id
// replaces an earlier one.
CliResponse JsonEntities(const std::vector<zub::json::jsonv1::Project>& projects,
                         const std::vector<zub::json::jsonv1::Branch>& branches);

// The callbacks. A line that cannot be written is logged: the command goes
// on, and its final response reports how it ended.
void PrintFetchProgress(const desktopapi::apiutil::EntityBeingFetched& entity, int64_t total);
void PrintCloneProgress(const desktopapi::apiutil::EntityBeingFetched& entity, int64_t total);
void PrintEntities(const std::vector<zub::json::jsonv1::Project>& projects,
                   const std::vector<zub::json::jsonv1::Branch>& branches);

// Writes a progress or entity line to standard output.
void PrintLine(const CliResponse& line);

}  // namespace cli::cmdfmt
