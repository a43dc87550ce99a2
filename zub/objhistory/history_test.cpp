// Keys, validity and the JSON form of histories and records.
#include "zub/objhistory/history.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zub::objhistory {
namespace {

// A node taken over from one history carries nothing of it into the next:
// not its key, not its record, and a key already there keeps its place.
TEST(History, SpareNodesCarryNothingOver) {
  auto record = [](std::string id) { return std::make_shared<const Object>(Object{"F", id, "layer", "S", {}, ""}); };
  ObjectMap before;
  for (std::string id : {"a-long-key-beyond-the-small-string-buffer", "b", "c"}) before.emplace(id, record(id));
  SpareNodes spare;
  spare.Take(before);
  EXPECT_TRUE(before.empty());
  ASSERT_EQ(spare.size(), 3u);

  ObjectMap after;
  const ObjectPtr kept = record("x");
  spare.Put(after, after.end(), "x", kept);
  spare.Put(after, after.end(), "y", record("y"));
  const ObjectPtr replaced = record("x2");
  spare.Put(after, after.end(), "x", replaced);  // already there: no node used
  EXPECT_EQ(spare.size(), 1u);
  spare.Put(after, after.begin(), "w", record("w"));  // the last spare node
  spare.Put(after, after.end(), "z", record("z"));    // none left: a new one
  EXPECT_EQ(spare.size(), 0u);

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [key, o] : after) got.emplace_back(key, o->ID);
  const std::vector<std::pair<std::string, std::string>> want = {{"w", "w"}, {"x", "x2"}, {"y", "y"}, {"z", "z"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(after.at("x"), replaced);
  EXPECT_EQ(kept.use_count(), 1) << "the replaced record is let go";
}

TEST(History, KeysAndValidity) {
  History h = ForRef("p:P,s: abc ,f:ignored");
  EXPECT_EQ(h.ProjectID, "P");
  EXPECT_EQ(h.Ref(), "p:P,s:abc");
  EXPECT_TRUE(h.Valid());
  EXPECT_TRUE(h.Objects.empty());
  EXPECT_FALSE(h.Complete);
  for (std::string_view sha : {"HEAD", "Head", "latest", "LATEST", ""}) {
    h.SHA = sha;
    EXPECT_FALSE(h.Valid()) << sha;
  }
  EXPECT_FALSE(ForRef("s:abc").Valid());

  Object file{"F", "F", "file", "S", {}, ""};
  EXPECT_EQ(file.Ref(), "f:F");
  Object layer{"F", "L", "layer", "S", {}, ""};
  EXPECT_EQ(layer.String(), "f:F,ot:layer,o:L");
  EXPECT_TRUE(layer.Valid());
  layer.SHA.clear();
  EXPECT_FALSE(layer.Valid());
}

TEST(History, JSONForm) {
  using namespace std::chrono;
  const auto when = system_clock::time_point(seconds(1700000000)) + milliseconds(250);
  auto record = std::make_shared<const Object>(Object{"F", "L", "layer", "S", {when, 120}, "G"});
  History h;
  h.ProjectID = "P";
  h.SHA = "S";
  h.Objects.emplace(record->Ref(), record);
  EXPECT_EQ(*HistoryJSON(h),
            R"({"projectId":"P","sha":"S","objects":{"f:F,ot:layer,o:L":{"fileId":"F","id":"L",)"
            R"("objectType":"layer","sha":"S","timestamp":"2023-11-15T00:13:20.25+02:00"}}})");
  EXPECT_EQ(RFC3339({system_clock::time_point(seconds(0)), 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(RFC3339({system_clock::time_point(seconds(3600)), -90}), "1969-12-31T23:30:00-01:30");
}

}  // namespace
}  // namespace zub::objhistory
