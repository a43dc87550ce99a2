/*
 * Fills a branch message with a different value in each field, converts it and compares the whole
 * encoded view. The same message then runs through a table of status numbers.
 */
#include "varneld/proto/converters.h"

#include <gtest/gtest.h>

#include "base/json/record.h"

namespace varneld::proto {
namespace {

TEST(NewJSONBranch, FieldsAndStatusNames) {
  varneld::Branch b;
  b.set_id("b1");
  b.set_name("Feature");
  b.set_description("d");
  b.set_user_name("Ann");
  b.set_user_id("u1");
  b.set_created_at("2024-01-02T03:04:05.000Z");
  b.set_updated_at("2024-01-03T03:04:05.000Z");
  b.set_status(varneld::archived);
  b.set_parent_id("master");
  b.set_started_at_sha("aaaa");  // not carried over
  b.set_head("bbbb");
  b.set_merge_sha("cccc");
  b.set_merged_into_branch_id("b0");
  b.set_diverged_from_branch_id("b2");
  b.set_project_id("p1");
  b.set_original_started_at_sha("dddd");
  b.set_meta_only(true);  // not carried over
  // Because no two values are equal, a field copied from the wrong place changes the text. The
  // start SHA and the meta-only flag were set above, yet must print as "" and false.
  auto text = base::json::EncodeRecord(NewJSONBranch(b));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"b1","name":"Feature","description":"d","userName":"Ann","userId":"u1",)"
            R"("createdAt":"2024-01-02T03:04:05.000Z","updatedAt":"2024-01-03T03:04:05.000Z","status":"archived",)"
            R"("parent":"master","startedAtSha":"","head":"bbbb","mergeSha":"cccc","mergedIntoBranchId":"b0",)"
            R"("divergedFromBranchId":"b2","projectId":"p1","originalStartedAtSha":"dddd","metaOnly":false,)"
            R"("childBranchIDs":null})");

  // 9 and -1 have no name in the enum and fall back to "active", the name of 0.
  const std::pair<int, const char*> kStatuses[] = {{0, "active"}, {1, "wip"},    {6, "merged"},
                                                   {8, "development"}, {9, "active"}, {-1, "active"}};
  for (auto [number, name] : kStatuses) {
    b.set_status(static_cast<varneld::BranchStatus>(number));
    EXPECT_EQ(NewJSONBranch(b).Status, name) << number;
  }
}

}  // namespace
}  // namespace varneld::proto
