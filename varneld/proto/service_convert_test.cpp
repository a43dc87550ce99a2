/*
 * Checks the conversions at three levels. The plain tests feed hand-made views and names to the
 * converters and read the messages back, including empty, unknown and duplicate input. One test
 * hands a serialized Struct to Python to confirm that another protobuf reader sees the same
 * values. The fixture test runs git commands on a real project to get commits without a record and
 * a branch whose parent is gone, so its steps depend on their order.
 */
#include "varneld/proto/service_convert.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "testutil/testutil.h"
#include "varneld/proto/common.pb.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/internal/project_fixture_test.h"
#include "zub/project.h"

namespace varneld::proto {
namespace {

using base::json::Value;

TEST(ServiceConvert, EnumLookups) {
  struct Case {
    // Holding the lookup as a pointer lets one table cover all three enumerations.
    int (*lookup)(std::string_view);
    const char* name;
    int want;
  };
  // The rows with 0 mix real zero values ("active", "PROJECT_CREATED") with misses (empty, wrong
  // case, unknown), because the lookup returns the same number for both. The non-zero rows are
  // what prove that a name was really found.
  const Case kCases[] = {
      {BranchStatusNumber, "active", 0},         {BranchStatusNumber, "paused", 7},
      {BranchStatusNumber, "development", 8},    {BranchStatusNumber, "", 0},
      {BranchStatusNumber, "PAUSED", 0},         {BranchStatusNumber, "nonsense", 0},
      {CommitTypeNumber, "PROJECT_CREATED", 0},  {CommitTypeNumber, "FILE_LIBRARIES_UPDATED", 6},
      {CommitTypeNumber, "NORMAL", 12},          {CommitTypeNumber, "normal", 0},
      {CommitTypeNumber, "", 0},                 {EntityTypeNumber, "branch", 1},
      {EntityTypeNumber, "commit", 2},           {EntityTypeNumber, "layer", 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.lookup(c.name), c.want) << c.name;

  // The fields are filled by position, so reordering the struct would change what this test sends.
  // 1 << 20 is 1048576 bytes.
  desktopapi::apiutil::EntityBeingFetched entity{"branch", 3, 42.5, "receiving", 1 << 20, 99, true};
  auto progress = NewFetchProgress(entity, 7);
  EXPECT_EQ(progress.total_items(), 7u);
  EXPECT_EQ(progress.current_item_type(), varneld::branch);
  EXPECT_EQ(progress.current_item_number(), 3u);
  EXPECT_FLOAT_EQ(progress.current_item_percent_complete(), 42.5f);
  EXPECT_EQ(progress.current_item_source(), "receiving");
  EXPECT_EQ(progress.current_item_bytes_received(), 1u << 20);
  EXPECT_TRUE(progress.current_item_downloading());
}

TEST(ServiceConvert, CommitMessagesSplitAtTheFirstBlankLine) {
  struct Case {
    const char* message;
    const char* title;
    const char* description;
  };
  // The second row shows that a single newline stays in the title. The fifth has four newlines:
  // two are consumed as the separator and two remain at the head of the description.
  const Case kCases[] = {
      {"one line", "one line", ""},
      {"title\nsame paragraph", "title\nsame paragraph", ""},
      {"title\n\nbody", "title", "body"},
      {"title\n\nbody\n\nmore\n", "title", "body\n\nmore\n"},
      {"title\n\n\n\nafter two", "title", "\n\nafter two"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    auto [title, description] = SplitCommitMessage(c.message);
    EXPECT_EQ(title, c.title) << c.message;
    EXPECT_EQ(description, c.description) << c.message;
  }
}

TEST(ServiceConvert, ViewsToMessages) {
  jsonv1::Branch view;
  view.ID = "b";
  view.Status = "paused";
  view.Parent = "p";
  // This start sha, and the MetaOnly flag below, are set to non-default values on purpose: the
  // checks for an empty started_at_sha and a false meta_only mean something only if the view had
  // something to copy.
  view.StartedAtSHA = "s";
  view.Head = "h";
  view.MetaOnly = true;
  view.ChildBranchIDs = std::vector<std::string>{"c"};
  auto branch = NewBranch(view);
  EXPECT_EQ(branch.status(), varneld::paused);
  EXPECT_EQ(branch.parent_id(), "p");
  EXPECT_EQ(branch.head(), "h");
  EXPECT_EQ(branch.started_at_sha(), "");
  EXPECT_FALSE(branch.meta_only());
  view.Status = "";
  // An empty status and the name "active" both end as number 0.
  EXPECT_EQ(NewBranch(view).status(), varneld::active);

  auto entities = NewFetchedEntities({}, {});
  EXPECT_EQ(entities.branches_size(), 0);
  jsonv1::Project project;
  project.ID = "p1";
  project.CurrentBranch = "b1";
  // The same view is passed twice to show that duplicates are kept: two branches come out.
  entities = NewFetchedEntities({project}, {view, view});
  ASSERT_EQ(entities.projects_size(), 1);
  EXPECT_EQ(entities.projects(0).current_branch_id(), "b1");
  EXPECT_EQ(entities.branches_size(), 2);

  jsonv1::Commit merge, bogus;
  merge.Parents = {"a", "b"};
  merge.Type = "MERGE";
  // A type the schema does not know is not an error; it arrives as 0, checked below as
  // PROJECT_CREATED.
  bogus.Type = "bogus";
  auto commits = NewCommits({merge, bogus});
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].type(), varneld::MERGE);
  EXPECT_EQ(commits[0].parents_size(), 2);
  EXPECT_EQ(commits[1].type(), varneld::PROJECT_CREATED);

  jsonv2::ChangesetResponse response;
  response.Changeset.ID = "cs";
  // One change with metadata and one without, to show that presence itself is carried over and not
  // merely the content.
  jsonv2::ChangesetChange layer, resource;
  layer.Type = "layer";
  layer.Meta = jsonv2::MetaChanges{{"a", {Value(int64_t{1}), Value("x")}}};
  resource.Type = "resource";
  response.Changeset.Changes = {layer, resource};
  jsonv1::Layer view_layer;
  view_layer.Width = 1.5;
  view_layer.Order = 3;
  response.Layers.push_back(view_layer);
  auto message = NewChangesetResponse(response);
  EXPECT_EQ(message.changeset().id(), "cs");
  ASSERT_EQ(message.changeset().changes_size(), 2);
  EXPECT_TRUE(message.changeset().changes(0).has_meta());
  EXPECT_FALSE(message.changeset().changes(1).has_meta());
  EXPECT_EQ(message.pages_size(), 0);
  ASSERT_EQ(message.layers_size(), 1);
  EXPECT_EQ(message.layers(0).order(), 3);
  EXPECT_DOUBLE_EQ(message.layers(0).width(), 1.5);
}

TEST(ServiceConvert, MapToStructMeansWhatPythonReads) {
  // Covers the JSON kinds a metadata value can take: integer, string, null, boolean, fraction,
  // object and empty list.
  jsonv2::MetaChanges map{{"a", {Value(int64_t{1}), Value("x")}},
                          {"b", {Value(), Value(true)}},
                          {"nested", {Value(base::json::Map{{"k", Value(2.5)}}), Value(base::json::List{})}}};
  google::protobuf::Struct s = MapToStruct(map);
  // A check inside this process first, so a wrong conversion shows up before Python is involved.
  ASSERT_EQ(s.fields().at("a").list_value().values(0).number_value(), 1);
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "struct.bin", s.SerializeAsString());
  // The script opens struct.bin by its bare name, so it has to run in the directory passed as the
  // last argument. Struct numbers come back as floats, but Python holds 1.0 == 1 to be true, so
  // the comparison with the literal still works.
  std::string out = testutil::MustRun(
      "/usr/bin/python3 -c 'import json\n"
      "from google.protobuf import struct_pb2, json_format\n"
      "s = struct_pb2.Struct.FromString(open(\"struct.bin\",\"rb\").read())\n"
      "want = {\"a\": [1, \"x\"], \"b\": [None, True], \"nested\": [{\"k\": 2.5}, []]}\n"
      "print(json_format.MessageToDict(s) == want)'",
      dir.path());
  // The newline is the one that print adds.
  EXPECT_EQ(out, "True\n");
}

// The base class supplies the project under test, project_, and the test body works on it through
// git commands and store calls.
class ZubConvert : public zub::internal::ProjectTest {};

TEST_F(ZubConvert, CommitsAndBranches) {
  // Git makes each -m a paragraph of its own and ends the message with a newline, giving
  // "Title\n\nBody\n\nMore\n". The split at the first blank line therefore leaves "Body\n\nMore\n"
  // as the description.
  Git("git commit -q --allow-empty -m 'Title' -m 'Body' -m 'More'");
  auto commit = project_->GetCommit(Trimmed("git rev-parse HEAD"));
  ASSERT_TRUE(commit) << commit.error().Message();
  auto message = NewCommitFromZub(**commit);
  EXPECT_EQ(message.title(), "Title");
  EXPECT_EQ(message.description(), "Body\n\nMore\n");
  EXPECT_EQ(message.user_name(), "A");
  EXPECT_EQ(message.parents_size(), 1);
  EXPECT_TRUE(message.time().ends_with("Z")) << message.time();
  // Committing the removal of commit.json makes a commit whose tree lacks the record.
  // --ignore-unmatch keeps the removal from failing when there is no such file, and --allow-empty
  // lets the commit go through even then.
  Git("git rm -q --ignore-unmatch commit.json && git commit -q --allow-empty -m plain");
  auto plain = project_->GetCommit(Trimmed("git rev-parse HEAD"));
  ASSERT_TRUE(plain);
  auto plain_message = NewCommitFromZub(**plain);
  EXPECT_EQ(plain_message.type(), varneld::PROJECT_CREATED);
  EXPECT_EQ(plain_message.file_ids_size(), 0);

  SetMeta("master", "status", "active");
  auto master = project_->GetBranch("master");
  ASSERT_TRUE(master) << master.error().Message();
  auto converted = NewZubBranch(**master);
  EXPECT_EQ(converted.id(), "master");
  EXPECT_EQ(converted.head(), Trimmed("git rev-parse master"));
  // master has no parent, which is a success with a null pointer and not an error, so no panic is
  // expected here.
  EXPECT_EQ(converted.parent_id(), "");
  // In the one time form of every answer, the branch's JSON view's.
  EXPECT_EQ(converted.created_at(), zub::json::jsonv1::TimeText((*master)->CreatedAt()));
  EXPECT_EQ(converted.updated_at(), zub::json::jsonv1::TimeText((*master)->UpdatedAt()));

  // A branch whose parent has metadata but no branch of its own.
  auto lost = project_->CreateBranch(**master, "lost", "");
  ASSERT_TRUE(lost) << lost.error().Message();
  auto made = project_->CreateBranch(**lost, "child", "");
  ASSERT_TRUE(made) << made.error().Message();
  // Runs after child was created from lost, and deletes only the git branch, leaving the metadata.
  // -D is needed because git could refuse -d for an unmerged branch. The child is fetched again
  // afterwards.
  Git("git branch -q -D " + (*lost)->ID);
  auto child = project_->GetBranch((*made)->ID);
  ASSERT_TRUE(child) << child.error().Message();
  auto parent = (*child)->Parent();
  // Guards the setup: if the parent were still found, the conversion would rightly not throw and
  // the test would prove nothing.
  ASSERT_FALSE(parent) << "the fixture's parent was found";
  try {
    NewZubBranch(**child);
    // Reached only when nothing was thrown; without it a missing panic would pass unnoticed.
    ADD_FAILURE() << "no panic";
  } catch (const base::Panic& e) {
    // The cause is taken from the Parent() call made above, so the whole text can be compared
    // without fixing the store's wording here.
    EXPECT_EQ(std::string(e.what()),
              "unable to convert *zub.Branch " + (*made)->ID + " to *proto.Branch due to missing parent: " +
                  parent.error().Message());
  }
}

}  // namespace
}  // namespace varneld::proto
