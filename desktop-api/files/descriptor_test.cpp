/*
 * Runs the descriptor against a store and git repository set up by the fixture, with sample design
 * files stored in it. Expected paths and keys are put together from literal folder names and from
 * SHAs that git reports, so they do not lean on the code under test. The tests then feed in ids
 * that would leave their folder, read editing paths back into references through refHelper, and
 * check the parameter rules and the tables kept per file type.
 */
#include "desktop-api/files/descriptor.h"

#include <gtest/gtest.h>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "files/fileapi/metadata.h"
#include "foundation/fileutil/file_ref.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;
using testing::kSketchBundle;
using testing::kXDBundle;

class FilesDescriptorTest : public FilesTest {};

TEST_F(FilesDescriptorTest, EditingPreviewAndCachePaths) {
  // The slash and the dot in this name must both turn into dashes, so the paths below expect
  // "Icons-v1-2".
  const std::string sketch = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons/v1.2");
  const std::string xd = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Dict");
  // Asked for after both files are stored, so this commit holds both and is the one the read-only
  // rows resolve to.
  const std::string head = Trimmed("git rev-parse HEAD");
  const std::string h7 = head.substr(0, 7);
  const std::string s = store_->StorePath;
  const std::string p = project_id_;
  auto project = store_->GetProject(project_id_);
  ASSERT_TRUE(project.has_value());
  auto master = (*project)->GetBranch("master");
  ASSERT_TRUE(master.has_value());
  // The colon tests the cleaning of branch names: the path shows "Feat- one" in the file name but
  // the branch's id as the folder.
  auto feature = (*project)->CreateBranch(**master, "Feat: one", "");
  ASSERT_TRUE(feature.has_value()) << feature.error().Message();
  const std::string f = (*feature)->ID;

  struct Case {
    const char* name;
    std::string file, sha, branch;
    bool master_to_main;
    std::string want;
  };
  // Neighbouring rows mostly differ in one input, so a failing row points at its cause; the first
  // two differ only in master_to_main. The row on the feature branch sets that flag as well, to
  // show that it renames master and no other branch.
  const Case kCases[] = {
      {"sketch working copy", sketch, "WorkingCopySHA", "master", false,
       s + "/Documents/com.bohemiancoding.sketch3/Edits/" + sketch + "/master/Icons-v1-2 (Master).sketch"},
      {"sketch master to main", sketch, "WorkingCopySHA", "master", true,
       s + "/Documents/com.bohemiancoding.sketch3/Edits/" + sketch + "/master/Icons-v1-2 (Main).sketch"},
      {"sketch read-only", sketch, "latest", "master", false,
       s + "/Documents/com.bohemiancoding.sketch3/Edits/" + sketch + "/master/" + h7 + "/Icons-v1-2 (Master @ " + h7 +
           ").sketch"},
      {"sketch at a sha", sketch, head, "master", true,
       s + "/Documents/com.bohemiancoding.sketch3/Edits/" + sketch + "/master/" + h7 + "/Icons-v1-2 (Main @ " + h7 +
           ").sketch"},
      {"sketch on a branch", sketch, "WorkingCopySHA", f, true,
       s + "/Documents/com.bohemiancoding.sketch3/Edits/" + sketch + "/" + f + "/Icons-v1-2 (Feat- one).sketch"},
      {"xd working copy", xd, "WorkingCopySHA", "master", false,
       s + "/Documents/com.adobe.xd/Edits/" + p + "/master/" + xd + "/latest/Dict (Master).xd"},
      {"xd read-only", xd, "HEAD", "master", true,
       s + "/Documents/com.adobe.xd/Edits/" + p + "/master/" + xd + "/" + h7 + "/Dict (Main @ " + h7 + ").xd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both bundles are offered in each row, so the right folder shows that the bundle is picked by
    // the file's type and not by its place in the list.
    auto d = Resolve(c.sha, c.branch, {std::string(kSketchBundle), std::string(kXDBundle)});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->isReadOnly(), c.sha != "WorkingCopySHA");
    auto file = d->File(bg_, c.file);
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    auto path = d->editingFilePath(**file, c.master_to_main);
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    EXPECT_EQ(*path, c.want);
    auto metadata = d->FileMetadata(bg_, c.file, "Proj", c.master_to_main);
    ASSERT_TRUE(metadata.has_value()) << metadata.error().Message();
    // The same rules make the name in the metadata and the one in the path's parentheses, so the
    // two are expected to agree.
    EXPECT_EQ((*metadata)->BranchName(), c.branch != "master" ? "Feat- one" : c.master_to_main ? "Main" : "Master");
    EXPECT_EQ((*metadata)->ReadOnly(), d->isReadOnly());
    // Holds for the working-copy rows too: their metadata names the resolved commit, although the
    // path does not.
    EXPECT_EQ((*metadata)->SHA(), head);
  }

  // Previews and caches name the file's tree.
  auto d = Resolve("WorkingCopySHA", "master", {});
  // This descriptor was given no bundles, so the Sketch folder in the paths below comes from the
  // fallback.
  ASSERT_TRUE(d);
  // Git names the tree of the file's folder here. The preview path uses it twice, whole as a
  // folder and cut to seven digits in the name.
  const std::string tree = Trimmed("git rev-parse HEAD:" + sketch + ".varnel");
  auto file = d->File(bg_, sketch);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*d->previewFilePath(**file), s + "/Documents/com.bohemiancoding.sketch3/previews/" + p + "/" + sketch + "/" +
                                             tree + "/Icons-v1-2 (Varnel Previews @ " + tree.substr(0, 7) + ").sketch");
  EXPECT_EQ(*d->cacheFilePath(**file),
            s + "/Documents/com.bohemiancoding.sketch3/Edits/.fileCache/" + p + "/" + tree + ".sketch");
  EXPECT_EQ(*d->varnelFilePath(sketch), repo_ + "/" + sketch + ".varnel");
  EXPECT_EQ(d->fileKey(sketch), "p:" + p + ",b:master,f:" + sketch + ",s:WorkingCopySHA");
  EXPECT_EQ(*d->previewFileKey(sketch), "p:" + p + ",b:previews,f:" + sketch + ",s:" + tree);
  auto by_type = d->fileIDsByType(bg_, {"*"});
  ASSERT_TRUE(by_type.has_value()) << by_type.error().Message();
  // Indexing the map adds an empty list for a type that is missing, so a missing type shows up as
  // a failed comparison and not as an exception.
  EXPECT_EQ((*by_type)["sketch"], std::vector<std::string>{sketch});
  EXPECT_EQ((*by_type)["xd"], std::vector<std::string>{xd});
  EXPECT_EQ(defaultSHA("latest"), "HEAD");
  EXPECT_EQ(defaultSHA(""), "HEAD");
  EXPECT_EQ(defaultSHA("WorkingCopySHA"), "WorkingCopySHA");
}

