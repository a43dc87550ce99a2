// The collections commands, run as the real program against a python3
// stand-in of the web API.
#include <gtest/gtest.h>

#include "base/json/encode.h"
#include "testutil/http_server.h"
#include "varnel-cli/cmd/internal/files_fixture_test.h"

namespace cli::cmd::filestest {
namespace {

// Answers ANSWER for the collections of a project, or the status that the
// file STATUS names when it exists.
constexpr const char* kStandIn = R"PY(
import os
def handle(req):
    if req.headers.get("Authorization") != "Bearer tok":
        return (400, [], b"token")
    if os.path.exists(STATUS):
        return (int(open(STATUS).read()), [], b"refused")
    if "/collections" in req.path:
        return (200, [("Content-Type", "application/json")], open(ANSWER, "rb").read())
    return (404, [], b"")
)PY";

class CollectionsCommandsTest : public FilesCommandsTest {
 protected:
  void SetUp() override {
    // The base has to go first: it provides the project, file and head commit that the calls below
    // use.
    FilesCommandsTest::SetUp();
    CliRun listed = Cli({"layers", "list", "--project-id", project_id_, "--file-id", file_id_, "--sha", head_});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // Kept in a named variable because Find returns a pointer into the map, and the loop walks the
    // list behind it.
    const base::json::Map data = Object(listed.out);
    for (const base::json::Value& l : data.Find("layers")->AsList()) {
      // Six is more than the default limit of four, so a test can tell a limited answer from a
      // full one.
      if (layers_.size() < 6) layers_.push_back(l.AsMap().Find("id")->AsText());
    }
    ASSERT_EQ(layers_.size(), 6u);
    // One collection of six layers, pinned at the head.
    base::json::List entries;
    // Each entry is tied to the head commit, with useLatestCommit off, and takes its place in the
    // collection from the loop index, 0 to 5.
    for (size_t i = 0; i < layers_.size(); ++i) {
      entries.Append(base::json::Map{{"id", "cl-" + layers_[i]},
                                     {"projectId", project_id_},
                                     {"collectionId", "c1"},
                                     {"fileId", file_id_},
                                     {"layerId", layers_[i]},
                                     {"sha", head_},
                                     {"useLatestCommit", false},
                                     {"order", static_cast<int64_t>(i)}});
    }
    base::json::List collections;
    collections.Append(base::json::Map{
        {"id", "c1"}, {"projectId", project_id_}, {"branchId", "master"}, {"name", "c1"}, {"layers", entries}});
    base::json::Map answer{{"policies", base::json::Map{{"collections", base::json::Map{{"read", true}}}}},
                           {"data", base::json::Map{{"collections", collections},
                                                    {"files", base::json::List()},
                                                    {"pages", base::json::List()},
                                                    {"layers", base::json::List()}}}};
    testutil::WriteFileOrDie(answer_, *base::json::Encode(answer));
    // The script uses STATUS and ANSWER without defining them, so both are put in front as quoted
    // Python strings holding the two file paths.
    server_ = std::make_unique<testutil::HttpServer>(
        testutil::HttpServer::Options{.handler = "STATUS = " + Quoted(status_.string()) +
                                                 "\nANSWER = " + Quoted(answer_.string()) + "\n" + kStandIn});
    // The address is known only once the server runs. Setting it last also means that the layers
    // call above was made without it.
    road_ = {"--api-url", server_->URL()};
  }
  CliRun List(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"collections", "list", project_id_, "--user-token", "tok"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Cli(args);
  }
  // The layer views of an answer.
  static size_t Shown(const CliRun& run) {
    base::json::Map answer = Object(run.out);
    const base::json::Value* data = answer.Find("data");
    const base::json::Value* layers = data && data->IsMap() ? data->AsMap().Find("layers") : nullptr;
    // An ASSERT would need a function returning void, so a wrong answer is recorded here and
    // counted as zero layers.
    EXPECT_TRUE(layers && layers->IsList()) << run.out;
    return layers && layers->IsList() ? layers->AsList().Size() : 0;
  }

