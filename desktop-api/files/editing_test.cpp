/*
 * Follows editing copies through their life in a real repository: written, reused, refreshed,
 * adopted under a new name or moved to a backup. A test typically creates a copy, commits or
 * leaves a change to the stored tree, and creates it again through a new descriptor. What happened
 * is then read from the folder listing, the modification time and the metadata in the copy.
 * Further tests cover the older container form, previews and refusals.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "desktop-api/files/internal/fixture_test.h"
#include "files/fileapi/metadata.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::FilesTest;
using testing::kIllustratorBundle;
using testing::kSketchBundle;
using testing::kXDBundle;

class EditingCopyTest : public FilesTest {
 protected:
  // A new descriptor of master's working copy each time, as every operation has.
  base::Result<std::string> Create(const std::string& file_id, bool master_to_main = false,
                                   const std::string& project_name = "Proj") {
    // All three bundles are passed, so the same helper serves each kind of document.
    auto d = Resolve("WorkingCopySHA", "master",
                     {std::string(kSketchBundle), std::string(kXDBundle), std::string(kIllustratorBundle)});
    if (!d) return std::unexpected(base::Error::New("no descriptor"));
    return svc_->CreateEditingFile(bg_, *d, file_id, project_name, false, master_to_main);
  }
  // A commit that changes the stored file's tree but not its document.
  void TouchStoredFile(const std::string& file_id, const std::string& text) {
    // The text has to differ from the last call's, or git has nothing to commit and the command
    // fails. That is why the tests count "1", "2", "3".
    testutil::WriteFileOrDie(fs::path(repo_) / (file_id + ".varnel") / "touched", text);
    Git("git add -A && git commit -qm touch");
  }
  std::string TreeSHA(const std::string& file_id) { return Trimmed("git rev-parse HEAD:" + file_id + ".varnel"); }
  std::string FolderListing(const fs::path& dir) {
    // Sorted because directory order is unspecified, which lets the tests compare the whole folder
    // as one string.
    std::string names;
    std::vector<std::string> sorted;
    for (const auto& entry : fs::directory_iterator(dir)) sorted.push_back(entry.path().filename().string());
    std::ranges::sort(sorted);
    for (const auto& name : sorted) names += name + "\n";
    return names;
  }
  std::string MetadataTreeSHA(const fs::path& path) {
    // Missing or unreadable metadata gives an empty string, which cannot equal a real tree SHA and
    // so fails the comparison.
    auto metadata = ::files::registry::ReadMetadataFromPath(bg_, path);
    return metadata && *metadata ? (*metadata)->FileTreeSHA() : "";
  }
  static int64_t ModifiedNanos(const fs::path& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Nanoseconds, because two writes within the same second would look like one in whole seconds.
    // The LL constant keeps the product in 64 bits.
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }
};

// Takes one document through the main outcomes in turn; each stage relies on the files the
// previous one left, so their order matters.
TEST_F(EditingCopyTest, WrittenReusedBackedUpAndKeptWhileInUse) {
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  auto path = Create(id);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  const fs::path copy = *path;
  EXPECT_EQ(copy.filename(), "Icons (Master).sketch");
  // Tests the archive's checksums, so a copy that was cut short or badly rewritten is caught.
  testutil::MustRun("unzip -tq '" + copy.string() + "'");
  const std::string attrs = Getfattr(copy);
  EXPECT_NE(attrs.find("user.com.varnelapp.metadata.projectId=\"" + project_id_ + "\""), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("user.com.varnelapp.metadata.fileId=\"" + id + "\""), std::string::npos) << attrs;
  EXPECT_EQ(MetadataTreeSHA(copy), TreeSHA(id));

  // Current: left as it is, whatever the project's display name.
  const int64_t written = ModifiedNanos(copy);
  ASSERT_EQ(*Create(id, false, "Renamed"), copy.string());
  EXPECT_EQ(ModifiedNanos(copy), written);

  // Outdated and not in use: moved aside, and no backup replaces another.
  TouchStoredFile(id, "1");
  ASSERT_EQ(*Create(id), copy.string());
  TouchStoredFile(id, "2");
  ASSERT_EQ(*Create(id), copy.string());
  // The first outdated copy takes the plain backup name and the second finds it in use and gets
  // ".2". In the sorted list "2" comes before "s", so the later backup is printed first.
  EXPECT_EQ(FolderListing(copy.parent_path()),
            "Icons (Master).sketch\nIcons (Master).varnelBackup.2.sketch\nIcons (Master).varnelBackup.sketch\n");
  EXPECT_EQ(MetadataTreeSHA(copy), TreeSHA(id));

  // Outdated while the project has changes to the file: kept, its metadata
  // brought to the commit.
  TouchStoredFile(id, "3");
  // Written without a commit, which is what makes the project report changes to this file. The
  // metadata must still name the committed tree, not this text.
  testutil::WriteFileOrDie(fs::path(repo_) / (id + ".varnel") / "touched", "uncommitted");
  const int64_t before = ModifiedNanos(copy);
  ASSERT_EQ(*Create(id), copy.string());
  EXPECT_EQ(FolderListing(copy.parent_path()),
            "Icons (Master).sketch\nIcons (Master).varnelBackup.2.sketch\nIcons (Master).varnelBackup.sketch\n");
  EXPECT_EQ(MetadataTreeSHA(copy), TreeSHA(id));
  EXPECT_NE(ModifiedNanos(copy), before);  // the metadata went into the package
  testutil::MustRun("unzip -tq '" + copy.string() + "'");
}

// The same branch is shown as Master and then as Main, so the second call finds nothing at its
// path and has to adopt the copy under the old name. The tree SHA still matches, so it is moved
// instead of written anew.
TEST_F(EditingCopyTest, AdoptedUnderTheNewBranchDisplayName) {
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  auto master = Create(id, false);
  ASSERT_TRUE(master.has_value()) << master.error().Message();
  // Plain text without metadata under a backup name: it has to be passed over and stay where it
  // is.
  testutil::WriteFileOrDie(fs::path(*master).parent_path() / "Icons (Old).varnelBackup.sketch", "old");
  auto main = Create(id, true);
  ASSERT_TRUE(main.has_value()) << main.error().Message();
  EXPECT_EQ(fs::path(*main).filename(), "Icons (Main).sketch");
  EXPECT_EQ(FolderListing(fs::path(*main).parent_path()), "Icons (Main).sketch\nIcons (Old).varnelBackup.sketch\n");
  EXPECT_EQ(MetadataTreeSHA(*main), TreeSHA(id));
}

TEST_F(EditingCopyTest, XDCopyOpenInAPlugInStays) {
  const std::string id = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Dict");
  auto path = Create(id);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  testutil::MustRun("unzip -tq '" + *path + "'");
  TouchStoredFile(id, "1");
  // The key has the four parts that listOpenFileIDs expects, with the file id third. The touch
  // above was committed, so the project has no changes, and the open document is the sole reason
  // for keeping the copy.
  RegisterXDPlugin("p:" + project_id_ + ",b:master,f:" + id + ",s:WorkingCopySHA");
  ASSERT_EQ(*Create(id), *path);
  EXPECT_EQ(FolderListing(fs::path(*path).parent_path()), "Dict (Master).xd\n");
  EXPECT_EQ(MetadataTreeSHA(*path), TreeSHA(id));
}

// The counterpart of the previous test: the same outdated copy with no plug-in registered for it,
// so it is moved aside and a new one takes its place.
TEST_F(EditingCopyTest, XDCopyNotOpenBecomesItsBackup) {
  const std::string id = StoreCorpusFile("xd/CollinsDictionary--prototype.xd", "Dict");
  auto path = Create(id);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  TouchStoredFile(id, "1");
  ASSERT_EQ(*Create(id), *path);
  EXPECT_EQ(FolderListing(fs::path(*path).parent_path()), "Dict (Master).varnelBackup.xd\nDict (Master).xd\n");
}

TEST_F(EditingCopyTest, IllustratorMetadataIsRefreshedInItsAttributes) {
  const std::string id = StoreCorpusFile("ai/juxtapo--logo.ai", "Logo");
  auto path = Create(id);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // Exit 3 is qpdf's "warnings only": the writer keeps a bare carriage return
  // after "stream", which qpdf notes.
  testutil::CommandResult check = testutil::Run("qpdf --check '" + *path + "' 2>&1");
  EXPECT_TRUE(check.exit_code == 0 || check.exit_code == 3) << check.out;
  // Another file's commit: the same tree, a new commit SHA in the metadata.
  testutil::WriteFileOrDie(fs::path(repo_) / "other.txt", "x");
  // The file's tree SHA stays the same, so the copy counts as current. Its metadata names an older
  // commit, though, and has to be refreshed without replacing the document.
  Git("git add -A && git commit -qm other");
  const std::string head = Trimmed("git rev-parse HEAD");
  auto again = Create(id);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *path);
  const std::string attrs = Getfattr(*path);
  EXPECT_NE(attrs.find("user.com.varnelapp.metadata.sha=\"" + head + "\""), std::string::npos) << attrs;
}

// A document stored in the older container form reaches the Sketch plug-in
// as its checked-out tree, which is gone again afterwards.
TEST_F(EditingCopyTest, OlderContainerIsAssembledByTheSketchPlugIn) {
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  CommitAsOldestLayout(id);
  const fs::path socket = home_ / ".varnel" / kSketchBundle / "sketch.sock";
  const fs::path record = tmp_ / "record";
  // exec makes Python take the shell's place, so the child process is the peer itself and no shell
  // is left in between.
  plugin::client::internal::ChildProcess peer(
      "exec /usr/bin/python3 '" + (testutil::SourceDir() / "desktop-api/files/testdata/legacy_peer.py").string() +
      "' '" + socket.string() + "' '" + record.string() + "'");
  // The socket appears once the peer is up; creating the copy earlier could find nobody to
  // assemble it.
  ASSERT_TRUE(plugin::client::internal::WaitForFile(socket, std::chrono::seconds(20)));

  auto path = Create(id);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  testutil::MustRun("unzip -tq '" + *path + "'");
  EXPECT_NE(Getfattr(*path).find("user.com.varnelapp.metadata.fileId=\"" + id + "\""), std::string::npos);
  std::string listed;
  // Builds "path sha" lines from git's own listing, to compare with what the peer recorded of the
  // tree it was given. In "100644 blob <sha>" the first space is at 6, and skipping the six
  // characters of " blob " puts the 40-digit SHA at 12.
  for (const std::string& line : testutil::Lines(Git("git ls-tree -r HEAD:" + id + ".varnel"))) {
    // "<mode> blob <sha>\t<path>"
    listed += line.substr(line.find('\t') + 1) + " " + line.substr(line.find(' ') + 6, 40) + "\n";
  }
  std::vector<std::string> sorted = testutil::Lines(listed);
  std::ranges::sort(sorted);
  std::string want;
  for (const std::string& line : sorted) want += line + "\n";
  EXPECT_EQ(testutil::ReadFileOrDie(record), want);
  const fs::path trees = fs::path(store_->TmpPath()) / "legacy-file-trees";
  // The parent folder stays and only the checked-out tree inside it is removed; is_empty would
  // throw if the parent were missing.
  EXPECT_TRUE(fs::is_empty(trees));
}

TEST_F(EditingCopyTest, PreviewCopyIsReadOnlyAndWrittenOnce) {
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  auto d = Resolve("HEAD");
  ASSERT_TRUE(d);
  auto path = svc_->createPreviewFile(bg_, *d, id, false);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // The tree SHA is part of the path, so a file found there was made from the same content and can
  // be reused unread.
  EXPECT_NE(path->find("/previews/" + project_id_ + "/" + id + "/" + TreeSHA(id) + "/"), std::string::npos) << *path;
  testutil::MustRun("unzip -tq '" + *path + "'");
  const std::string attrs = Getfattr(*path);
  EXPECT_NE(attrs.find("user.com.varnelapp.metadata.branchId=\"previews\""), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("user.com.varnelapp.metadata.branchName=\"Varnel Previews\""), std::string::npos) << attrs;
  const int64_t written = ModifiedNanos(*path);
  auto again = Resolve("HEAD");
  ASSERT_EQ(*svc_->createPreviewFile(bg_, *again, id, false), *path);
  // An unchanged time shows that the second call returned the existing file instead of writing an
  // identical one.
  EXPECT_EQ(ModifiedNanos(*path), written);
}

TEST_F(EditingCopyTest, RefusalsBeforeAnythingIsWritten) {
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Icons");
  // The file exists and no bundles are given, so the lookup passes and the bundle check is what
  // refuses.
  auto none = Resolve("WorkingCopySHA", "master", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(svc_->CreateEditingFile(bg_, *none, id, "", false, false).error().Message(), "bundle id is required");
  EXPECT_EQ(Create("").error().Message(), "file id is required");
  // A well-formed id that the commit does not contain gets past the id checks and fails in the
  // file lookup.
  auto missing = Create(base::NewUUID());
  ASSERT_FALSE(missing.has_value());
  // The folder for editing copies is made just before writing, so its absence shows that all three
  // refusals came earlier.
  EXPECT_FALSE(fs::exists(fs::path(store_->StorePath) / "Documents"));
}

}  // namespace
}  // namespace desktopapi::files
