#include "VarnelSketchPlugin/api/varnel_api.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "VarnelSketchPlugin/api/fixtures_test.h"
#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"
#include "VarnelSketchPlugin/sdk/varnel_metadata.h"
#include "base/context.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "testutil/capture_server.h"
#include "testutil/testutil.h"
#include "zub/project.h"
#include "zub/store.h"

namespace sketchplugin::api {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// A home of its own, the stand-in Sketch, and varnel-cli played by the python
// stand-in (FAKE_CLI_MODE) under its real name.
class VarnelAPITest : public ::testing::Test {
 protected:
  // HOME is moved first, so that whatever looks there later finds the test's own folder. The bin
  // folder must exist before the copy, which fails without it.
  void SetUp() override {
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    fs::create_directories(home_ / "bin");
    fs::copy_file(testutil::SourceDir() / "VarnelSketchPlugin/api/testdata/fake_cli.py", cli_);
    UseConfig({{"cliPath", cli_.string()}, {"env", "release"}});
  }
  void TearDown() override {
    // Runs what is still waiting for the main queue while the test's HOME and mode are in place.
    sketch_.Dispatcher().DrainMainQueue();
    unsetenv("FAKE_CLI_MODE");
    setenv("HOME", old_home_.c_str(), 1);
  }
  void UseConfig(const json::Map& values) {
    config_ = config::VarnelConfig::ConfigFromConfig(
        *config::VarnelConfig::ConfigFromUserDefaults(sketch_.StandardUserDefaults()), values);
  }
  void Mode(const char* mode) { setenv("FAKE_CLI_MODE", mode, 1); }
  VarnelAPI API(std::chrono::milliseconds limit = kDefaultCommandTimeLimit) {
    // The lambda captures the pointer held now; a later UseConfig does not reach a VarnelAPI
    // already made.
    return VarnelAPI(sketch_, [config = config_] { return config; },
                     {.sketch_version = "95.3", .sketch_build_number = 176890, .sketch_bundle_id =
                      "com.bohemiancoding.sketch3", .plugin_build_number = 1234},
                     limit);
  }
  // Must stay ahead of cli_, whose initial value is built from this folder: members are
  // initialised in the order of their declaration.
  testutil::TempDir home_;
  std::string old_home_;
  fs::path cli_ = home_ / "bin" / "varnel-cli";
  host::StandInSketch sketch_;
  std::shared_ptr<config::VarnelConfig> config_;
};

// Runs VarnelCommand directly, below RunCommand. The error objects of "both" and "errjson" are
// therefore expected as ordinary values here, and only the later part of the test sees one become
// a failure.
TEST_F(VarnelAPITest, OutputsOfTheProgram) {
  struct Case {
    const char* mode;
    const char* value;     // the JSON that Run gives, "" for none
    const char* failure;   // the text of Run's failure, "" for none
  };
  const Case kCases[] = {
      {"progress", R"({"branchId":"b","hasChanges":true,"projectId":"p"})", ""},
      {"both", R"({"code":"not_found","message":"no such project"})", ""},
      {"errjson", R"({"code":"validation_error","message":"projectID is required"})", ""},
      {"status", "", "varnel-cli exited with status 3"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    Mode(c.mode);
    auto command = VarnelCommand::CommandWithArgs("projects", {"has-changes", "p"});
    auto result = command.Run({.cli_path = cli_.string()});
    // Tests the first character, so "" selects the checks for success.
    if (*c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), c.failure);
      EXPECT_TRUE(base::Is(result.error(), ErrCommandFailed));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    // An absent result is written as "", which is how the "empty" row expects no output at all.
    EXPECT_EQ(*result ? *json::Encode(**result) : "", c.value);
    // The decoded output is kept as the error or the success it was.
    const auto& kept = command.ErrorResponse() ? command.ErrorResponse() : command.SuccessResponse();
    // One of the two must hold the output whenever Run gave one, and neither may when there was
    // none.
    EXPECT_EQ(kept.has_value(), result->has_value());
  }
  Mode("progress");
  auto progress = VarnelCommand::CommandWithArgs("files", {"list"});
  ASSERT_TRUE(progress.Run({.cli_path = cli_.string()}).has_value());
  // The first line printed in this mode is a progress object, yet the table's "progress" row
  // expects the hasChanges object. Together they show that progress lines stay in Stdout() but are
  // not taken for the answer.
  EXPECT_TRUE(progress.Stdout().starts_with(R"({"type": "FETCH_PROGRESS")")) << progress.Stdout();
  EXPECT_EQ(progress.Stderr(), "");
  EXPECT_FALSE(progress.ErrorResponse().has_value());
  // With both outputs holding JSON the error object wins, as a failure of the call.
  Mode("both");
  auto both = API().RunCommand("projects", {"has-changes", "p"});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Message(), "no such project");
  Mode("progress");
  // The same mode read through the whole path: "hasChanges" is true in its output, so the method
  // must answer true.
  EXPECT_TRUE(API().FileHasChanges("f", "p"));
}

