/*
 * Pins the JSON text of a changeset response and checks that it survives a round trip. Both tests
 * go through EncodeRecord, and Sample builds the shared input, whose two records differ in which
 * optional parts they fill.
 */
#include "zub/json/jsonv2/changeset.h"

#include <gtest/gtest.h>

namespace zub::json::jsonv2 {
namespace {

using base::json::Value;

ChangesetResponse Sample() {
  ChangesetResponse r;
  r.Changeset = {.ProjectID = "p", .BranchID = "", .ID = "c", .SHA = "WorkingCopySHA", .CompareToSHA = "s0"};
  // The layer record fills each optional key. Its meta lists "name" before "frame", but
  // MetaChanges is a std::map, so "frame" is written first. Value() is the null of a side without
  // the key.
  ChangesetChange layer{.Type = "layer",
                        .ObjectType = "layer",
                        .Status = "edited",
                        .HasPreview = true,
                        .Meta = MetaChanges{{"name", {Value("a"), Value("b")}}, {"frame", {Value(), Value(2.5)}}},
                        .FileID = "f",
                        .PageID = "pg",
                        .LayerID = "l",
                        .ObjectID = "l",
                        .ItemKind = "symbol"};
  // PageID, LayerID and Meta stay unset here: the two ids are left out of the text, while meta is
  // still written, as null.
  ChangesetChange resource{
      .Type = "resource", .ObjectType = "resource", .Status = "added", .FileID = "f", .ObjectID = "r"};
  r.Changeset.Changes = {layer, resource};
  r.Pages.push_back({.ID = "pg", .Name = "Page 1", .ProjectID = "p", .Sha = "s1", .FileID = "f", .Type = "page"});
  return r;
}

TEST(JsonV2Changeset, WritesKeysInOrderAndLeavesEmptyOnesOut) {
  EXPECT_EQ(
      *base::json::EncodeRecord(Sample()),
      R"({"changeset":{"projectId":"p","branchId":"","id":"c","sha":"WorkingCopySHA","compareToSha":"s0",)"
      R"("changes":[{"type":"layer","objectType":"layer","status":"edited","hasPreview":true,)"
      R"("meta":{"frame":[null,2.5],"name":["a","b"]},"fileId":"f","pageId":"pg","layerId":"l","objectId":"l"},)"
      R"({"type":"resource","objectType":"resource","status":"added","hasPreview":false,"meta":null,)"
      R"("fileId":"f","objectId":"r"}]},)"
      R"("pages":[{"id":"pg","name":"Page 1","projectId":"p","sha":"s1","fileId":"f","type":"page","order":0}]})");

  // The opposite case: the empty changes list is still written as [], the empty lists beside the
  // changeset vanish, and additionalSize appears because 12 is not zero.
  ChangesetResponse empty;
  empty.Changeset.AdditionalSize = 12;
  EXPECT_EQ(*base::json::EncodeRecord(empty),
            R"({"changeset":{"projectId":"","branchId":"","id":"","sha":"","compareToSha":"","changes":[],)"
            R"("additionalSize":12}})");
}

TEST(JsonV2Changeset, StoredBytesDecodeBackToTheSameResponse) {
  std::string bytes = *base::json::EncodeRecord(Sample());
  auto decoded = base::json::DecodeRecord<ChangesetResponse>(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  const ChangesetResponse& back = *decoded;
  // Comparing the re-encoded text covers each written key without needing equality operators on
  // the structs.
  EXPECT_EQ(*base::json::EncodeRecord(back), bytes);
  ASSERT_EQ(back.Changeset.Changes.size(), 2u);
  EXPECT_FALSE(back.Changeset.Changes[1].Meta.has_value());
  EXPECT_EQ(back.Changeset.Changes[0].ItemKind, "");  // never stored
}

}  // namespace
}  // namespace zub::json::jsonv2
