// Every XD package of the corpus saved, committed and exported by the real
// program: what comes back is what was saved, entry by entry, the same bytes
// on every export of one commit, and an unchanged export saved again is no
// change.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/files_fixture_test.h"

namespace cli::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using filestest::CliRun;
using filestest::FilesCommandsTest;
using filestest::Object;
using filestest::Quoted;

// What a round trip may change, as [entry, path in the entry] patterns:
// - the XMP metadata is written afresh (its dates are the package's own);
// - the manifest's id and name are the document's in the project, and its
//   two texts of the program's own are the working copy's metadata and the
//   list of programs that changed the document;
// - XD's list positions of library elements and symbols are written as the
//   places in the document's order (0, 1, 2 ...);
// - a component's unused empty name may be written for one without.
constexpr std::string_view kAllowedXd = R"([
  ["META-INF/metadata.xml", ""],
  ["manifest", "/id"],
  ["manifest", "/name"],
  ["manifest", "/uxdesign#docPluginMetadata"],
  ["manifest", "/uxdesign#modifiedExternally"],
  ["resources/graphics/graphicContent.agc", "*/listViewPosition"]
])";

class FilesRoundTripTest : public FilesCommandsTest {
 protected:
  std::string CommitSHA(const CliRun& r) {
    const json::Value* sha = Object(r.out).FindPath({"data", "commit", "sha"});
    return sha != nullptr && sha->IsText() ? sha->AsText() : "";
  }

  std::vector<std::string> Differences(const fs::path& want, const fs::path& got, std::string_view allowed) {
    const std::string script = (testutil::SourceDir() / "varnel-cli/cmd/testdata/package_compare.py").string();
    const std::string out = testutil::MustRun("python3 " + Quoted(script) + " " + Quoted(want.string()) + " " +
                                              Quoted(got.string()) + " " + Quoted(std::string(allowed)));
    std::vector<std::string> found;
    base::Result<json::Value> v = json::Decode(out);
    if (!v || !v->IsMap()) return {"unreadable comparison: " + out};
    for (const json::Value& d : v->Find("differences")->AsList()) found.push_back(d.AsText());
    return found;
  }

  std::string Bytes(const fs::path& path) { return testutil::ReadFileOrDie(path); }
};

TEST_F(FilesRoundTripTest, EveryXdPackageComesBackWhole) {
  std::vector<fs::path> packages;
  for (const auto& entry : fs::directory_iterator(testutil::SharedDir() / "corpus/xd")) {
    if (entry.path().extension() == ".xd") packages.push_back(entry.path());
  }
  std::sort(packages.begin(), packages.end());
  ASSERT_FALSE(packages.empty());
  for (const fs::path& original : packages) {
    SCOPED_TRACE(original.filename().string());
    const std::string id = base::NewUUID();
    const fs::path copy = tmp_ / original.filename();
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    CliRun save = Cli({"files", "save", copy.string(), "--project-id", project_id_, "--branch-id", "master",
                       "--file-id", id, "--name", original.stem().string(), "--read-metadata=false"});
    ASSERT_EQ(save.status, 0) << save.out << save.err;
    CliRun commit = Cli({"files", "commit", id, "--project-id", project_id_, "--branch-id", "master", "--message",
                         "save " + original.filename().string()});
    ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
    const std::string sha = CommitSHA(commit);
    ASSERT_EQ(sha.size(), 40u) << commit.out;
    Git("git fsck --strict");

    const fs::path first = tmp_ / ("first-" + original.filename().string());
    const fs::path second = tmp_ / ("second-" + original.filename().string());
    for (const fs::path& out : {first, second}) {
      CliRun exported = Cli({"files", "export", id, out.string(), "--project-id", project_id_, "--sha", sha});
      ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
    }
    testutil::MustRun("unzip -tq " + Quoted(first.string()));
    EXPECT_EQ(Differences(original, first, kAllowedXd), std::vector<std::string>{});
    // An export is a function of the commit.
    EXPECT_TRUE(Bytes(first) == Bytes(second)) << "two exports of one commit differ";
    // XMP dates in XMP's own form.
    const std::string xmp = testutil::MustRun("unzip -p " + Quoted(first.string()) + " META-INF/metadata.xml");
    EXPECT_EQ(xmp.find("D:"), std::string::npos) << xmp;

    // The export saved again is no change of the commit.
    const std::string status = Git("git status --porcelain");
    CliRun again = Cli({"files", "save", first.string(), "--project-id", project_id_, "--branch-id", "master",
                        "--file-id", id, "--name", original.stem().string(), "--read-metadata=false"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(Git("git status --porcelain"), status);
    EXPECT_EQ(Git("git diff --stat HEAD"), "");
  }
}

}  // namespace
}  // namespace cli::cmd
