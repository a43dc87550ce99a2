// The assets commands, run as the real program against a python3 stand-in
// of the web API and the object service and the stand-in Sketch's tool.
#include <gtest/gtest.h>

#include <map>

#include "testutil/http_server.h"
#include "testutil/sketch/app.h"
#include "varnel-cli/cmd/internal/files_fixture_test.h"
#include "zub/assets/assets.h"

namespace cli::cmd::filestest {
namespace {

// Syncs answer with an upload token, uploads are taken, "/files/<name>"
// serves "content of <name>".
constexpr const char* kStandIn = R"PY(
import json
def handle(req):
    p = req.path
    if p == "/dqn/objects.sync":
        return (200, [("Content-Type", "application/json")],
                json.dumps({"uploadToken": "up", "object": {"objectInstanceId": "i1"}}).encode())
    if p == "/dqn/objects.upload":
        return (201, [], b"")
    if p.startswith("/files/"):
        return (200, [], ("content of " + p[len("/files/"):]).encode())
    return (404, [], b"")
)PY";

class AssetsCommandsTest : public FilesCommandsTest {
 protected:
  void SetUp() override {
    FilesCommandsTest::SetUp();
    // Both addresses lead to the same server, so requests to the object service and to the web API
    // land in one list, and RequestsTo tells them apart by path.
    road_ = {"--dqn-url", service_.URL(), "--api-url", service_.URL(), "--user-token", "tok"};
  }
  // The tool writes the files the export asks of it.
  void NameRenders() {
    auto read =
        ::files::registry::NewPathReader(testutil::SharedDir() / "corpus" / "sketch" / "OpenInTerminal--icons.sketch")
            ->Read(base::Context::Background());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    (*read)->SetID(file_id_);
    zub::assets::ExportOptions options;
    // Has to match what the command asks for; otherwise the names given to the tool would not
    // cover the files the export looks for.
    options.AddDefaultAsset = true;
    auto assets = zub::assets::Read(base::Context::Background(), *read, options);
    ASSERT_TRUE(assets.has_value()) << assets.error().Message();
    std::map<std::string, std::vector<std::string>> names;
    // One export ID can stand for several files, so the names are gathered per ID before they are
    // handed over.
    for (const auto& a : *assets) names[a.ExportID].push_back(a.ExportedFilename());
    ASSERT_FALSE(names.empty());
    for (const auto& [id, files] : names) sketch_.Names(id, files);
  }
  // Counts by path prefix over the requests since the server started. The count is not reset
  // between commands, so later checks compare with earlier totals.
  size_t RequestsTo(const std::string& path) {
    size_t n = 0;
    for (const std::string& r : service_.Requests()) {
      if (Object(r).Find("path")->AsText().starts_with(path)) ++n;
    }
    return n;
  }
  // The progress lines of a run, which ends with its final response.
  std::vector<base::json::Map> Progress(const CliRun& run) {
    std::vector<base::json::Map> lines;
    auto all = testutil::Lines(run.out);
    // EXPECT is used because the ASSERT macros need a function that returns void. The explicit
    // return after it keeps back() from being called on an empty vector.
    EXPECT_FALSE(all.empty());
    if (all.empty()) return lines;
    EXPECT_EQ(all.back(), R"({"success":true})");
    // Stops before the last line, which is the response checked above. Five lines of output give
    // four progress records, and a lone response gives an empty list.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      EXPECT_TRUE(all[i].starts_with(R"({"type":"GENERATE_ASSETS_PROGRESS","stepName":")")) << all[i];
      lines.push_back(Object(all[i]));
    }
    return lines;
  }

  testutil::sketch::StandInSketch sketch_{tmp_.path()};
  testutil::HttpServer service_{{.handler = kStandIn}};
};

