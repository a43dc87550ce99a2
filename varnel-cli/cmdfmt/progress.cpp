/*
 * Builds progress and entity lines as data-only responses and prints them. The three callbacks
 * each build a response and hand it to PrintLine, which encodes it first and writes it only if
 * that worked. Errors end there, in the log, so the callbacks have nothing to return to the
 * operation that runs them.
 */
#include "varnel-cli/cmdfmt/progress.h"

#include "foundation/logger/logger.h"

namespace cli::cmdfmt {

CliResponse JsonProgress(std::string type, const desktopapi::apiutil::EntityBeingFetched& entity, int64_t total) {
  // The percentage is rounded here, before encoding, so 99.995 is sent as 100; the other values
  // are passed on as they are.
  return DataOnly(FetchProgressLine{.Type = std::move(type),
                                    .EntityType = entity.Type,
                                    .CurrentItem = entity.Number,
                                    .TotalItems = total,
                                    .PercentComplete = Float32ToPrecision(2, entity.PercentComplete),
                                    .Source = entity.Source,
                                    .BytesComplete = entity.BytesReceived,
                                    .Rate = entity.Rate,
                                    .Downloading = entity.Downloading});
}

CliResponse JsonEntities(const std::vector<zub::json::jsonv1::Project>& projects,
                         const std::vector<zub::json::jsonv1::Branch>& branches) {
  EntitiesLine line;
  // insert_or_assign lets the last view of an id win, where insert would keep the first. The maps
  // also sort by id, so the order of the input does not show in the line.
  for (const auto& b : branches) line.Payload.Branches.insert_or_assign(b.ID, b);
  for (const auto& p : projects) line.Payload.Repos.insert_or_assign(p.ID, p);
  return DataOnly(std::move(line));
}

void PrintLine(const CliResponse& line) {
  // On another task nothing could catch an unexpected failure, so a line
  // that does not encode is logged like one that does not write.
  auto text = line.Json();
  if (!text) {
    foundation::logger::Default()->Errorf("could not get json from output: {}", text.error().Message());
    return;
  }
  if (auto n = CmdPrintln(*text); !n) {
    foundation::logger::Default()->Errorf("could not print the progress: {}", n.error().Message());
  }
}

void PrintFetchProgress(const desktopapi::apiutil::EntityBeingFetched& entity, int64_t total) {
  PrintLine(JsonProgress("FETCH_PROGRESS", entity, total));
}

void PrintCloneProgress(const desktopapi::apiutil::EntityBeingFetched& entity, int64_t total) {
  PrintLine(JsonProgress("CLONE_PROGRESS", entity, total));
}

void PrintEntities(const std::vector<zub::json::jsonv1::Project>& projects,
                   const std::vector<zub::json::jsonv1::Branch>& branches) {
  PrintLine(JsonEntities(projects, branches));
}

}  // namespace cli::cmdfmt
