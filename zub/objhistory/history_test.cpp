// Keys, validity and the JSON form of histories and records.
#include "zub/objhistory/history.h"

#include <gtest/gtest.h>

namespace zub::objhistory {
namespace {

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
