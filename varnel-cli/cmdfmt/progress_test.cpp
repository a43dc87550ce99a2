/*
 * Compares the encoded progress and entity lines with exact JSON text, without printing anything.
 * The lines come straight from JsonProgress and JsonEntities, with pretty printing switched off
 * first because that setting is shared with other tests.
 */
#include "varnel-cli/cmdfmt/progress.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/decode.h"

namespace cli::cmdfmt {
namespace {

using desktopapi::apiutil::EntityBeingFetched;
namespace jsonv1 = zub::json::jsonv1;

TEST(Progress, FetchAndCloneLines) {
  SetPretty(false);
  // The byte count is the largest 64-bit unsigned value: a signed field would turn it negative and
  // a double would lose its last digits.
  const EntityBeingFetched entity{.Type = "project",
                                  .Number = 1,
                                  .PercentComplete = 99.995f,
                                  .Source = "<remote>",
                                  .BytesReceived = 18446744073709551615u,
                                  .Rate = 7,
                                  .Downloading = false};
  EXPECT_EQ(JsonProgress("CLONE_PROGRESS", entity, 4).Json().value_or(""),
            R"({"type":"CLONE_PROGRESS","entityType":"project","currentItem":1,"totalItems":4,"percentComplete":100,)"
            R"("source":"\u003cremote\u003e","bytesComplete":18446744073709551615,"rate":7,"downloading":false})");
  // An entity left at its defaults still gives a line with each member present; nothing is omitted
  // for being zero or false.
  EXPECT_EQ(JsonProgress("FETCH_PROGRESS", EntityBeingFetched{}, 0).Json().value_or(""),
            R"({"type":"FETCH_PROGRESS","entityType":"","currentItem":0,"totalItems":0,"percentComplete":0,)"
            R"("source":"","bytesComplete":0,"rate":0,"downloading":false})");
}

// Sets just the two fields the tests look at; the rest of the view keeps its defaults.
jsonv1::Branch BranchView(std::string id, std::string name) {
  jsonv1::Branch b;
  b.ID = std::move(id);
  b.Name = std::move(name);
  return b;
}

// IsUnsynced is not set, which is why the wanted texts below have it as false.
jsonv1::Project ProjectView(std::string id, std::string branch, bool has_changes) {
  jsonv1::Project p;
  p.ID = std::move(id);
  p.CurrentBranch = std::move(branch);
  p.HasChanges = has_changes;
  return p;
}

TEST(Progress, EntityLineKeysViewsById) {
  SetPretty(false);
  struct Case {
    const char* name;
    std::vector<jsonv1::Project> projects;
    std::vector<jsonv1::Branch> branches;
    const char* want;
  };
  // Empty maps are left out, so with no views the payload is an empty object. The projects go in
  // as p2, p1 and come out as p1, p2.
  const Case kCases[] = {
      {"nothing", {}, {}, R"({"type":"ENTITIES_RECEIVED","payload":{}})"},
      {"projects only",
       {ProjectView("p2", "master", false), ProjectView("p1", "", true)},
       {},
       R"({"type":"ENTITIES_RECEIVED","payload":{"repos":{)"
       R"("p1":{"id":"p1","branchId":"","hasChanges":true,"isUnsynced":false},)"
       R"("p2":{"id":"p2","branchId":"master","hasChanges":false,"isUnsynced":false}}}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonEntities(c.projects, c.branches).Json().value_or(""), c.want);
  }

  // Branches in byte order of their ids; a later view of an id wins.
  const std::string text = JsonEntities({}, {BranchView("b1", "old"), BranchView("B0", "upper"), BranchView("b1", "new")}).Json().value_or("");
  // In byte order the capital B (66) comes before the small b (98), although a case-blind sort
  // would compare the digits and also put B0 first.
  EXPECT_LT(text.find(R"("B0":{)"), text.find(R"("b1":{)")) << text;
  auto line = base::json::Decode(text);
  ASSERT_TRUE(line);
  const base::json::Value* branches = line->Find("payload")->Find("branches");
  ASSERT_NE(branches, nullptr);
  // Three views went in, but two of them share the id b1.
  EXPECT_EQ(branches->AsMap().Size(), 2u);
  EXPECT_EQ(branches->Find("b1")->Find("name")->AsText(), "new");
  EXPECT_EQ(line->Find("payload")->Find("repos"), nullptr);
}

}  // namespace
}  // namespace cli::cmdfmt