  fs::path status_ = tmp_ / "status";
  fs::path answer_ = tmp_ / "answer.json";
  std::unique_ptr<testutil::HttpServer> server_;
  std::vector<std::string> layers_;
};

TEST_F(CollectionsCommandsTest, ListAndGetWithTheirLayers) {
  // "main" reaches the web API as master; four layers unless asked.
  CliRun run = List({"--branch-id", "main"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Shown(run), 4u);
  base::json::Map data = Object(run.out);
  EXPECT_TRUE(data.Find("policies")->AsMap().Find("collections")->AsMap().Find("read")->AsBool());
  EXPECT_EQ(data.Find("data")->AsMap().Find("collections")->AsList().Size(), 1u);
  // The last recorded request shows what was really sent, after the program's own translation of
  // the branch name.
  EXPECT_EQ(Object(server_->Requests().back()).Find("path")->AsText(),
            "/projects/" + project_id_ + "/collections?branch_id=master");

  // The same six layers are cut to two by a limit of 2 and come back whole with 0.
  for (const auto& [limit, want] : std::vector<std::pair<std::string, size_t>>{{"2", 2}, {"0", 6}}) {
    CliRun limited = List({"--branch-id", "master", "--layersLimit", limit});
    ASSERT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(Shown(limited), want) << limit;
  }

  // get needs no token of the command line's own; the stand-in wants one.
  run = Cli({"collections", "get", "c1", "--project-id", project_id_, "--user-token", "tok"});
  ASSERT_EQ(run.status, 0) << run.err;
  // get has no layer limit, so all six layers are shown where list stops at four.
  EXPECT_EQ(Shown(run), 6u);
  EXPECT_EQ(Object(server_->Requests().back()).Find("path")->AsText(), "/projects/" + project_id_ + "/collections/c1");
}

TEST_F(CollectionsCommandsTest, RefusalsAndStatuses) {
  // The argument count comes first, then the token; nothing is asked.
  CliRun two = Cli({"collections", "list", project_id_, project_id_});
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(Object(two.err).Find("code")->AsText(), "args") << two.err;
  // The argument count is right this time, so the missing token is what ends the run.
  CliRun tokenless = Cli({"collections", "list", project_id_});
  EXPECT_EQ(tokenless.status, 2);
  EXPECT_EQ(tokenless.err, "{\"code\":\"missing_user\",\"message\":\"Valid user required. Missing: token\"}\n");
  // Must stand before the loop below, whose runs do reach the server and fill this list.
  EXPECT_TRUE(server_->Requests().empty());

  struct Case {
    std::string status, code, message;
  };
  const Case kCases[] = {
      {"401", "unauthorized", "This command requires authentication."},
      {"403", "forbidden", "This command is forbidden."},
      {"404", "not_found", "The requested resource couldn't be found."},
      {"429", "too_many_requests", "There are too many requests for this resource at this time."},
      {"503", "service_unavailable", "The requested service is unavailable."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    testutil::WriteFileOrDie(status_, c.status);
    // Both subcommands go through the same status table, so each status must give the same line
    // and exit status for the two.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"collections", "list", project_id_, "--branch-id", "master", "--user-token", "tok"},
          {"collections", "get", "c1", "--project-id", project_id_, "--user-token", "tok"}}) {
      CliRun run = Cli(args);
      EXPECT_EQ(run.status, 2) << args[1];
      EXPECT_EQ(run.out, "");
      // The whole output is compared, which also proves that the context added around the failure
      // does not reach the printed line.
      EXPECT_EQ(run.err, "{\"code\":\"" + c.code + "\",\"message\":\"" + c.message + "\"}\n") << args[1];
    }
  }

  // Another status is no code of its own: the wrapped failure is logged.
  testutil::WriteFileOrDie(status_, "500");
  CliRun failed = List({"--branch-id", "master"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(Object(failed.err).Find("code")->AsText(), "exception") << failed.err;
  // The context put around the failure is looked for in the log file, where the unmapped error is
  // written with its full chain of texts.
  const std::string log =
      testutil::ReadFileOrDie(home_ / "Library" / "Application Support" / "Varnel" / "logs" / "cli.log");
  EXPECT_NE(log.find("could not list collections: api responded with an unexpected status code"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace cli::cmd::filestest