// A hung program is killed at the limit; 5 MB on each pipe at once is read
// to the end.
TEST_F(VarnelAPITest, HangsAndLargeOutputs) {
  // The limit of one second keeps the test short and also appears in the expected text as "1 s".
  Mode("hang");
  auto hung = API(1s).RunCommand("projects", {"changeset", "p"});
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(base::Is(hung.error(), ErrCommandTimedOut));
  EXPECT_EQ(hung.error().Message(), "varnel-cli did not finish within 1 s and was stopped");

  Mode("big");
  // A child blocks once a pipe's buffer is full. A runner that read one pipe to its end before the
  // other would leave this child stuck until the time limit.
  auto big = API().ProjectChangeset("p");
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  // The count shows that the long output was decoded whole, and the keys checked below that the
  // reader got the rest of the object.
  EXPECT_EQ(big->changeset.changes.Size(), 20000u);
  ASSERT_TRUE(big->changeset.additionalSize.has_value());
  EXPECT_EQ(big->changeset.additionalSize->AsInt(), 7);
  EXPECT_EQ(big->changeset.compareToSHA, "t");
}

// With no program there is no output, and each operation makes something different of it:
// FileHasChanges answers false, the readers fail on their first required key, and
// ProjectLibraryMeta succeeds with nothing.
TEST_F(VarnelAPITest, MissingProgramShowsAnAlertAndGivesNothing) {
  UseConfig({{"cliPath", (home_ / "absent/varnel-cli").string()}, {"env", "release"}});
  auto api = API();
  EXPECT_FALSE(api.FileHasChanges("f", "p"));
  auto branch = api.CurrentBranchInfo("p");
  ASSERT_FALSE(branch.has_value());
  EXPECT_EQ(branch.error().Message(), "project id missing from branch info JSON");
  auto changeset = api.ProjectChangeset("p");
  ASSERT_FALSE(changeset.has_value());
  EXPECT_EQ(changeset.error().Message(), "changeset missing from changeset response JSON");
  auto libraries = api.ProjectLibraryMeta("p", "", "");
  ASSERT_TRUE(libraries.has_value());
  EXPECT_FALSE(libraries->has_value());
  // Alerts are shown from the main queue, so it has to be drained before they can be read.
  sketch_.Dispatcher().DrainMainQueue();
  auto alerts = sketch_.Alerts();
  // Several commands ran without a program, but the test looks only at the first alert and does
  // not fix their number.
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts.front().message_text,
            "Could not find Varnel. Please ensure it is installed in your Applications folder.");
  EXPECT_EQ(alerts.front().buttons, std::vector<std::string>{"Okay"});
}

