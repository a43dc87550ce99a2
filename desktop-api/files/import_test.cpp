/*
 * Runs Import on corpus documents against a scratch repository and reads the outcome through git:
 * the commit, its message and metadata, the stored trees and the state of the working copy. Peers
 * play the Sketch and Illustrator plug-ins and must be ready before the import sends to them. XD
 * documents need no plug-in, so the tests about names, ids and refusals are built on those.
 * Descriptors are resolved after the repository has been prepared.
 */
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "desktop-api/files/internal/peers_test.h"
#include "desktop-api/files/internal/upgrade_peer_test.h"
#include "files/fileapi/file.h"
#include "zub/store.h"

namespace desktopapi::files::testing {
namespace {

class FilesImportTest : public FilesTest {
 protected:
  // Import works on a branch's working copy, so the descriptor names that in place of a commit.
  // The branch can be chosen to have the import switch away from the one checked out.
  std::shared_ptr<Descriptor> WorkingCopy(const std::string& branch = "master") {
    return Resolve("WorkingCopySHA", branch,
                   {std::string(kSketchBundle), std::string(kXDBundle), std::string(kIllustratorBundle)});
  }
  static std::string Corpus(const std::string& name) { return (testutil::SharedDir() / "corpus" / name).string(); }
  static std::string Sha256(const std::string& path) {
    return testutil::MustRun("sha256sum '" + path + "' | cut -d' ' -f1");
  }
  // A temporary folder that was never made counts as empty too.
  bool TmpIsEmpty() {
    const fs::path tmp = store_->TmpPath();
    return !fs::exists(tmp) || fs::is_empty(tmp);
  }
};

// Mixes the three kinds, given and missing ids, given and missing names, and one library, so that
// a single commit has to carry all the variants in the order they were asked for.
TEST_F(FilesImportTest, CorpusFilesOfEachKindComeInOneCommit) {
  // The user's documents, outside the store.
  const fs::path outside = tmp_ / "desk";
  fs::create_directories(outside);
  const std::string sketch = (outside / "Geranium--icon.sketch").string();
  const std::string xd = (outside / "CollinsDictionary--prototype.xd").string();
  const std::string ai = (outside / "juxtapo--logo.ai").string();
  fs::copy_file(Corpus("sketch/Geranium--icon.sketch"), sketch);
  fs::copy_file(Corpus("xd/CollinsDictionary--prototype.xd"), xd);
  fs::copy_file(Corpus("ai/juxtapo--logo.ai"), ai);
  // Taken before the import and compared after it, to show that the user's documents keep their
  // exact bytes.
  const std::string sums = Sha256(sketch) + Sha256(xd) + Sha256(ai);
  UpgradePeer sketch_peer(home_ / ".varnel" / kSketchBundle / "sketch.sock", tmp_ / "sketch.jsonl");
  ASSERT_TRUE(sketch_peer.Ready());
  PluginPeer ai_peer("ws", "9001", tmp_ / "ai.jsonl");
  ASSERT_TRUE(ai_peer.Ready());
  auto d = WorkingCopy();
  ASSERT_TRUE(d);

  // Just the XD document gets an id of its own; the other two pass an empty one and have theirs
  // made by the import.
  const std::string xd_id = base::NewUUID();
  std::vector<ImportFileParams> heard;
  auto imported = svc_->Import(bg_, *d, {{sketch, "", "Icons", false}, {xd, xd_id, "", true}, {ai, "", "Logo", false}},
                               [&](const ImportFileParams& p) { heard.push_back(p); });
  ASSERT_TRUE(imported.has_value()) << imported.error().Message();
  const auto& [commit, files] = *imported;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1]->ID(), xd_id);
  EXPECT_EQ(files[1]->Name(), "CollinsDictionary--prototype");
  EXPECT_EQ(files[0]->Type(), "sketch");
  EXPECT_EQ(files[2]->Type(), "illustrator");
  ASSERT_EQ(heard.size(), 3u);
  // The listener is called in the order of the parameters and with final values, so its ids and
  // names match the returned files even where the request left them empty.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(heard[i].FileID, files[i]->ID());
    EXPECT_EQ(heard[i].Name, files[i]->Name());
  }
  EXPECT_TRUE(heard[1].IsLibrary);
  // The path that the listener hears is the user's own, not that of the temporary copy.
  EXPECT_EQ(heard[2].Path, ai);

  // The commit returned is the finalized one, which is checked out as HEAD.
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), commit->SHA());
  // The ids stand in the order of the import, not sorted.
  EXPECT_EQ(Trimmed("git cat-file -p HEAD:commit.json"), R"({"type":"FILE_ADDED","fileIds":[")" + files[0]->ID() +
                                                             R"(",")" + xd_id + R"(",")" + files[2]->ID() + R"("]})");
  EXPECT_EQ(Git("git log -1 --format=%B"), "Added files “Icons\", \"CollinsDictionary--prototype\", \"Logo”\n");
  const std::string stat = Git("git show --stat --format= HEAD");
  for (const auto& f : files) EXPECT_NE(stat.find(f->ID() + ".varnel/"), std::string::npos) << stat;
  // One library among the three is enough to bring project.json into the commit.
  EXPECT_NE(stat.find("project.json"), std::string::npos) << stat;
  EXPECT_EQ(
      CompareJSON(Git("git show HEAD:project.json"), R"({"libraries":{")" + xd_id + R"(":{"fileId":")" + xd_id +
                                                         R"(","name":"CollinsDictionary--prototype","type":"xd"}}})"),
      "same");
  // Nothing is left over: the documents and project.json were all committed, and the checkout
  // matches them.
  EXPECT_EQ(Git("git status --porcelain"), "");
  testutil::MustRun("git fsck --no-progress 2>&1", repo_);

  // The plug-ins saw copies only, and the copies are gone.
  EXPECT_EQ(Sha256(sketch) + Sha256(xd) + Sha256(ai), sums);
  // Had the plug-in been given the original, its path would stand in one of the recorded requests.
  for (const std::string& r : sketch_peer.Requests()) EXPECT_EQ(r.find(sketch), std::string::npos) << r;
  ASSERT_EQ(ai_peer.Requests().size(), 1u);
  EXPECT_EQ(ai_peer.Requests()[0].find(ai), std::string::npos);
  // The id sent to the plug-in is the one the document is stored under, although the caller left
  // it empty.
  EXPECT_NE(ai_peer.Requests()[0].find(R"("fileId": ")" + files[2]->ID()), std::string::npos) << ai_peer.Requests()[0];
  EXPECT_TRUE(TmpIsEmpty());
  // The document committed is the one the plug-in upgraded.
  EXPECT_EQ(files[0]->Info()->AppVersion(), "99.1");
}

