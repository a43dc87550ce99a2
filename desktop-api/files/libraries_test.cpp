#include <gtest/gtest.h>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "zub/commit.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;

void ExpectInvalid(const base::Error& err, const std::string& field, const std::string& text) {
  const auto* invalid = base::As<apiutil::ValidationError>(err);
  ASSERT_NE(invalid, nullptr) << err.Message();
  EXPECT_EQ(invalid->Field, field);
  EXPECT_EQ(err.Message(), text);
}

class FilesLibrariesTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    file_ = StoreCorpusFile("sketch/pickadate.js--website.sketch", "Website");
  }
  // A reference document folder zipped into a package; stored like the corpus files.
  std::string StoreReference(const std::string& name, const std::string& display) {
    const fs::path package = tmp_ / (name + ".sketch");
    testutil::MustRun("cd '" + (testutil::SharedDir() / "corpus/sketch-reference/121" / name).string() +
                      "' && zip -qr '" + package.string() + "' .");
    return StoreCorpusFile(package.string(), display);
  }
  // python3's reading of a JSON blob at HEAD, printed through `expr` (the value is `j`).
  std::string PyJSON(const std::string& blob, const std::string& expr) {
    return Trimmed("git show HEAD:" + blob + " | /usr/bin/python3 -c 'import json,sys; j=json.load(sys.stdin); print(" +
                   expr + ")'");
  }
  std::shared_ptr<zub::Commit> Add(const std::vector<zub::LibraryFile>& libs, const std::string& sha = "HEAD",
                                   const std::string& branch = "master") {
    auto made = svc_->AddLibraries(bg_, *Resolve(sha, branch), libs);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made ? *made : nullptr;
  }
  std::string file_;
  const std::string lib_a_ = base::NewUUID();
  const std::string lib_b_ = base::NewUUID();
};

TEST_F(FilesLibrariesTest, AddWritesProjectMetaAndCommitMeta) {
  ASSERT_TRUE(Add({{.FileID = lib_a_, .Name = "Alpha"}}));
  EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), "Started using “Alpha” as a library");
  // A listed library given again replaces its record and counts in the message.
  ASSERT_TRUE(Add({{.FileID = lib_b_, .Name = "Beta", .Type = "sketch"}, {.FileID = lib_a_, .Name = "Alpha 2"}}));
  EXPECT_EQ(PyJSON("project.json", "sorted((k, v) for k, v in j[\"libraries\"].items())"),
            "[('" + std::min(lib_a_, lib_b_) + "', " +
                (lib_a_ < lib_b_ ? "{'fileId': '" + lib_a_ + "', 'name': 'Alpha 2'}), ('" + lib_b_ +
                                       "', {'fileId': '" + lib_b_ + "', 'name': 'Beta', 'type': 'sketch'})]"
                                 : "{'fileId': '" + lib_b_ + "', 'name': 'Beta', 'type': 'sketch'}), ('" + lib_a_ +
                                       "', {'fileId': '" + lib_a_ + "', 'name': 'Alpha 2'})]"));
  EXPECT_EQ(PyJSON("commit.json", "j"), "{'type': 'LIBRARY_ADDED', 'fileIds': ['" + lib_b_ + "', '" + lib_a_ + "']}");
  EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), "Started using 2 files as libraries");
  // Checked out on the current branch: nothing differs from the head.
  EXPECT_EQ(Git("git status --porcelain"), "");
  EXPECT_EQ(Trimmed("git fsck --no-progress --no-dangling 2>&1"), "");
}

TEST_F(FilesLibrariesTest, RemoveWritesProjectMetaAndMessages) {
  ASSERT_TRUE(Add({{.FileID = lib_a_, .Name = "Alpha"}, {.FileID = lib_b_, .Name = "Beta"}}));
  auto removed = svc_->RemoveLibraries(bg_, *Resolve("HEAD"), {base::NewUUID(), lib_a_, base::NewUUID()});
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), "Stopped using 3 files as libraries");
  EXPECT_EQ(PyJSON("project.json", "list(j[\"libraries\"])"), "['" + lib_b_ + "']");
  EXPECT_EQ(PyJSON("commit.json", "(j[\"type\"], len(j[\"fileIds\"]), j[\"fileIds\"][1])"),
            "('LIBRARY_REMOVED', 3, '" + lib_a_ + "')");
  removed = svc_->RemoveLibraries(bg_, *Resolve("HEAD"), {lib_b_});
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), "Stopped using “Beta” as a library");
  EXPECT_EQ(PyJSON("project.json", "j"), "{'libraries': {}}");
  EXPECT_EQ(Git("git status --porcelain"), "");
}