// Each row spoils one id and expects a ValidationError naming that field, from the path methods
// and from the service calls built on them. The last two checks make sure the refusals came before
// anything was written.
TEST_F(FilesDescriptorTest, IdsThatLeaveTheirFolderAreRefusedAndNothingIsTouched) {
  const std::string sketch = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  auto d = Resolve("WorkingCopySHA");
  ASSERT_TRUE(d);
  const fs::path documents = fs::path(store_->StorePath) / "Documents";
  struct Case {
    const char* name;
    std::string branch, file, field;
  };
  const Case kCases[] = {
      {"file", "master", "../x", "file"},
      {"file with a slash", "master", "a/b", "file"},
      {"branch", "../x", sketch, "branch"},
      {"branch dot dot", "..", sketch, "branch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Keeps the resolved project, branch and commit of `d` and replaces only BranchID, so the
    // row's bad id is the only thing wrong.
    Descriptor bad(*d, c.branch, d->BundleIDs(), d->PluginManager(), d->SHA());
    // The model is read under its good id and given the bad one afterwards; reading by the bad id
    // would already be refused. A bad branch does not get in the way, since reading from the
    // commit does not check it.
    auto model = bad.FileFromCommit(bg_, sketch);
    ASSERT_TRUE(model.has_value()) << model.error().Message();
    (*model)->SetID(c.file);
    // ASSERT_NE returns from the lambda alone, so one wrong error does not stop the calls that
    // follow.
    const auto check = [&](const base::Error& err) {
      const auto* validation = base::As<apiutil::ValidationError>(err);
      ASSERT_NE(validation, nullptr) << err.Message();
      EXPECT_EQ(validation->Field, c.field);
    };
    check(bad.editingFilePath(**model, false).error());
    check(bad.editingFileDir(**model).error());
    // These calls do not check the branch, so they refuse only a bad file id.
    if (c.field == "file") {
      check(bad.previewFilePath(**model).error());
      check(bad.cacheFilePath(**model).error());
      check(bad.projectCacheDir(**model).error());
      check(bad.varnelFilePath(c.file).error());
      check(bad.File(bg_, c.file).error());
      check(bad.FileFromCommit(bg_, c.file).error());
      check(svc_->CreateEditingFile(bg_, bad, c.file, "", false, false).error());
      check(svc_->Save(bg_, bad, (tmp_ / "x.sketch").string(), c.file, "", false));
    } else {
      check(svc_->CreateEditingFile(bg_, bad, sketch, "", false, false).error());
    }
  }
  EXPECT_FALSE(fs::exists(documents));
  // Porcelain status prints nothing when the working tree matches the commit, so an empty text
  // means no file was changed or left behind in the repository.
  EXPECT_EQ(Git("git status --porcelain"), "");
}

TEST_F(FilesDescriptorTest, EditPathsRoundTrip) {
  const std::string xd = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Dict");
  auto d = Resolve("WorkingCopySHA", "master", {std::string(kXDBundle)});
  ASSERT_TRUE(d);
  auto file = d->File(bg_, xd);
  ASSERT_TRUE(file.has_value());
  auto path = d->editingFilePath(**file, false);
  ASSERT_TRUE(path.has_value());

  refHelper helper(d.get(), *svc_, std::string(kXDBundle));
  auto ref = helper.ParseEditPath(*path);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->ProjectID, project_id_);
  EXPECT_EQ(ref->BranchID, "");  // the same project names no branch
  EXPECT_EQ(ref->FileID, xd);
  // The path's "latest" folder, which stands for the working copy, is read back as "HEAD".
  EXPECT_EQ(ref->SHA, "HEAD");
  EXPECT_EQ(*helper.EditPath(*ref), *path);

  // A fresh mapper resolves the reference and finds the same path.
  refHelper fresh(d.get(), *svc_, std::string(kXDBundle));
  auto again = fresh.EditPath(*ref);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *path);

  // Not editing paths: another bundle's root, and the Sketch layout's few parts.
  refHelper sketch_helper(d.get(), *svc_, std::string(kSketchBundle));
  EXPECT_FALSE(sketch_helper.ParseEditPath(*path).has_value());
  // This path has three parts after Edits, where the XD layout has five: project, branch, file,
  // "latest" or SHA digits, and name.
  EXPECT_FALSE(helper.ParseEditPath(store_->StorePath + "/Documents/com.adobe.xd/Edits/" + xd + "/master/a.xd"));

  // Another project without a branch cannot be resolved.
  ::files::varnelref::Ref other{.ProjectID = base::NewUUID(), .FileID = xd};
  // The project id is a well-formed UUID, so the refusal comes from the missing branch and not
  // from the id check.
  auto refused = fresh.EditPath(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "failed to create descriptor for ref: error looking up ref branch - missing branch id");
}