// The argument vectors of the operations, as the program receives them: texts
// with format directives, quotes and shell characters arrive unchanged.
TEST_F(VarnelAPITest, CommandLines) {
  // A stand-in that writes each argument on a line of its own, then an end
  // mark, and answers every command with a branch that is also a file's metadata.
  const std::string kAnyAnswer =
      R"({"success":true,"data":{"id":"b","projectId":"p","head":"h","branchId":"b","fileId":"f",)"
      R"("fileTreeSha":"t","sha":"s","name":"x","version":2,"readOnly":true}})";
  // Set after the fixture built its configuration, so the test relies on the switches being read
  // when a command is put together. They account for "--varneld" and "--master-to-main" in the
  // expected lines.
  ASSERT_FALSE(sketch_.StandardUserDefaults().SetObjectForKey(
      "varnel-features", json::Map{{"varnel-daemon", true}, {"master-to-main", true}}));
  const fs::path log = home_ / "args.log";
  // Printing through '%s\n' keeps the shell from reading directives such as %@ in an argument. The
  // answer stands between single quotes in the script and so must not contain one.
  testutil::WriteFileOrDie(home_ / "bin/varnel-cli",
                           "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                               "'; done\nprintf '<end>\\n' >> '" + log.string() +
                               "'\necho '" + kAnyAnswer + "'\n");
  fs::permissions(home_ / "bin/varnel-cli", fs::perms::owner_all);
  // Reads the log back as one list per command. It starts with one open list and each end mark
  // opens another, so two commands leave three lists and the last, empty one is dropped. An empty
  // argument shows up as an empty line and is kept. The log is removed so that another call would
  // see only newer commands.
  auto ran = [&] {
    std::vector<std::vector<std::string>> lines(1);
    std::istringstream in(testutil::MustRun("cat '" + log.string() + "'"));
    for (std::string line; std::getline(in, line);) {
      if (line == "<end>") {
        lines.emplace_back();
      } else {
        lines.back().push_back(line);
      }
    }
    lines.pop_back();
    fs::remove(log);
    return lines;
  };
  auto api = API();
  // The error converts to true when there is one, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(api.CommitFile("f", "p", "b", false, "", "", false));
  // Percent signs, quotes, a semicolon and a command substitution would each change if the
  // arguments passed through a format string or a shell.
  ASSERT_FALSE(api.CommitFile("f", "p", "b", true, "50% %s %@ $(id)", "a \"b\"; c", true));
  ASSERT_FALSE(api.CreateEditingFile("f", "p", "n", "b", "s"));
  // The empty project id must still appear as a flag with an empty value, while the absent values
  // leave no trace.
  ASSERT_FALSE(api.CreateEditingFile(std::nullopt, "", std::nullopt, std::nullopt, std::nullopt));
  sdk::SketchVarnelMetadata meta;
  meta.fileId = "f", meta.projectId = "p", meta.branchId = "b", meta.name = "x", meta.savePath = "/s/p/f.varnel";
  ASSERT_FALSE(api.SaveToVarnelFile("/d/x y.sketch", meta));
  auto read_only = meta;
  read_only.savePath = "";
  EXPECT_TRUE(base::Is(api.SaveToVarnelFile("/d/r.sketch", read_only), ErrReadOnlyCopy));
  auto elsewhere = meta;
  elsewhere.branchId = "other";
  EXPECT_TRUE(base::Is(api.SaveToVarnelFile("/d/o.sketch", elsewhere), sdk::ErrBranchMismatch));
  sdk::SketchURLManager urls(sketch::SketchInstance("com.bohemiancoding.sketch3"), config_);
  ASSERT_TRUE(api.FileMetadata("p", "", "f", "", "", urls).has_value());
  ASSERT_TRUE(api.FileMetadata("p", "b", "f", "n", "s", urls).has_value());
  ASSERT_TRUE(api.ProjectLibraryMeta("p", "b", "").has_value());
  const std::vector<std::vector<std::string>> expected = {
      {"commits", "notify-desktop", "--file-id", "f", "--project-id", "p", "--branch-id", "b"},
      {"commits", "notify-desktop", "--file-id", "f", "--project-id", "p", "--branch-id", "b", "--advanced", "--title",
       "50% %s %@ $(id)", "--description", "a \"b\"; c", "--perform-commit"},
      {"files", "create-editing-file", "f", "--project-id", "p", "--project-name", "n", "--branch-id", "b", "--sha", "s",
       "--varneld", "--master-to-main", "--bundle-id", "com.bohemiancoding.sketch3"},
      {"files", "create-editing-file", "--project-id", "", "--varneld", "--master-to-main", "--bundle-id",
       "com.bohemiancoding.sketch3"},
      {"branches", "current", "--project-id", "p"},
      {"files", "save", "/d/x y.sketch", "--file-id", "f", "--project-id", "p", "--branch-id", "b", "--name", "x"},
      {"branches", "current", "--project-id", "p"},
      {"files", "metadata", "f", "--project-id", "p", "--master-to-main"},
      {"files", "metadata", "f", "--project-id", "p", "--branch-id", "b", "--sha", "s", "--project-name", "n",
       "--master-to-main"},
      {"projects", "library-meta", "p", "--branch-id", "b"},
  };
  // Compares the whole lists, so an additional command, a missing one or another order of
  // arguments fails the test.
  EXPECT_EQ(ran(), expected);
}