TEST_F(FilesLibrariesTest, RemovingALibraryWithoutANameSaysSo) {
  // A record without a name, as another client may have written it.
  Git("printf '{\"libraries\":{\"" + lib_a_ + "\":{\"fileId\":\"" + lib_a_ +
      "\"}}}' > project.json && git add project.json && git commit -qm libs");
  auto removed = svc_->RemoveLibraries(bg_, *Resolve("HEAD"), {lib_a_});
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(Trimmed("git log -1 --format=%B HEAD"), "Stopped using library");
}

TEST_F(FilesLibrariesTest, RefusalsCommitNothing) {
  ASSERT_TRUE(Add({{.FileID = lib_a_, .Name = "Alpha"}}));
  const std::string older = Trimmed("git rev-parse HEAD^");
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::function<void(const base::Error&)> check;
  };
  auto add = [&](std::vector<zub::LibraryFile> libs, std::string sha = "HEAD") {
    return [this, libs, sha] {
      auto r = svc_->AddLibraries(bg_, *Resolve(sha), libs);
      return r ? base::Error() : r.error();
    };
  };
  auto remove = [&](std::vector<std::string> ids, std::string sha = "HEAD") {
    return [this, ids, sha] {
      auto r = svc_->RemoveLibraries(bg_, *Resolve(sha), ids);
      return r ? base::Error() : r.error();
    };
  };
  auto text = [](std::string want) { return [want](const base::Error& e) { EXPECT_EQ(e.Message(), want); }; };
  const Case kCases[] = {
      {"already listed, other name", add({{.FileID = lib_a_, .Name = "Other", .BranchID = "b"}}),
       [](const base::Error& e) { EXPECT_TRUE(base::Is(e, apiutil::ErrLibrariesAlreadyExist)); }},
      {"none listed", remove({lib_b_}),
       [](const base::Error& e) { EXPECT_TRUE(base::Is(e, apiutil::ErrLibrariesDidNotExist)); }},
      {"no file id", add({{.FileID = lib_b_, .Name = "B"}, {.Name = "C"}}), text("library is missing file ID")},
      {"no name", add({{.FileID = lib_b_}}), text("library is missing name")},
      {"no libraries", add({}), text("at least 1 library is required")},
      {"no ids", remove({}), text("at least 1 library is required")},
      {"older commit, add", add({{.FileID = lib_b_, .Name = "B"}}, older),
       [](const base::Error& e) { ExpectInvalid(e, "sha", "the commit is not the head of the branch"); }},
      {"older commit, remove", remove({lib_a_}, older),
       [](const base::Error& e) { ExpectInvalid(e, "sha", "the commit is not the head of the branch"); }},
      {"uncommitted changes", [&] {
         testutil::WriteFileOrDie(fs::path(repo_) / "stray.json", "{}");
         base::Error err = add({{.FileID = lib_b_, .Name = "B"}})();
         fs::remove(fs::path(repo_) / "stray.json");
         return err;
       },
       [](const base::Error& e) { EXPECT_NE(base::As<apiutil::UncommittedChangesError>(e), nullptr) << e.Message(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string head = Trimmed("git rev-parse HEAD");
    base::Error err = c.call();
    ASSERT_TRUE(err);
    c.check(err);
    EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  }
}

TEST_F(FilesLibrariesTest, AnotherBranchLeavesTheWorkingTreeAlone) {
  auto project = store_->GetProject(project_id_);
  ASSERT_TRUE(project.has_value());
  auto feature = (*project)->CreateBranch(**(*project)->GetBranch("master"), "Feature", "");
  ASSERT_TRUE(feature.has_value()) << feature.error().Message();
  const std::string head = Trimmed("git rev-parse HEAD");
  ASSERT_TRUE(Add({{.FileID = lib_a_, .Name = "Alpha"}}, "HEAD", (*feature)->ID));
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/master");
  EXPECT_FALSE(fs::exists(fs::path(repo_) / "project.json"));
  EXPECT_EQ(Git("git status --porcelain"), "");
  EXPECT_EQ(Trimmed("git show refs/heads/" + (*feature)->ID + ":project.json | /usr/bin/python3 -c "
                    "'import json,sys; print(list(json.load(sys.stdin)[\"libraries\"]))'"),
            "['" + lib_a_ + "']");
}

}  // namespace
}  // namespace desktopapi::files