// The stored form of a package is fixed by its content: the same document
// under the same id and name gives the same tree, whatever changes how the
// import gets there.
TEST_F(FilesImportTest, SketchPackagesAreStoredAsTheirKnownTrees) {
  struct Case {
    const char* document;
    const char* tree;
  };
  const Case kCases[] = {
      {"Geranium--icon.sketch", "47c04270525c2d1ce5327dfd4ab0af0361c1121c"},
      {"vault--Design-428c04a.sketch", "5d5e04a99861b6c08d8315df220a260bb205c055"},
  };
  // One peer serves both documents; it has to be up before the loop, since each Sketch import asks
  // it for an upgrade.
  UpgradePeer peer(home_ / ".varnel" / kSketchBundle / "sketch.sock", tmp_ / "sketch.jsonl");
  ASSERT_TRUE(peer.Ready());
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.document);
    // Fixed ids, because a random one would give another tree on each run. The first document gets
    // 00000001-1111-4222-8333-444455556666 and the second 00000002 with the same tail, so neither
    // meets the other's folder.
    const std::string id = "0000000" + std::to_string(++n) + "-1111-4222-8333-444455556666";
    auto d = WorkingCopy();
    ASSERT_TRUE(d);
    auto imported = svc_->Import(bg_, *d, {{Corpus(std::string("sketch/") + c.document), id, "Known", false}}, nullptr);
    ASSERT_TRUE(imported.has_value()) << imported.error().Message();
    // Git names a tree by a hash of its content, so one changed byte or file name anywhere in the
    // stored folder changes this id.
    EXPECT_EQ(Trimmed("git rev-parse HEAD:" + id + ".varnel"), c.tree);
  }
  testutil::MustRun("git fsck --strict --no-progress 2>&1", repo_);
}