TEST_F(AssetsCommandsTest, ExportsUploadToTheObjectService) {
  NameRenders();
  CliRun run = Cli({"assets", "export", file_id_, "--project-id", project_id_, "--sha", head_});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  auto lines = Progress(run);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().Find("stepName")->AsText(), "generate-assets");
  EXPECT_EQ(lines.back().Find("stepName")->AsText(), "upload-assets");
  EXPECT_FALSE(sketch_.Calls().empty());
  const size_t synced = RequestsTo("/dqn/objects.sync");
  EXPECT_GT(synced, 0u);
  EXPECT_EQ(RequestsTo("/dqn/objects.upload"), synced);

  // The commit that added the file changed every asset of it.
  run = Cli({"assets", "export-changed", head_, "--project-id", project_id_});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_FALSE(Progress(run).empty());
  // The total has doubled: this run synced as many objects as the export of the whole file did, on
  // top of the earlier ones.
  EXPECT_EQ(RequestsTo("/dqn/objects.sync"), 2 * synced);

  // A commit without changes has nothing to generate or upload.
  Git("git commit -q --allow-empty -m nothing");
  // Cuts the 40 hex digits of the commit out of the output, which drops the trailing newline.
  const std::string empty = Git("git rev-parse HEAD").substr(0, 40);
  run = Cli({"assets", "export-changed", empty, "--project-id", project_id_});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.out, "{\"success\":true}\n");
  // An unchanged total shows that the empty commit led to no sync at all.
  EXPECT_EQ(RequestsTo("/dqn/objects.sync"), 2 * synced);

  // An empty field means that the error's field is not checked, as with the argument count errors.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string code, field;
  };
  const Case kCases[] = {
      {"no file id", {"assets", "export"}, "args", ""},
      {"two file ids", {"assets", "export", file_id_, file_id_}, "args", ""},
      {"bad file id", {"assets", "export", "nope", "--project-id", project_id_}, "validation_error", "file-id"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CliRun refused = Cli(c.args);
    EXPECT_EQ(refused.status, 2);
    base::json::Map err = Object(refused.err);
    EXPECT_EQ(err.Find("code")->AsText(), c.code) << refused.err;
    if (!c.field.empty()) {
      EXPECT_EQ(err.Find("field")->AsText(), c.field) << refused.err;
    }
  }
  // "main" names a branch of its own here, which the project lacks.
  CliRun main = Cli(
      {"assets", "export", file_id_, "--project-id", project_id_, "--branch-id", "main", "--skip-network-read-ops"});
  EXPECT_EQ(main.status, 2);
  EXPECT_EQ(Object(main.err).Find("code")->AsText(), "not_found") << main.err;
  EXPECT_EQ(Object(main.err).Find("field")->AsText(), "branch") << main.err;
}

TEST_F(AssetsCommandsTest, DownloadsAsFilesOrOneArchive) {
  // Joined with a comma, the form a list flag takes; "one" goes with the first file name and "two"
  // with the second.
  const std::string urls = service_.URL() + "/files/one," + service_.URL() + "/files/two";
  const fs::path dir = tmp_ / "out" / "deep";
  // Positional words are ignored.
  CliRun run = Cli({"assets", "download", "extra", "--urls", urls, "--filenames", "a/b.c.png,x:y\\z.v1/w", "--output",
                    dir.string(), "--expand"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"success\":true}\n");
  // Slashes, colons, backslashes and inner dots become underscores, while a real extension
  // survives. In the second name the last dot stands before the slash, so "w" has no extension and
  // the ".v1" is flattened too.
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "a_b_c.png"), "content of one");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "x_y_z_v1_w"), "content of two");
  // Exactly two entries means that no subfolder was made for "a/" and nothing else was left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  const fs::path archive = tmp_ / "pack" / "assets";
  run = Cli({"assets", "download", "--urls", urls, "--filenames", "dir/one.png,two.png", "--output", archive.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The extension is added by the command: the path passed in ended in "assets".
  const fs::path zip = tmp_ / "pack" / "assets.zip";
  EXPECT_EQ(testutil::Run("unzip -tq " + Quoted(zip.string()), tmp_.path()).exit_code, 0);
  const std::string listed = testutil::MustRun("unzip -l " + Quoted(zip.string()), tmp_.path());
  EXPECT_NE(listed.find("dir/one.png"), std::string::npos) << listed;
  EXPECT_NE(listed.find("two.png"), std::string::npos) << listed;

  // Taken before the refused runs, so that the comparison at the end shows they were turned down
  // without one request being sent.
  const size_t requests = service_.Requests().size();
  // Two URLs with one name, one name without a URL, and neither list; with both modes that makes
  // six runs, which must give the same error.
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--urls", urls, "--filenames", "only-one"}, {"--filenames", "a"}, {}}) {
    for (bool expand : {false, true}) {
      std::vector<std::string> args = {"assets", "download", "--output", (tmp_ / "refused").string()};
      args.insert(args.end(), flags.begin(), flags.end());
      if (expand) args.push_back("--expand");
      CliRun refused = Cli(args);
      EXPECT_EQ(refused.status, 2);
      base::json::Map err = Object(refused.err);
      EXPECT_EQ(err.Find("code")->AsText(), "validation_error") << refused.err;
      EXPECT_EQ(err.Find("field")->AsText(), "urls") << refused.err;
      EXPECT_EQ(err.Find("message")->AsText(), "length of urls and filenames must be equal and not zero");
    }
  }
  EXPECT_EQ(service_.Requests().size(), requests);
  // The refusal also comes before the output path is created.
  EXPECT_FALSE(fs::exists(tmp_ / "refused"));
}

TEST_F(AssetsCommandsTest, HasChangesIsBare) {
  CliRun run = Cli({"assets", "has-changes", "ignored", "--project-id", project_id_, "--sha", head_});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"hasChangedAssets\":true}\n");
  // Pretty printing changes the layout to tabs and line breaks, but still adds no success field.
  run = Cli({"assets", "has-changes", "--project-id", project_id_, "--sha", head_, "--pretty"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n\t\"hasChangedAssets\": true\n}\n");
}

}  // namespace
}  // namespace cli::cmd::filestest