// Each row leaves out an identifier that the operation needs. The exact text tells the check made
// up front from a failure of the program, whose text would differ.
TEST_F(VarnelAPITest, ChecksBeforeAnyCommand) {
  auto api = API();
  sdk::SketchURLManager urls(sketch::SketchInstance("com.bohemiancoding.sketch3"), config_);
  struct Case {
    const char* name;
    base::Error err;
    const char* text;
  };
  // Brings results of different types down to their error. A call that succeeds by mistake gives
  // an empty error, which the ASSERT_TRUE in the loop catches.
  auto error_of = [](const auto& result) { return result ? base::Error() : result.error(); };
  // The operations run while this table is being filled, before the loop starts, so SCOPED_TRACE
  // names the row being compared and not the call being made.
  const Case kCases[] = {
      {"changeset", error_of(api.ProjectChangeset("")),
       "project ID cannot be empty when requesting a project's changeset"},
      {"branch", error_of(api.BranchInfo("", "b")), "project id cannot be empty when requesting a project's branch info"},
      {"branch id", error_of(api.BranchInfo("p", "")),
       "branch id cannot be empty when requesting a project's branch info"},
      {"current", error_of(api.CurrentBranchInfo("")),
       "project id cannot be empty when requesting a project's branch info"},
      {"metadata", error_of(api.FileMetadata("", "b", "f", "", "", urls)),
       "project id cannot be empty when requesting a project's branch info"},
      {"metadata file", error_of(api.FileMetadata("p", "b", "", "", "", urls)),
       "file id cannot be empty when requesting a file's metadata"},
      {"libraries", error_of(api.ProjectLibraryMeta("", "", "")),
       "project id cannot be empty when requesting a project's branch info"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Message(), c.text);
  }
}

