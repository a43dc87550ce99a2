/*
 * Checks the conversion of protocol messages to JSON views from two sides. The table tests build
 * small messages by hand and compare single fields, encoded text and error messages with fixed
 * values, among them numbers without a name and broken change metadata. The round trip starts from
 * views made in-process from a fixture project and a sketch document, copies them field by field
 * into messages and converts these back. Views are mostly compared through their encoded JSON, so
 * field names, field order and the treatment of empty values are checked along with the content.
 */
#include "varneld/proto/convert.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "files/registry/registry.h"
#include "testutil/testutil.h"
#include "varneld/proto/common.pb.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/internal/project_fixture_test.h"

namespace varneld::proto {
namespace {

namespace pb = google::protobuf;

// Only the loop touches mutable_list_value(), so a call without elements would return a Value of
// no kind, not an empty list.
pb::Value List(std::initializer_list<pb::Value> elements) {
  pb::Value v;
  for (const auto& e : elements) *v.mutable_list_value()->add_values() = e;
  return v;
}
// Setting the string picks the string kind, so Text("t") on its own serves below as metadata that
// is not a list.
pb::Value Text(const char* s) {
  pb::Value v;
  v.set_string_value(s);
  return v;
}
// A protobuf Value has a single number kind, a double, so whole numbers go through it as doubles
// too.
pb::Value Number(double d) {
  pb::Value v;
  v.set_number_value(d);
  return v;
}

// Walks the branch, commit and file info converters over numbers with and without a name, and over
// messages in which most fields are unset.
TEST(ConverterTable, NamesNumbersAndAlwaysPresentLists) {
  struct StatusCase {
    int number;
    const char* name;
  };
  // 0, 4 and 8 have names of their own; 9 and -1 have none and must fall back to "active".
  for (auto [number, name] : std::initializer_list<StatusCase>{
           {0, "active"}, {4, "archived"}, {8, "development"}, {9, "active"}, {-1, "active"}}) {
    varneld::Branch b;
    // Enums in proto3 are open, so the cast stores a number that the schema does not name and the
    // converter gets to see it.
    b.set_status(static_cast<varneld::BranchStatus>(number));
    EXPECT_EQ(NewJSONBranch(b).Status, name) << number;
  }
  varneld::Branch b;
  b.set_started_at_sha("s0");
  b.set_meta_only(true);
  EXPECT_EQ(NewJSONBranch(b).StartedAtSHA, "s0");
  EXPECT_TRUE(NewJSONBranch(b).MetaOnly);
  // The list of child branches stays without a value, which is different from a list that is
  // present and empty.
  EXPECT_FALSE(NewJSONBranch(b).ChildBranchIDs.has_value());

  varneld::Commit c;
  // 13 has no name in the enum, so the digits "13" are expected in the text below.
  c.set_type(static_cast<varneld::CommitMetaType>(13));
  // The whole text is compared to pin the field order and to show that parents and fileIds, never
  // filled here, print as [] and are not left out.
  EXPECT_EQ(*base::json::EncodeRecord(NewJSONCommit(c)),
            R"({"sha":"","userName":"","userEmail":"","userId":"","title":"","description":"","time":"",)"
            R"("parents":[],"type":"13","fileIds":[],"sourceBranchId":"","sourceBranchName":"",)"
            R"("destinationBranchId":"","destinationBranchName":""})");
  c.set_type(varneld::MERGE);
  EXPECT_EQ(NewJSONCommit(c).Type, "MERGE");

  struct InfoCase {
    int version;
    int64_t want;
  };
  // 0, 1 and 2 give version 2; 3, 7 and also -2 give version 3, so a negative number must not be
  // taken for an old version.
  for (auto [version, want] : std::initializer_list<InfoCase>{{0, 2}, {1, 2}, {2, 2}, {3, 3}, {7, 3}, {-2, 3}}) {
    varneld::FileInfo msg;
    msg.set_version(version);
    auto info = NewFileAPIInfo(msg);
    EXPECT_EQ(info->Version(), want) << version;
    EXPECT_EQ(info->ID(), "") << version;
    EXPECT_EQ(info->Name(), "") << version;
  }
  varneld::FileInfo msg;
  msg.set_id("i");
  msg.set_name("N");
  msg.set_type("sketch");
  msg.set_app_version("99");
  msg.set_original_id("o");
  // Each getter yields a different text, "i", "N", "sketch", "99" and "o", so two swapped fields
  // would change the joined string.
  auto info = NewFileAPIInfo(msg);
  EXPECT_EQ(info->ID() + info->Name() + info->Type() + info->AppVersion() + info->OriginalID(), "iNsketch99o");
}

// Builds one good response step by step, checks its conversion, then uses it as the base from
// which each broken case is made.
TEST(ConverterTable, ChangeMetadataAndBrokenResponses) {
  varneld::ChangesetResponse resp;
  resp.mutable_changeset()->set_sha("s1");
  // With only the SHA set, changes still prints as [], while the additional size and the lists of
  // files, pages, layers and shared data do not appear in the text.
  EXPECT_EQ(*base::json::EncodeRecord(*NewJSONChangesetResponse(resp)),
            R"({"changeset":{"projectId":"","branchId":"","id":"","sha":"s1","compareToSha":"","changes":[]}})");

  // This change gets no metadata, so its view must hold no Meta at all, which is checked below at
  // index 0.
  varneld::ChangesetChange* plain = resp.mutable_changeset()->add_changes();
  plain->set_type("resource");
  varneld::ChangesetChange* nested = resp.mutable_changeset()->add_changes();
  nested->set_type("layer");
  // The metadata maps a field name to a list of values; the lists here mix texts, a nested struct
  // and a null to take the conversion through nested kinds.
  auto& fields = *nested->mutable_meta()->mutable_fields();
  fields["name"] = List({Text("a"), Text("b")});
  pb::Value inner;
  (*inner.mutable_struct_value()->mutable_fields())["w"] = List({Number(1), Number(2.5)});
  // An explicit null is a kind of its own and converts to null, unlike a Value with no kind set,
  // which is an error in the cases below.
  pb::Value null_value;
  null_value.set_null_value(pb::NULL_VALUE);
  fields["frame"] = List({inner, null_value});
  auto converted = NewJSONChangesetResponse(resp);
  ASSERT_TRUE(converted.has_value()) << converted.error().Message();
  ASSERT_EQ(converted->Changeset.Changes.size(), 2u);
  EXPECT_FALSE(converted->Changeset.Changes[0].Meta.has_value());
  // "frame" is expected before "name" although it was added second, so the text does not depend on
  // the order of insertion.
  EXPECT_EQ(*base::json::EncodeRecord(*converted->Changeset.Changes[1].Meta),
            R"({"frame":[{"w":[1,2.5]},null],"name":["a","b"]})");
  // The 1 prints without a fraction but must still be a double in the view, as it was in the
  // message.
  EXPECT_TRUE(converted->Changeset.Changes[1].Meta->at("frame")[0].Find("w")->AsList()[0].IsDouble());

  // One way to break the good response: spoil changes a copy of it, and message is the exact error
  // text expected from the conversion.
  struct Broken {
    const char* what;
    std::function<void(varneld::ChangesetResponse&)> spoil;
    const char* message;
  };
  // The two metadata cases add an entry "x" to the second change, index 1, beside its valid
  // entries, so one bad entry must fail the whole response.
  for (const auto& [what, spoil, message] : std::vector<Broken>{
           {"no changeset", [](auto& r) { r.clear_changeset(); }, "broken changeset response: no changeset"},
           {"not a list",
            [](auto& r) {
              (*r.mutable_changeset()->mutable_changes(1)->mutable_meta()->mutable_fields())["x"] = Text("t");
            },
            "protostruct: wanted slice got StringValue"},
           {"no kind",
            [](auto& r) {
              (*r.mutable_changeset()->mutable_changes(1)->mutable_meta()->mutable_fields())["x"] = List({pb::Value()});
            },
            "protostruct: unknown kind nil"},
       }) {
    // A fresh copy for each case keeps the damage of one from reaching the next.
    varneld::ChangesetResponse copy = resp;
    spoil(copy);
    auto result = NewJSONChangesetResponse(copy);
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error().Message(), message) << what;
  }
}

// Views made in-process, carried field by field in the service's records and
// converted back, print as they did.
class ConverterRoundTrip : public zub::internal::ProjectTest {};

// Takes a branch, a commit and a changeset response in turn from view to message and back, and
// expects the same encoded text.
TEST_F(ConverterRoundTrip, ViewsOfRealCommitsComeBackAsTheyWere) {
  auto master = project_->GetBranch("master");
  ASSERT_TRUE(master.has_value());
  auto made = project_->CreateBranch(**master, "Feature", "what for");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto branch = jsonv1::NewBranch(made->get());
  // Two checks, because the result can hold an error and, without one, still an empty optional.
  ASSERT_TRUE(branch.has_value() && branch->has_value());
  jsonv1::Branch& bv = **branch;
  bv.ChildBranchIDs.reset();  // not carried
  varneld::Branch bm;
  bm.set_id(bv.ID);
  bm.set_name(bv.Name);
  bm.set_description(bv.Description);
  bm.set_user_name(bv.UserName);
  bm.set_user_id(bv.UserID);
  bm.set_created_at(bv.CreatedAt);
  bm.set_updated_at(bv.UpdatedAt);
  // The view holds the status as a name and the message as a number, so the name is parsed back; a
  // name that the protocol's enum lacks stops the test here.
  varneld::BranchStatus status;
  ASSERT_TRUE(varneld::BranchStatus_Parse(bv.Status, &status)) << bv.Status;
  bm.set_status(status);
  bm.set_parent_id(bv.Parent);
  bm.set_started_at_sha(bv.StartedAtSHA);
  bm.set_head(bv.Head);
  bm.set_merge_sha(bv.MergeSHA);
  bm.set_merged_into_branch_id(bv.MergedIntoBranchID);
  bm.set_diverged_from_branch_id(bv.DivergedFromBranchId);
  bm.set_project_id(bv.ProjectID);
  bm.set_original_started_at_sha(bv.OriginalStartedAtSha);
  bm.set_meta_only(bv.MetaOnly);
  EXPECT_EQ(*base::json::EncodeRecord(NewJSONBranch(bm)), *base::json::EncodeRecord(bv));

  auto commit = (*master)->WriteCommit({{"a", "1"}, {"commit.json", ""}}, "Title", "Body");
  ASSERT_TRUE(commit.has_value()) << commit.error().Message();
  auto cv = jsonv1::NewCommit(**commit);
  ASSERT_TRUE(cv.has_value());
  varneld::Commit cm;
  cm.set_sha(cv->SHA);
  cm.set_user_name(cv->UserName);
  cm.set_user_email(cv->UserEmail);
  cm.set_user_id(cv->UserID);
  cm.set_title(cv->Title);
  cm.set_description(cv->Description);
  cm.set_time(cv->Time);
  for (const auto& p : cv->Parents) cm.add_parents(p);
  varneld::CommitMetaType type;
  // As with the branch status, the view's type name must be one that the protocol's enum knows.
  ASSERT_TRUE(varneld::CommitMetaType_Parse(cv->Type, &type));
  cm.set_type(type);
  for (const auto& f : cv->FileIDs) cm.add_file_ids(f);
  EXPECT_EQ(*base::json::EncodeRecord(NewJSONCommit(cm)), *base::json::EncodeRecord(*cv));

  auto doc = files::registry::NewPathReader(testutil::SharedDir() / "corpus/sketch/vault--Design-428c04a.sketch")
                 ->Read(base::Context::Background());
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  auto pages = (*doc)->Pages();
  // At least one page is needed, as the page and layer views below are made from the first.
  ASSERT_TRUE(pages.has_value() && !pages->empty());
  // The expected response mixes views made from the real document with hand-written values for the
  // changeset, the shared item and the change.
  jsonv2::ChangesetResponse want;
  want.Changeset = {
      .ProjectID = "p", .BranchID = "b", .ID = "c", .SHA = "s1", .CompareToSHA = "s0", .AdditionalSize = 10};
  want.Files.push_back(jsonv1::NewFile(**doc, "p", "s1", "s0", nullptr, "2026-01-02T03:04:05.000Z"));
  auto page = jsonv1::NewPage(pages->front().get(), "p", "s1", nullptr);
  ASSERT_TRUE(page.has_value() && page->has_value());
  want.Pages.push_back(**page);
  auto layers = jsonv1::NewLayers(pages->front()->Items(), "p", "s1", nullptr);
  // The first layer's ID goes into the change below, so an empty list must stop the test here.
  ASSERT_TRUE(layers.has_value() && !layers->empty());
  want.Layers = *layers;
  want.SharedData.push_back({.ProjectID = "p",
                             .SHA = "s1",
                             .FileID = want.Files[0].ID,
                             .ID = "sh",
                             .Name = "Red",
                             .Type = "color",
                             .Version = 2,
                             .LibraryID = "L",
                             .LibraryName = "Lib"});
  // Refers to the first file, page and layer by ID, so those lists have to be filled before this.
  want.Changeset.Changes.push_back(
      {.Type = "layer",
       .ObjectType = "layer",
       .Status = "edited",
       .HasPreview = true,
       .Meta = jsonv2::MetaChanges{{"name", {base::json::Value("a"), base::json::Value()}}},
       .FileID = want.Files[0].ID,
       .PageID = want.Pages[0].ID,
       .LayerID = want.Layers[0].ID,
       .ObjectID = want.Layers[0].ID});

  varneld::ChangesetResponse rm;
  varneld::Changeset* cs = rm.mutable_changeset();
  cs->set_project_id(want.Changeset.ProjectID);
  cs->set_branch_id(want.Changeset.BranchID);
  cs->set_id(want.Changeset.ID);
  cs->set_sha(want.Changeset.SHA);
  cs->set_compare_to_sha(want.Changeset.CompareToSHA);
  cs->set_additional_size(want.Changeset.AdditionalSize);
  for (const auto& ch : want.Changeset.Changes) {
    varneld::ChangesetChange* m = cs->add_changes();
    m->set_type(ch.Type);
    m->set_object_type(ch.ObjectType);
    m->set_status(ch.Status);
    m->set_has_preview(ch.HasPreview);
    m->set_file_id(ch.FileID);
    m->set_page_id(ch.PageID);
    m->set_layer_id(ch.LayerID);
    m->set_object_id(ch.ObjectID);
    // The metadata is written out by hand to match the "a" and null given to the single change
    // above; another change with different metadata would need its own values here.
    pb::Value null_value;
    null_value.set_null_value(pb::NULL_VALUE);
    (*m->mutable_meta()->mutable_fields())["name"] = List({Text("a"), null_value});
  }
  for (const auto& f : want.Files) {
    varneld::File* m = rm.add_files();
    m->set_id(f.ID);
    m->set_name(f.Name);
    m->set_type(f.Type);
    m->set_is_library(f.IsLibrary);
    m->set_application_version(f.ApplicationVersion);
    m->set_application_document_version(f.ApplicationDocumentVersion);
    // The message field has 32 bits, so the view's version is narrowed explicitly; the page order
    // and the other versions below are treated alike.
    m->set_version(static_cast<int32_t>(f.Version));
    m->set_project_id(f.ProjectID);
    m->set_sha(f.Sha);
    m->set_last_changed_at_sha(f.LastChangedAtSHA);
    m->set_updated_at(f.UpdatedAt);
  }
  for (const auto& p : want.Pages) {
    varneld::Page* m = rm.add_pages();
    m->set_id(p.ID);
    m->set_name(p.Name);
    m->set_project_id(p.ProjectID);
    m->set_sha(p.Sha);
    m->set_file_id(p.FileID);
    m->set_type(p.Type);
    m->set_order(static_cast<int32_t>(p.Order));
  }
  for (const auto& l : want.Layers) {
    varneld::Layer* m = rm.add_layers();
    m->set_id(l.ID);
    m->set_name(l.Name);
    m->set_type(l.Type);
    m->set_width(l.Width);
    m->set_height(l.Height);
    m->set_x(l.X);
    m->set_y(l.Y);
    m->set_last_changed_at_sha(l.LastChangedAtSHA);
    m->set_project_id(l.ProjectID);
    m->set_sha(l.Sha);
    m->set_file_id(l.FileID);
    m->set_page_id(l.PageID);
    m->set_updated_at(l.UpdatedAt);
    m->set_order(static_cast<int32_t>(l.Order));
    m->set_library_id(l.LibraryID);
    m->set_library_name(l.LibraryName);
    m->set_version(static_cast<int32_t>(l.Version));
  }
  for (const auto& s : want.SharedData) {
    varneld::SharedItem* m = rm.add_shared_data();
    m->set_project_id(s.ProjectID);
    m->set_sha(s.SHA);
    m->set_file_id(s.FileID);
    m->set_id(s.ID);
    m->set_name(s.Name);
    m->set_type(s.Type);
    m->set_version(static_cast<int32_t>(s.Version));
    m->set_library_id(s.LibraryID);
    m->set_library_name(s.LibraryName);
  }
  auto got = NewJSONChangesetResponse(rm);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A view field that holds something but is not copied into the message above shows up here as a
  // difference in the text.
  EXPECT_EQ(*base::json::EncodeRecord(*got), *base::json::EncodeRecord(want));
}

}  // namespace
}  // namespace varneld::proto