TEST_F(FilesImportTest, OneFileWithoutNameOrIdIsNamedAfterItsPath) {
  auto d = WorkingCopy();
  ASSERT_TRUE(d);
  // No peer is started, since an XD import does not go through a plug-in.
  auto imported = svc_->Import(bg_, *d, {{Corpus("xd/Lumo--design.xd"), "", "", false}}, nullptr);
  ASSERT_TRUE(imported.has_value()) << imported.error().Message();
  const auto& file = imported->second.at(0);
  EXPECT_EQ(file->Name(), "Lumo--design");
  EXPECT_TRUE(apiutil::IsFileIDValid(file->ID()));
  EXPECT_EQ(Git("git log -1 --format=%B"), "Added file “Lumo--design”\n");
  // With no match grep prints 0 but exits with 1, which "|| true" hides so that the command does
  // not count as failed. The document is no library, so project.json stays out of the commit.
  EXPECT_EQ(Trimmed("git show --stat --format= HEAD | grep -c project.json || true"), "0");
}

TEST_F(FilesImportTest, RefusalsCommitNothing) {
  StoreCorpusFile("xd/Lumo--design.xd", "Kept");
  const std::string head = Trimmed("git rev-parse HEAD");
  // A good XD document under another spelling of its extension, so the refusal can come from
  // nothing but the name.
  const fs::path upper = tmp_ / "Shout.XD";
  fs::copy_file(Corpus("xd/Lumo--design.xd"), upper);
  const fs::path text = tmp_ / "notes.txt";
  testutil::WriteFileOrDie(text, "x");
  struct Case {
    std::string name;
    ImportFileParams params;
    std::string field;  // of the ValidationError; empty for a plain failure
  };
  const Case kCases[] = {
      {"upper-case extension", {upper.string(), "", "", false}, ""},
      {"other extension", {text.string(), "", "", false}, ""},
      {"no path", {"", "", "", false}, ""},
      {"id outside the repository", {Corpus("xd/Lumo--design.xd"), "../escape", "", false}, "file-id"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = WorkingCopy();
    ASSERT_TRUE(d);
    // A good document goes first in each case, so the test also shows that it is not committed
    // when the one after it is refused.
    auto imported = svc_->Import(bg_, *d, {{Corpus("xd/Lumo--design.xd"), "", "First", false}, c.params}, nullptr);
    ASSERT_FALSE(imported.has_value());
    const auto* invalid = base::As<apiutil::ValidationError>(imported.error());
    // The bad id alone is a ValidationError with a field; the other refusals are plain errors, for
    // which the expected field is empty.
    EXPECT_EQ(invalid ? invalid->Field : "", c.field) << imported.error().Message();
    EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
    // This is the folder that the id would name if it were joined to the repository's path: one
    // level above it.
    EXPECT_FALSE(fs::exists(fs::path(repo_) / "../escape.varnel"));
    // Where the refusal comes from the second document's path, the first is already in the working
    // tree. Removing it gives the next case a clean start.
    Git("git clean -fdq");
  }
  EXPECT_EQ(Git("git status --porcelain"), "");
}

TEST_F(FilesImportTest, ChangesOnTheCurrentBranchStopAnImportElsewhere) {
  const std::string id = StoreCorpusFile("xd/Lumo--design.xd", "Kept");
  auto project = store_->GetProject(project_id_);
  ASSERT_TRUE(project.has_value());
  auto master = (*project)->GetBranch("master");
  ASSERT_TRUE(master.has_value());
  // Creating the branch does not check it out: the working copy stays on master, where the change
  // below is made.
  auto other = (*project)->CreateBranch(**master, "Other", "");
  ASSERT_TRUE(other.has_value());
  // Changes a committed file of the stored document, so master has uncommitted work when the
  // import asks for the other branch.
  testutil::WriteFileOrDie(fs::path(repo_) / (id + ".varnel") / "info", "changed");
  auto d = WorkingCopy((*other)->ID);
  ASSERT_TRUE(d);
  auto imported = svc_->Import(bg_, *d, {{Corpus("xd/Lumo--design.xd"), "", "", false}}, nullptr);
  ASSERT_FALSE(imported.has_value());
  const auto* held = base::As<apiutil::UncommittedChangesError>(imported.error());
  ASSERT_NE(held, nullptr) << imported.error().Message();
  // The error names the branch that holds the changes, not the one the import was meant for.
  EXPECT_EQ(held->BranchID, "master");
  // The guard runs before the checkout, so the refused import has not moved HEAD.
  EXPECT_EQ(Trimmed("git symbolic-ref HEAD"), "refs/heads/master");
}

// An import under a stored file's id writes over its folder: saved but
// uncommitted work there refuses it, and stays; beside it, an import under a
// new id goes on.
TEST_F(FilesImportTest, SavedWorkOfTheNamedFileStopsTheImport) {
  const std::string id = StoreCorpusFile("xd/Lumo--design.xd", "Kept");
  const std::string head = Trimmed("git rev-parse HEAD");
  testutil::WriteFileOrDie(fs::path(repo_) / (id + ".varnel") / "info", "saved work");
  // Kept for both halves of the test: the edit must show in just the same way after the refused
  // import and after the one that succeeds.
  const std::string status = Git("git status --porcelain");
  auto d = WorkingCopy();
  ASSERT_TRUE(d);
  // The entry under the stored id comes second on purpose. The ids are all checked before any
  // document is saved, so the new document ahead of it must not reach the working tree either.
  auto imported = svc_->Import(bg_, *d, {{Corpus("xd/CollinsDictionary--prototype.xd"), "", "New", false},
                                         {Corpus("xd/CollinsDictionary--prototype.xd"), id, "", false}},
                               nullptr);
  ASSERT_FALSE(imported.has_value());
  const auto* held = base::As<apiutil::UncommittedChangesError>(imported.error());
  ASSERT_NE(held, nullptr) << imported.error().Message();
  EXPECT_EQ(held->BranchID, "master");
  EXPECT_EQ(Trimmed("git rev-parse HEAD"), head);
  // An untracked folder of the new document would show up here as an extra line.
  EXPECT_EQ(Git("git status --porcelain"), status);
  EXPECT_EQ(testutil::ReadFileOrDie(fs::path(repo_) / (id + ".varnel") / "info"), "saved work");

  d = WorkingCopy();
  ASSERT_TRUE(d);
  // The target branch is already checked out and the entry has no id, so neither guard looks at
  // the saved work.
  imported = svc_->Import(bg_, *d, {{Corpus("xd/CollinsDictionary--prototype.xd"), "", "New", false}}, nullptr);
  ASSERT_TRUE(imported.has_value()) << imported.error().Message();
  // The commit takes just the imported document's paths, so the saved work is still there and
  // still uncommitted.
  EXPECT_EQ(Git("git status --porcelain"), status);
}

}  // namespace
}  // namespace desktopapi::files::testing