// Feeds the readers JSON texts directly, so neither the fixture nor a program is needed.
TEST(Responses, Readers) {
  auto decode = [](std::string_view text) { return *json::Decode(text, {.keep_integers = true}); };
  const std::string changeset =
      R"("changeset":{"projectId":"p","branchId":"b","id":"c","sha":"s","compareToSha":"t","changes":[{"type":"x"}]})";
  struct Case {
    const char* name;
    std::string json;
    const char* failure;  // "" for success
  };
  // The "first missing wins" row lacks all the texts and has a number for "changes", yet the error
  // must name projectId, the first key read. In the "whole" row "pages" is a text, which the
  // reader must ignore without failing.
  const Case kCases[] = {
      {"whole", "{" + changeset + R"(,"files":[1],"pages":"not a list"})", ""},
      {"no changeset", R"({"files":[]})", "changeset missing from changeset response JSON"},
      {"no sha", R"({"changeset":{"projectId":"p","branchId":"b","id":"c","compareToSha":"t","changes":[]}})",
       "sha missing from changeset JSON"},
      {"first missing wins", R"({"changeset":{"changes":7}})", "projectId missing from changeset JSON"},
      {"changes not a list", R"({"changeset":{"projectId":"p","branchId":"b","id":"c","sha":"s","compareToSha":"t","changes":{}}})",
       "changes missing from changeset JSON"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ChangesetResponse::FromJSON(decode(c.json));
    if (*c.failure) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.failure);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // These checks hold the values of the "whole" row, the only one that succeeds. Another
    // successful row would need the same values or checks of its own.
    EXPECT_EQ(r->changeset.compareToSHA, "t");
    EXPECT_FALSE(r->changeset.additionalSize.has_value());
    EXPECT_EQ(r->files->Size(), 1u);
    EXPECT_FALSE(r->pages.has_value());
  }
  auto sized = Changeset::FromJSON(
      decode(R"({"projectId":"p","branchId":"b","id":"c","sha":"s","compareToSha":"t","changes":[],"additionalSize":12})"));
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ(sized->additionalSize->AsInt(), 12);
  EXPECT_EQ(sized->compareToSHA, "t");

  // The number under "status" is of the wrong type for an optional text, so it is dropped while
  // the name beside it is kept.
  auto branch = BranchInfo::FromJSON(decode(R"({"projectId":"p","id":"b","head":"h","name":"Main","status":3})"));
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->name, "Main");
  EXPECT_FALSE(branch->status.has_value());
  // The same branch without its head must fail, because "head" is required.
  auto headless = BranchInfo::FromJSON(decode(R"({"projectId":"p","id":"b"})"));
  ASSERT_FALSE(headless.has_value());
  EXPECT_EQ(headless.error().Message(), "head sha missing from branch info JSON");
}

// Both forms of a branch's output give the branch: wrapped in "data" and bare.
TEST_F(VarnelAPITest, BranchOutputsWrappedOrBare) {
  const std::string branch = R"({"projectId":"p","id":"b","head":"h","name":"Main"})";
  // The first form puts the branch under "data", where DataOrWhole finds it; the second has no
  // "data", so the whole output is used.
  for (const std::string& printed : {R"({"success":true,"data":)" + branch + "}", branch}) {
    SCOPED_TRACE(printed);
    // The script ignores its arguments and so answers `branches current` and `branches get` alike.
    testutil::WriteFileOrDie(cli_, "#!/bin/sh\necho '" + printed + "'\n");
    auto current = API().CurrentBranchInfo("p");
    ASSERT_TRUE(current.has_value()) << current.error().Message();
    EXPECT_EQ(current->headSHA, "h");
    auto got = API().BranchInfo("p", "b");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->name, "Main");
  }
}

}  // namespace
}  // namespace sketchplugin::api

namespace sketchplugin::api {
namespace {

// Log lines of the plug-in's logger while a test runs.
using testsupport::KeptLog;

// A report through the real varnel-cli reaches the capture server with the
// plug-in's context, fingerprint and identifier.
TEST_F(VarnelAPITest, ReportReachesTheCrashService) {
  testutil::CaptureServer server;
  // The child inherits this variable. It has to be set before the report is queued and may be
  // removed only after the log line shows that the child has finished.
  setenv("VARNEL_SKETCH_PLUGIN_DSN", server.Dsn().c_str(), 1);
  // The environment must be neither development nor test, since SendReport then only logs the
  // report and nothing would reach the server.
  UseConfig({{"cliPath", VARNEL_CLI_PATH}, {"env", "release"}});
  sketch_.SetInstalledPlugins(std::vector<hostapi::InstalledPlugin>{{"Varnel", "com.varnelapp.sketch", "12"},
                                                                    {"Other", "org.example.other", "1.0"}});
  // Created before the report is sent, so that its log line cannot be missed.
  KeptLog log;
  auto id = API().ReportMessage("library failed", json::Map{{"library", "L1"}}, std::nullopt,
                                {"RTOSketchLibraryManager#addLibrariesForMetadata", "^createLibrary"});
  ASSERT_TRUE(id.has_value());
  // 32 digits without hyphens: the same identifier is expected in the event that the server
  // receives.
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find('-'), std::string::npos);
  EXPECT_NE(log.Await("Reported error - ID: " + *id), "");
  unsetenv("VARNEL_SKETCH_PLUGIN_DSN");