TEST_F(FilesDescriptorTest, ParamsChecksAndTypeTables) {
  auto d = Resolve("WorkingCopySHA");
  ASSERT_TRUE(d);
  // An error converts to true when it is set, so false means the parameters were accepted.
  EXPECT_FALSE(d->validateParams(ParamsMode::BranchRequired));
  EXPECT_FALSE(d->validateParams(ParamsMode::ShaOrBranch));
  Descriptor no_branch(*d, "", {}, d->PluginManager(), "WorkingCopySHA");
  // An empty BranchID is not enough: the copied base still holds the resolved branch, which would
  // satisfy both modes.
  no_branch.SetBranch(nullptr);
  EXPECT_EQ(no_branch.validateParams(ParamsMode::BranchRequired).Message(), "a branch ID is required");
  EXPECT_EQ(no_branch.validateParams(ParamsMode::ShaOrBranch).Message(), "a sha or a branch ID need to be provided");
  EXPECT_EQ(d->bundleIDForFileType("pdf").error().Message(), "unsupported file type pdf");
  EXPECT_EQ(*d->bundleIDForFileType("illustrator"), "com.adobe.illustrator");
  EXPECT_TRUE(VersionBoundsCheckerFor("xd")("57.1"));
  // One more than 2147483647, the largest signed 32-bit value.
  EXPECT_FALSE(VersionBoundsCheckerFor("xd")("2147483648"));
  // Sketch has no checker, so what comes back is itself false and must be tested before it is
  // called.
  EXPECT_FALSE(VersionBoundsCheckerFor("sketch"));
  EXPECT_EQ(AppNameForFileType("illustrator"), "Adobe Illustrator");
}

}  // namespace
}  // namespace desktopapi::files
