/*
 * Runs Export against a scratch repository, with corpus documents stored first and a descriptor
 * then resolved at the head commit. The results are judged from outside: by unzip and qpdf, by the
 * requests that a plug-in peer recorded, and by what is left on disk. A document has to be stored
 * before the descriptor is made, because the descriptor is fixed to the commit that HEAD names at
 * that moment.
 */
#include <gtest/gtest.h>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "desktop-api/files/internal/peers_test.h"

namespace desktopapi::files {
namespace {

namespace fs = std::filesystem;
using testing::CompareJSON;
using testing::FilesTest;
using testing::kIllustratorBundle;
using testing::kSketchBundle;
using testing::kXDBundle;
using testing::PluginPeer;

class FilesExportTest : public FilesTest {
 protected:
  // HEAD is read afresh on each call, so a descriptor made before a later store stays at the older
  // commit. All three bundle ids are given so that one helper serves every kind of document here.
  std::shared_ptr<Descriptor> AtHead() {
    return Resolve(Trimmed("git rev-parse HEAD"), "master",
                   {std::string(kSketchBundle), std::string(kXDBundle), std::string(kIllustratorBundle)});
  }
};

TEST_F(FilesExportTest, WritesDocumentsThatTheirToolsAccept) {
  struct Case {
    std::string corpus, output, check;
  };
  // The output names differ from the corpus names, so the name that Export returns can only have
  // come from the output path.
  const std::vector<Case> cases = {
      {"sketch/jupyter-renderers--icons-9a4f6bb.sketch", "icons.sketch", "unzip -tq"},
      {"xd/CollinsDictionary--prototype.xd", "proto.xd", "unzip -tq"},
      {"ai/juxtapo--logo.ai", "logo.ai", "qpdf --check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corpus);
    const std::string id = StoreCorpusFile(c.corpus, "Doc");
    auto d = AtHead();
    ASSERT_TRUE(d);
    const fs::path out = tmp_ / "out" / c.output;
    // For documents of version 2 or later Export refuses a path whose folder does not exist, so
    // the folder is made first.
    fs::create_directories(out.parent_path());
    auto name = svc_->Export(bg_, *d, id, out.string(), false);
    ASSERT_TRUE(name.has_value()) << name.error().Message();
    EXPECT_EQ(*name, c.output);
    // qpdf warns (exit 3) about the CR-only line ends of Illustrator's own streams.
    const testutil::CommandResult check = testutil::Run(c.check + " '" + out.string() + "' 2>&1");
    EXPECT_TRUE(check.exit_code == 0 || check.exit_code == 3) << check.out;
    // The accepted exit codes let warnings pass, so the output, with stderr merged in, is searched
    // for errors as well.
    EXPECT_EQ(check.out.find("ERROR"), std::string::npos) << check.out;
  }
}

TEST_F(FilesExportTest, OlderContainerFormGoesThroughTheSketchPlugin) {
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Old");
  // Puts the stored document into a layout of version below 2, which sends exportFile to
  // assembleLegacyFile instead of the registry's writer.
  CommitAsOldestLayout(id);
  // The peer has to be listening before Export runs, because the legacy route sends its request to
  // the plug-in.
  PluginPeer sketch("unix", (home_ / ".varnel" / kSketchBundle / "sketch.sock").string(), tmp_ / "sketch.jsonl");
  ASSERT_TRUE(sketch.Ready());
  auto d = AtHead();
  ASSERT_TRUE(d);
  const fs::path out = tmp_ / "x.sketch";

  auto name = svc_->Export(bg_, *d, id, out.string(), false);
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_EQ(*name, "x.sketch");
  testutil::MustRun("unzip -tq '" + out.string() + "' > /dev/null");
  std::vector<std::string> assembled;
  // The peer may hear other messages too, so just the assembling ones are counted.
  for (const std::string& r : sketch.Requests()) {
    if (r.find("assemble-legacy-varnel-file") != std::string::npos) assembled.push_back(r);
  }
  ASSERT_EQ(assembled.size(), 1u);
  // The folder handed to the plug-in is named by the git object id of the document's folder at
  // HEAD.
  const std::string tree =
      (fs::path(store_->TmpPath()) / "legacy-file-trees" / Trimmed("git rev-parse HEAD:" + id + ".varnel")).string();
  EXPECT_EQ(CompareJSON(assembled[0], R"({"_type":"assemble-legacy-varnel-file","fileTreePath":")" + tree +
                                          R"(","outputPath":")" + out.string() + R"("})"),
            "same");
}

TEST_F(FilesExportTest, RefusesMissingArguments) {
  const std::string id = StoreCorpusFile("sketch/jupyter-renderers--icons-9a4f6bb.sketch", "Doc");
  auto d = AtHead();
  ASSERT_TRUE(d);
  struct Case {
    std::string file_id, output, error;
  };
  // Both cases fail in validateExport, before the document is read, so nothing is written at
  // /tmp/x.sketch.
  for (const Case& c :
       std::vector<Case>{{"", "/tmp/x.sketch", "file id is required"}, {id, "", "output path is required"}}) {
    auto name = svc_->Export(bg_, *d, c.file_id, c.output, false);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().Message(), c.error);
  }
}

// A folder at the path of a document written as one file is the user's: the
// export is refused and the folder keeps all it holds.
TEST_F(FilesExportTest, AFolderAtAPackagePathIsRefusedAndKept) {
  const char* kCorpus[] = {"sketch/jupyter-renderers--icons-9a4f6bb.sketch", "xd/CollinsDictionary--prototype.xd",
                           "ai/juxtapo--logo.ai"};
  for (const char* corpus : kCorpus) {
    SCOPED_TRACE(corpus);
    const std::string id = StoreCorpusFile(corpus, "Doc");
    auto d = AtHead();
    ASSERT_TRUE(d);
    const fs::path dir = tmp_ / ("out-" + id);
    // The extension fits the document, as in mine.sketch for a Sketch file, so the folder itself
    // is the reason for the refusal.
    const fs::path target = dir / ("mine" + fs::path(corpus).extension().string());
    fs::create_directories(target / "sub");
    testutil::WriteFileOrDie(target / "sub" / "notes.txt", "mine");
    auto name = svc_->Export(bg_, *d, id, target.string(), false);
    ASSERT_FALSE(name.has_value());
    const auto* invalid = base::As<apiutil::ValidationError>(name.error());
    EXPECT_EQ(invalid ? invalid->Field : "", "file") << name.error().Message();
    EXPECT_EQ(testutil::ReadFileOrDie(target / "sub" / "notes.txt"), "mine");
    // The target being the sole entry shows that no unfinished file was left beside it.
    EXPECT_EQ(testutil::MustRun("ls -A '" + dir.string() + "'"), target.filename().string() + "\n");
  }
}

}  // namespace
}  // namespace desktopapi::files