  auto [request, event] = server.Event(1);
  json::Value e(event);
  // Gives "<missing>" for a path that is absent or not a text, so a failed comparison shows what
  // happened instead of following a null pointer.
  auto text = [&](std::initializer_list<std::string_view> path) {
    const json::Value* v = e.FindPath(path);
    return v && v->IsText() ? v->AsText() : std::string("<missing>");
  };
  EXPECT_EQ(text({"event_id"}), *id);
  // SendReport puts the quotes into the argument itself, so they arrive as part of the message.
  EXPECT_EQ(text({"message"}), "\"library failed\"");
  EXPECT_EQ(text({"level"}), "error");
  // The plug-in's build number 1234 from API(), sent as text under "release".
  EXPECT_EQ(text({"release"}), "1234");
  EXPECT_EQ(text({"environment"}), "release");
  // The culprit is the first part of the fingerprint. Each context entry arrives as an object with
  // its own name as the key, hence the doubled path.
  EXPECT_EQ(text({"contexts", "culprit", "culprit"}), "RTOSketchLibraryManager#addLibrariesForMetadata");
  EXPECT_EQ(text({"contexts", "Sketch Version", "Sketch Version"}), "95.3");
  EXPECT_EQ(text({"contexts", "Sketch Build Number", "Sketch Build Number"}), "176890");
  EXPECT_EQ(text({"contexts", "Sketch Bundle ID", "Sketch Bundle ID"}), "com.bohemiancoding.sketch3");
  EXPECT_EQ(text({"extra", "library"}), "L1");
  const json::Value* fingerprint = e.FindPath({"fingerprint"});
  ASSERT_TRUE(fingerprint && fingerprint->IsList());
  // SendReport joined the two parts with a comma, and the event must hold them as a list of two
  // again.
  EXPECT_EQ(fingerprint->AsList(),
            (json::List{"RTOSketchLibraryManager#addLibrariesForMetadata", "^createLibrary"}));
  const json::Value* plugins = e.FindPath({"extra", "plugins"});
  ASSERT_TRUE(plugins && plugins->IsList());
  EXPECT_EQ(plugins->AsList(), (json::List{"Varnel (com.varnelapp.sketch@12)", "Other (org.example.other@1.0)"}));
  // No feature is switched on in this test, and SendReport leaves the key out rather than send an
  // empty list.
  EXPECT_EQ(e.FindPath({"extra", "features"}), nullptr);
}

// The data of a report as the command line carries it, read from the DEBUG
// line of the development environment, which runs no child.
TEST_F(VarnelAPITest, ReportDataAndTheDevelopmentEnvironment) {
  // The script creates this file if it is ever started, so its absence at the end proves that no
  // child ran.
  const fs::path ran = home_ / "ran";
  testutil::WriteFileOrDie(cli_, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  UseConfig({{"cliPath", cli_.string()}, {"env", "dev"}});
  ASSERT_FALSE(sketch_.StandardUserDefaults().SetObjectForKey("varnel-features", json::Map{{"varnel-daemon", true}}));
  // Makes the lookup fail, so a report without a plug-in list of its own must carry an empty one.
  sketch_.SetInstalledPlugins(std::unexpected(base::Error::New("no plug-in manager")));
  KeptLog log;
  const base::Error failure = base::Error::New("boom");
  struct Case {
    const char* name;
    std::function<OptionalText(VarnelAPI&)> report;
    const char* data;  // the compact JSON of --data without "eventId"
  };
  // The first row brings its own plug-ins and stack and gets the features from the configuration.
  // The second brings its own features, a plain number that must stay as it is, and gets the empty
  // plug-in list.
  const Case kCases[] = {
      {"own plug-ins and stack kept",
       [&](VarnelAPI& api) {
         return api.ReportException(failure, json::Map{{"plugins", json::List{"mine"}}, {"stack", "s"}}, "warn");
       },
       R"({"features":["varnel-daemon"],"plugins":["mine"],"stack":"s"})"},
      {"lookup fails", [&](VarnelAPI& api) { return api.ReportMessage("m", json::Map{{"features", 1}}); },
       R"({"features":1,"plugins":[]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto api = API();
    auto id = c.report(api);
    ASSERT_TRUE(id.has_value());
    // Waiting for the identifier, and not just for the prefix, picks this row's line out of those
    // logged by earlier rows.
    std::string line = log.Await("DEBUG Reported error - ID: " + *id);
    ASSERT_NE(line, "");
    const std::string data_flag = "--data ";
    // The data lies between "--data " and " --level " because SendReport adds the level right
    // after it. A row whose data held either text would be cut in the wrong place.
    size_t start = line.find(data_flag) + data_flag.size();
    size_t end = line.find(" --level ", start);
    auto data = json::Decode(line.substr(start, end - start));
    ASSERT_TRUE(data.has_value()) << line;
    EXPECT_EQ(data->AsMap().Find("eventId")->AsText(), *id);
    // The identifier differs on each run, so it is checked on its own and removed before the rest
    // is compared as text.
    data->AsMap().Erase("eventId");
    EXPECT_EQ(*json::Encode(*data), c.data);
  }
  // An exception's own stack is sent when the extra data has none.
  auto id = API().ReportException(failure);
  std::string line = log.Await("DEBUG Reported error - ID: " + *id);
  EXPECT_NE(line.find("\"stack\":"), std::string::npos) << line;
  EXPECT_NE(line.find("report varnel-sketch-plugin \"boom\" --context "), std::string::npos) << line;
  // Without a message there is nothing to send, and so no identifier either.
  EXPECT_FALSE(API().ReportMessage(std::nullopt).has_value());
  // Meaningful only at this point: each report above was awaited, so a child would have had its
  // chance to start.
  EXPECT_FALSE(fs::exists(ran));
}

}  // namespace
}  // namespace sketchplugin::api

namespace sketchplugin::api {
namespace {

// The real varnel-cli against a store in the default place of a home of the
// test's own, holding one project with a corpus Sketch document on master.
class RealProgramTest : public VarnelAPITest {
 protected:
  void SetUp() override {
    VarnelAPITest::SetUp();
    repo = testsupport::MakeRealStore(home_.path(), project_id, file_id).repo;
    // MakeRealStore returns an empty path when a step fails. A fatal failure in SetUp keeps the
    // test body from running against a missing store.
    ASSERT_FALSE(repo.empty());
    UseConfig({{"cliPath", VARNEL_CLI_PATH}, {"env", "release"}});
  }
  std::string Git(const std::string& command) { return testsupport::Git(repo, command); }
  // True when this build of varnel-cli has the command family.
  static bool HasFamily(const std::string& family) {
    auto run = VarnelCommand::CommandWithArgs(family, {}).Run({.cli_path = VARNEL_CLI_PATH});
    return !(run && *run &&
             VarnelAPI::ErrorMessageFromResponse(*run).value_or("").starts_with("Arg error: unknown command"));
  }

