/*
 * Runs the list, metadata, library and validation operations against a real git repository and
 * compares their answers with what git and Python report independently. Fixtures store corpus
 * documents as commits, and a descriptor is then resolved for the state under test. Because a
 * descriptor is tied to the state it was resolved from, the tests resolve again after committing.
 * The last test uses a bare descriptor to check the refusals.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/json/record.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "zub/branch_draft.h"

namespace desktopapi::files::testing {
namespace {

// A final newline adds no empty entry: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class FilesListTest : public FilesTest {
 protected:
  // The ids of the commit's stored files, in git's order.
  std::vector<std::string> GitFileIDs(const std::string& sha) {
    // The sed filter prints only names ending in .varnel, with the ending removed, so entries such
    // as project.json drop out.
    return Lines(Git("git ls-tree --name-only " + sha + " | sed -n 's/\\.varnel$//p'"));
  }
};

TEST_F(FilesListTest, ListAndMetaAgreeWithGit) {
  const std::string sketch = StoreCorpusFile("sketch/vault--Design-428c04a.sketch", "Design");
  // Taken between the two stores, so it names the commit that holds the sketch but not yet the XD
  // document.
  const std::string older = Trimmed("git rev-parse HEAD");
  const std::string xd = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Prototype");
  const std::string head = Trimmed("git rev-parse HEAD");
  auto d = Resolve("HEAD");
  ASSERT_TRUE(d);

  auto files = svc_->List(bg_, *d);
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  std::vector<std::string> ids;
  for (const auto& f : *files) ids.push_back(f->ID());
  // Compares vectors, so the order must agree with git as well as the ids.
  EXPECT_EQ(ids, GitFileIDs("HEAD"));
  EXPECT_EQ(ids.size(), 2u);

  // Dated where git's first-parent log last lists the file's folder.
  for (const std::string& id : {sketch, xd}) {
    SCOPED_TRACE(id);
    auto view = svc_->Meta(bg_, *d, id);
    ASSERT_TRUE(view.has_value()) << view.error().Message();
    EXPECT_EQ(view->ID, id);
    EXPECT_EQ(view->Sha, head);
    EXPECT_EQ(view->LastChangedAtSHA, Trimmed("git log -1 --first-parent --format=%H " + head + " -- " + id + ".varnel"));
  }
  // The second commit leaves the sketch alone, so its change date must stay at the older commit
  // even though the view is read at HEAD.
  EXPECT_EQ(svc_->Meta(bg_, *d, sketch)->LastChangedAtSHA, older);

  // A well-formed id that was never stored must give the shared no-match error, while the empty id
  // below is refused earlier, by the argument check.
  auto missing = svc_->Meta(bg_, *d, "6f1c1a52-0000-4000-8000-0000000000ff");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), apiutil::ErrNoMatchingFile));
  EXPECT_EQ(missing.error().Message(), "no matching file for fileID");
  auto unnamed = svc_->Meta(bg_, *d, "");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().Message(), "file id is required");
}

TEST_F(FilesListTest, ListLibrariesByKindAgreeWithProjectJSON) {
  // The two lenient flags let this succeed whether or not the project already has a record, so the
  // test does not depend on the fixture's initial state.
  Git("git rm -q --ignore-unmatch project.json && git commit -q --allow-empty -m 'no record'");
  auto bare = Resolve("HEAD");
  ASSERT_TRUE(bare);
  auto none = svc_->ListLibraries(bg_, *bare, "");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // Only the second library has a projectId, which covers both the present and the absent case in
  // the comparison.
  testutil::WriteFileOrDie(fs::path(repo_) / "project.json",
                           R"({"libraries":{"6f1c1a52-0000-4000-8000-00000000000a":{"fileId":"6f1c1a52-0000-4000-8000-00000000000a","name":"Icons","type":"sketch"},)"
                           R"("6f1c1a52-0000-4000-8000-00000000000b":{"fileId":"6f1c1a52-0000-4000-8000-00000000000b","name":"Kit","type":"xd","projectId":"p2","branchName":"main"}}})");
  Git("git add project.json && git commit -qm libraries");
  auto d = Resolve("HEAD");
  ASSERT_TRUE(d);
  // "<fileId> <type> <name> <projectId>" of each record, ours and python's.
  auto ours = [&](std::string_view kind) {
    // A set is used because the order of the libraries is not under test. An absent project id
    // leaves a trailing space, just as Python's print does for an empty last argument.
    std::set<std::string> out;
    auto libs = svc_->ListLibraries(bg_, *d, kind);
    EXPECT_TRUE(libs.has_value()) << libs.error().Message();
    for (const auto& l : *libs) out.insert(l.FileID + " " + l.Type + " " + l.Name + " " + l.ProjectID);
    return out;
  };
  // The membership test mirrors the filter under test: an empty kind matches every record, and any
  // other kind must equal the type.
  auto python = [&](std::string_view kind) {
    auto lines = Lines(Git("git show HEAD:project.json | /usr/bin/python3 -c \"import json, sys\n"
                           "for l in json.load(sys.stdin)['libraries'].values():\n"
                           "    if '" + std::string(kind) + "' in ('', l['type']): "
                           "print(l['fileId'], l['type'], l['name'], l.get('projectId', ''))\""));
    return std::set<std::string>(lines.begin(), lines.end());
  };
  // "ai" matches neither record, so both sides must be empty for it.
  for (std::string_view kind : {"", "sketch", "xd", "ai"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(ours(kind), python(kind));
  }
  // Guards against the comparisons above passing merely because both sides came back empty.
  EXPECT_EQ(ours("sketch").size(), 1u);
}

TEST_F(FilesListTest, ValidateReportsEveryFile) {
  // No files: ok, and an empty results object.
  auto empty = Resolve("HEAD");
  ASSERT_TRUE(empty);
  auto nothing = svc_->Validate(bg_, *empty, {});
  ASSERT_TRUE(nothing.has_value()) << nothing.error().Message();
  EXPECT_TRUE(nothing->Ok);
  // The whole text is compared, so the field names, their order and the empty results object are
  // all fixed here.
  EXPECT_EQ(*base::json::EncodeRecord(*nothing), R"({"projectId":")" + project_id_ +
                                                    R"(","branchId":"master","sha":"HEAD","ok":true,"results":{}})");

  const std::string good = StoreCorpusFile("sketch/vault--Design-428c04a.sketch", "Design");
  const std::string bad = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Prototype");
  // Overwrites one file's info inside its stored tree and commits it, so exactly one of the two
  // files should fail.
  Git("echo '{\"id\": 1}' > " + bad + ".varnel/info && git commit -qam 'break the info'");
  auto d = Resolve("HEAD");
  ASSERT_TRUE(d);
  auto checked = svc_->Validate(bg_, *d, {});
  // The call itself succeeds; the broken file shows up only in the overall flag and in its own
  // entry.
  ASSERT_TRUE(checked.has_value()) << checked.error().Message();
  EXPECT_FALSE(checked->Ok);
  ASSERT_EQ(checked->Results.size(), 2u);
  EXPECT_TRUE(checked->Results.at(good).Ok);
  EXPECT_FALSE(checked->Results.at(bad).Ok);
  // The keys in their order, as python reads them.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c \"import json, sys; d = json.loads(sys.argv[1], object_pairs_hook=list); "
                              "print(' '.join(k for k, _ in d))\" '" + *base::json::EncodeRecord(*checked) + "'"),
            "projectId branchId sha ok results\n");

  // Naming just the good file must give ok although the same commit also holds the broken one.
  auto one = svc_->Validate(bg_, *d, {good});
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->Ok);
  EXPECT_EQ(one->Results.size(), 1u);

  // The working copy of a branch with a draft: the draft's files.
  auto master = store_->GetProject(project_id_);
  ASSERT_TRUE(master.has_value());
  auto branch = (*master)->GetBranch("master");
  ASSERT_TRUE(branch.has_value());
  auto draft = (*branch)->EnableBranchDraft(bg_);
  ASSERT_TRUE(draft.has_value()) << draft.error().Message();
  auto doc = ::files::registry::NewPathReader(testutil::SharedDir() / "corpus/sketch/varlet-design-resources--components.sketch")->Read(bg_);
  ASSERT_TRUE(doc.has_value());
  // WriteFile returns an error that converts to false on success, hence the negated assertion.
  ASSERT_FALSE((*draft)->WriteFile(bg_, *doc));
  auto working = Resolve("WorkingCopySHA");
  ASSERT_TRUE(working);
  auto drafted = svc_->Validate(bg_, *working, {});
  ASSERT_TRUE(drafted.has_value()) << drafted.error().Message();
  EXPECT_EQ(drafted->SHA, "WorkingCopySHA");
  std::set<std::string> keys;
  for (const auto& [id, r] : drafted->Results) keys.insert(id);
  // The draft holds the two committed files as well as the one just written, which is in no
  // commit.
  EXPECT_EQ(keys, (std::set<std::string>{good, bad, (*doc)->ID()}));
  EXPECT_TRUE(drafted->Results.at((*doc)->ID()).Ok);
}

// The operations refuse a descriptor without what they need before they
// touch anything.
TEST_F(FilesListTest, MissingCommitOrBranchIsAValidationError) {
  // Has no project, branch or commit, so an operation that read from it before checking would
  // dereference null.
  Descriptor bare(apiutil::Descriptor{}, "", {}, nullptr, "HEAD");
  struct Case {
    std::string_view name;
    base::Error err;
    std::string_view field, text;
  };
  // Validate names the branch where the others name the commit, because it tests the branch first.
  const Case kCases[] = {
      {"List", svc_->List(bg_, bare).error(), "commit", "no commit provided"},
      {"ListLibraries", svc_->ListLibraries(bg_, bare, "").error(), "commit", "no commit provided"},
      {"Meta", svc_->Meta(bg_, bare, "x").error(), "commit", "no commit provided"},
      {"Validate", svc_->Validate(bg_, bare, {}).error(), "branch", "no branch provided"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto* v = base::As<apiutil::ValidationError>(c.err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Field, c.field);
    EXPECT_EQ(c.err.Message(), c.text);
  }
}

}  // namespace
}  // namespace desktopapi::files::testing