  // New identifiers for each test, as gtest builds a new fixture object every time.
  const std::string project_id = base::NewUUID(), file_id = base::NewUUID();
  fs::path repo;
};

TEST_F(RealProgramTest, MetadataAndFailures) {
  auto api = API();

  struct Case {

    const char* sha;
    bool read_only;
  };
  sdk::SketchURLManager urls(sketch::SketchInstance("com.bohemiancoding.sketch3"), config_);
  for (const Case& c : {Case{"", true}, Case{"WorkingCopySHA", false}}) {
    SCOPED_TRACE(c.sha);
    auto meta = api.FileMetadata(project_id, "", file_id, "", c.sha, urls);
    ASSERT_TRUE(meta.has_value()) << meta.error().Message();
    EXPECT_EQ(meta->IsReadOnly(), c.read_only) << meta->Description();
    EXPECT_EQ(meta->branchName, "Master");
    EXPECT_EQ(meta->fileId, file_id);
    // An editable copy is saved into the project's own repository folder.
    EXPECT_EQ(meta->savePath.value_or(""), c.read_only ? "" : (repo / (file_id + ".varnel")).string());
    EXPECT_EQ(meta->baseSHA->starts_with("HEAD/"), !c.read_only);
  }
  // The program's error object becomes the failure's text.
  auto missing = api.FileMetadata(base::NewUUID(), "", file_id, "", "", urls);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "The requested project couldn't be found.");
  // A progress line on standard output and the error on standard error.
  auto listed = api.RunCommand("files", {"list", "--project-id", base::NewUUID()});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Message(), "The requested project couldn't be found.");
}

}  // namespace
}  // namespace sketchplugin::api

namespace sketchplugin::api {
namespace {

// The plug-in's answers agree with git and with the program's own: changes
// in the working tree, the changeset and the current branch.
TEST_F(RealProgramTest, ChangesChangesetAndBranch) {
  if (!HasFamily("projects") || !HasFamily("branches")) {
    GTEST_SKIP() << "this varnel-cli has no projects or branches commands yet";
  }
  auto api = API();
  // The fixture committed everything, so the tree starts clean. Without this check, changes seen
  // further down could have come from the setup.
  EXPECT_EQ(Git("git status --porcelain"), "");
  EXPECT_FALSE(api.FileHasChanges(file_id, project_id));

  // A real edit of one of the file's stored objects.
  testutil::MustRun("/usr/bin/python3 '" +
                    (testutil::SourceDir() / "VarnelSketchPlugin/api/testdata/rename_object.py").string() + "' '" +
                    (repo / (file_id + ".varnel")).string() + "'");
  // Shows that the script really altered a tracked or new file, so the answer expected next rests
  // on an actual change.
  EXPECT_NE(Git("git status --porcelain"), "");
  EXPECT_TRUE(api.FileHasChanges(file_id, project_id));

  auto changeset = api.ProjectChangeset(project_id);
  ASSERT_TRUE(changeset.has_value()) << changeset.error().Message();
  EXPECT_EQ(changeset->changeset.projectID, project_id);
  EXPECT_FALSE(changeset->changeset.changes.Empty());

  auto branch = api.CurrentBranchInfo(project_id);
  ASSERT_TRUE(branch.has_value()) << branch.error().Message();
  EXPECT_EQ(branch->projectID, project_id);
  EXPECT_EQ(branch->branchID, "master");
  // Git ends its output with a newline, which the JSON value does not have.
  EXPECT_EQ(branch->headSHA + "\n", Git("git rev-parse HEAD"));
}

}  // namespace
}  // namespace sketchplugin::api

namespace sketchplugin::api {
namespace {

// A failed has-changes answers false and is reported under its fingerprint.
TEST_F(VarnelAPITest, FailedHasChangesIsReported) {
  // The error object of this mode makes RunCommand fail, which sends FileHasChanges down its
  // reporting path.
  Mode("both");
  // In the test environment the report is written to the log and not sent, so its whole command
  // line can be read there.
  UseConfig({{"cliPath", cli_.string()}, {"env", "test"}});
  KeptLog log;
  EXPECT_FALSE(API().FileHasChanges("f", "p"));
  // FileHasChanges returns no identifier to wait for. The prefix is enough because this log is new
  // and holds only this test's lines.
  std::string line = log.Await("DEBUG Reported error - ID: ");
  // A fingerprint with a single part is also the culprit.
  EXPECT_NE(line.find(R"("culprit":"fileHasChanges")"), std::string::npos) << line;
  EXPECT_NE(line.find("report varnel-sketch-plugin \"no such project\" --context "), std::string::npos) << line;
  EXPECT_NE(line.find("--level error"), std::string::npos) << line;
}

}  // namespace
}  // namespace sketchplugin::api
