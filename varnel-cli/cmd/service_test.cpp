// The service rule against stand-ins of the background service: its start
// command (a script printing a state record) and a python3 grpc server that
// replays scripted streams and statuses.
#include "varnel-cli/cmd/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <thread>

#include "base/json/decode.h"
#include "foundation/logger/error_lines_test.h"
#include "varnel-cli/cmd/errors.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "varneld/clients/branches.h"
#include "varneld/clients/client.h"
#include "varneld/clients/errors.h"
#include "varneld/clients/stand_in_test.h"
#include "varneld/proto/common.pb.h"

namespace cli::cmd {
namespace {

namespace stand_in = varneld::clients::testing;

// Success is set here without data, so a test can tell this answer from the service form's, which
// carries "notified".
BodyResult InProcess() { return BodyResult{.Response = cmdfmt::CliResponse{.Success = true}}; }

// The service form of a command that notifies a branch update, handing the
// streamed progress and entities to the printers.
BodyResult NotifyUpdate(ServiceClient& client) {
  // The request takes this record's address, so it has to be a local that outlives the call rather
  // than a temporary.
  varneld::Config config = NewServiceConfig();
  auto final_response = client.Branches().NotifyUpdate(base::Context::Background(),
                                                       {.Config = &config,
                                                        .ProjectID = "p1",
                                                        .BranchID = "b1",
                                                        .BranchName = "feature",
                                                        .OnProgress = cmdfmt::PrintFetchProgress,
                                                        .OnEntity = cmdfmt::PrintEntities});
  // Wrapping adds the prefix to the message but keeps the cause in the chain: the last test still
  // finds the grpc::Status with base::As and maps the wrapped error to its line.
  if (!final_response) return {.Err = base::Wrap(final_response.error(), "could not notify the branch update")};
  return {.Response = cmdfmt::DataOnly(base::json::Map{{"notified", true}})};
}

// Runs the rule against a start command placed in a temporary folder. The flags, the environment
// variable, the log sink and the store implementation are shared by the whole process, so what
// SetUp or a test changes there has to be put back in TearDown, or it would leak into the next
// test.
class ServiceRule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to be taken before the first assignment below, since TearDown writes it back
    // whole.
    saved_ = Flags();
    ::setenv("VARNELD_BIN_PATH", start_.path().c_str(), 1);
    // Captures the error log, the one place where a fallback leaves its cause; the result of such
    // a run carries no error.
    errors_ = foundation::logger::testing::ErrorLines::Install();
    Flags().Varneld = true;
    Flags().UserID = "u1";
    Flags().UserName = "Ann";
    Flags().UserToken = "tok";
    Flags().Store = (dir_ / "store").string();
    Flags().BundleIDs = kDefaultBundleIDs;
  }
  // StoreImplementation is reset by name, apart from the saved flags, because the stream test
  // switches it to "tolven".
  void TearDown() override {
    ::unsetenv("VARNELD_BIN_PATH");
    errors_->Remove();
    Flags() = saved_;
    StoreImplementation() = "g2g";
  }

  // Runs the rule and gives its outcome with what it printed.
  std::pair<BodyResult, std::string> Run(ServiceFallback rule, bool* in_process_ran = nullptr) {
    ::testing::internal::CaptureStdout();
    // The flag turns true only when the rule calls the in-process body. The caller has to set it
    // to false before each run, as Run never clears it.
    BodyResult result = RunWithService(rule, NotifyUpdate, [&] {
      if (in_process_ran != nullptr) *in_process_ran = true;
      return InProcess();
    });
    // Reading the captured text also ends the capture. GoogleTest allows one stdout capture at a
    // time, so each Run has to close its own before another begins.
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  GlobalFlags saved_;
  testutil::TempDir dir_;
  // Its initializer uses dir_, and members are built in the order of declaration, so it has to
  // stay below dir_.
  stand_in::StartCommand start_{dir_ / "bin" / "varneld"};
  std::shared_ptr<foundation::logger::testing::ErrorLines> errors_;
};

// Takes each way of failing to get a client through all three rules, then shows that the strictest
// rule is harmless when the flag is off.
TEST_F(ServiceRule, StartFailuresFallBackOrFailAsEachCommandSays) {
  struct Case {
    const char* name;
    int status;          // of the start command
    const char* output;  // what it prints
    // The text expected straight after each rule's own prefix. It is matched as a beginning or a
    // part, so further detail may follow it.
    const char* cause;
  };
  // The first command exits with 1 and prints nothing. The second exits with 0 but prints a bare
  // word where a JSON record is expected, so it fails one step later, at decoding.
  const Case kCases[] = {
      {"start fails", 1, "", "varneld failed to re/start: exit status 1"},
      {"record does not decode", 0, "listening", "could not decode varneld response: listening"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.status != 0) start_.Fails(c.status, "");
    start_.Prints(c.output);

    bool in_process = false;
    auto [fell_back, printed] = Run(ServiceFallback::kFallBack, &in_process);
    EXPECT_TRUE(in_process);
    EXPECT_FALSE(fell_back.Err) << fell_back.Err.Message();
    EXPECT_TRUE(fell_back.Response.Success);
    // The command itself succeeded, so the reason for the fallback has to be looked for in the log
    // and not in the result.
    EXPECT_NE(errors_->Text().find(std::string("could not create an varneld client, falling back on CLI: ") + c.cause),
              std::string::npos)
        << errors_->Text();

    // The fallback run above left this true; without the reset the next check would fail although
    // the body did not run.
    in_process = false;
    base::Error failed = Run(ServiceFallback::kFail, &in_process).first.Err;
    EXPECT_FALSE(in_process);
    EXPECT_TRUE(failed.Message().starts_with(std::string("could not create varneld client: ") + c.cause))
        << failed.Message();
    // This rule has a prefix of its own, with "an" and a full stop before the colon, so the check
    // also tells it apart from kFail.
    base::Error notification = Run(ServiceFallback::kFailAsNotification).first.Err;
    EXPECT_TRUE(notification.Message().starts_with(std::string("could not create an varneld client.: ") + c.cause))
        << notification.Message();
    // Takes the failing status back, because a case with status 0 does not call Fails itself and
    // would inherit the exit code of the case before it.
    start_.Fails(0, "");
  }

  // Without --varneld the service is never started.
  Flags().Varneld = false;
  const std::string runs = start_.Read("runs");
  bool in_process = false;
  EXPECT_FALSE(Run(ServiceFallback::kFail, &in_process).first.Err);
  EXPECT_TRUE(in_process);
  EXPECT_EQ(start_.Read("runs"), runs);
}

// Follows one scripted stream from the server to stdout, then looks back at what the server and
// the start command were given.
TEST_F(ServiceRule, ServiceFormPrintsTheStreamAndCarriesTheFlags) {
  stand_in::ReplayServer server;
  ASSERT_GT(server.port(), 0);
  // Three elements: a progress step, an entity batch and the final response that ends the call.
  // Branch b1 stands second in its list on purpose for the checks below: they find it by id, not
  // by place.
  server.Script(R"({"/varneld.BranchesService/NotifyUpdate": {"elements": [
      {"fetch_progress": {"total_items": 3, "current_item_type": "branch", "current_item_number": 2,
                          "current_item_percent_complete": 33.333336, "current_item_source": "receiving",
                          "current_item_bytes_received": 1024, "current_item_rate": 512,
                          "current_item_downloading": true}},
      {"fetched_entity": {"projects": [{"id": "p1", "current_branch_id": "b1", "has_changes": true}],
                          "branches": [{"id": "b2", "name": "two", "status": "active"},
                                       {"id": "b1", "name": "one", "status": "merged"}]}},
      {"final_response": {}}]}})");
  // The start command now prints a record with this port, which is how the client finds the replay
  // server.
  start_.PrintsPort(server.port());
  StoreImplementation() = "tolven";

  bool in_process = false;
  auto [result, printed] = Run(ServiceFallback::kFallBack, &in_process);
  ASSERT_FALSE(result.Err) << result.Err.Message();
  EXPECT_FALSE(in_process);
  EXPECT_EQ(result.Response.Json().value_or(""), R"({"notified":true})");

  // Every printed line reads as JSON.
  std::vector<base::json::Value> lines;
  // Cuts the output at each newline. Text after the last newline would not be seen, so a printer
  // has to end its line to be counted.
  for (size_t pos = 0, nl; (nl = printed.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto v = base::json::Decode(std::string_view(printed).substr(pos, nl - pos));
    ASSERT_TRUE(v) << printed;
    lines.push_back(*v);
  }
  // Two lines for three elements: the final response comes back as the result and is not printed
  // by Run.
  ASSERT_EQ(lines.size(), 2u) << printed;
  // Compared as text, which also fixes the key order and the rounding: 33.333336 is printed as
  // 33.33.
  EXPECT_EQ(printed.substr(0, printed.find('\n')),
            R"({"type":"FETCH_PROGRESS","entityType":"branch","currentItem":2,"totalItems":3,)"
            R"("percentComplete":33.33,"source":"receiving","bytesComplete":1024,"rate":512,"downloading":true})");
  // The printed entities are keyed by id, and projects appear under "repos" with current_branch_id
  // as "branchId". For b1 the status is "merged", from the second branch of the script.
  EXPECT_EQ(lines[1].Find("type")->AsText(), "ENTITIES_RECEIVED");
  const base::json::Value* payload = lines[1].Find("payload");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Find("branches")->Find("b1")->Find("status")->AsText(), "merged");
  EXPECT_EQ(payload->Find("repos")->Find("p1")->Find("branchId")->AsText(), "b1");

  // The request carries the flags; the token reached the start command in
  // its environment only.
  auto request = base::json::Decode(server.Request(1));
  ASSERT_TRUE(request);
  const base::json::Value* config = request->Find("request")->Find("config");
  ASSERT_NE(config, nullptr) << server.Request(1);
  // The request carries the implementation as an upper-case enum name, so "tolven" set above
  // arrives as "TOLVEN".
  EXPECT_EQ(config->Find("store_impl")->AsText(), "TOLVEN");
  EXPECT_EQ(config->Find("store_path")->AsText(), Flags().Store);
  EXPECT_EQ(config->Find("user")->Find("token")->AsText(), "tok");
  EXPECT_EQ(config->Find("bundle_ids")->AsList().Size(), 2u);
  EXPECT_EQ(start_.Read("token"), "tok");
  EXPECT_NE(start_.Read("args").find("[--store-path]\n[" + Flags().Store + "]\n"), std::string::npos);
}

// The statuses the service answers, through the client, to the error lines.
TEST_F(ServiceRule, CallFailuresNeverFallBackAndMapToTheirLines) {
  stand_in::ReplayServer server;
  ASSERT_GT(server.port(), 0);
  struct Case {
    const char* name;
    // Becomes the value under the method's path in the server's script.
    const char* script;  // the method's answer
    const char* line;
    int status;
  };
  const Case kCases[] = {
      {"not found naming the branch",
       R"({"end": "fail", "code": "NOT_FOUND", "message": "branch not found",
           "details": [{"bad_request": {"field_violations": [{"field": "branch", "description": "x"}]}}]})",
       R"({"code":"not_found","message":"The requested branch couldn't be found.","field":"branch"})", 2},
      {"app not installed",
       R"({"end": "fail", "code": "NOT_FOUND", "message": "app com.x not installed",
           "details": [{"error_info": {"reason": "app_not_installed", "metadata": {"bundleId": "com.x"}}}]})",
       R"({"code":"app_not_installed","message":"app not installed","extra":{"bundleId":"com.x"}})", 2},
      {"uncommitted changes",
       R"({"end": "fail", "code": "INTERNAL", "message": "has changes",
           "details": [{"bad_request": {}}, {"error_info": {"reason": "uncommitted_changes",
                                                            "metadata": {"branchId": "b9"}}}]})",
       R"({"code":"uncommitted_changes","message":"has changes","extra":{"branchId":"b9"}})", 2},
      {"validation", R"({"end": "fail", "code": "INVALID_ARGUMENT", "message": "bad name",
           "details": [{"bad_request": {"field_violations": [{"field": "name"}]}}]})",
       R"({"code":"validation_error","message":"bad name","field":"name"})", 2},
      {"unmapped", R"({"end": "fail", "message": "store path is not absolute"})",
       R"({"code":"exception","message":"rpc error: code = FailedPrecondition desc = store path is not absolute"})", 1},
  };
  // One port serves all the cases; only the script changes between them.
  start_.PrintsPort(server.port());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server.Script(std::string(R"({"/varneld.BranchesService/NotifyUpdate": )") + c.script + "}");
    bool in_process = false;
    // kFallBack is the rule that could hide a service error, so it is the one to test with: the
    // client started, hence the in-process body must stay idle.
    base::Error err = Run(ServiceFallback::kFallBack, &in_process).first.Err;
    EXPECT_FALSE(in_process);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("could not notify the branch update: rpc error: code = "))
        << err.Message();
    // The expected lines lack the "could not notify" prefix checked above, so the mapping has to
    // report the status inside the wrap and not the wrapped message.
    auto [line, status] = Outcome(MapError(err), err);
    EXPECT_EQ(cmdfmt::StructToJSON(line).value_or(""), c.line);
    EXPECT_EQ(status, c.status);
  }

  // Nothing listens at the port any more: the first call fails unavailable.
  server.Stop();
  base::Error err;
  // Tries up to 40 times with 50 ms between, so about two seconds of waiting. If Unavailable never
  // comes, the last error goes on to the checks below and fails them.
  for (int i = 0; i < 40; ++i) {  // until the stand-in has gone
    err = Run(ServiceFallback::kFallBack).first.Err;
    // Null when the chain holds no status, so the pointer is tested before its code is read.
    const auto* s = base::As<grpc::Status>(err);
    if (s != nullptr && s->error_code() == grpc::StatusCode::UNAVAILABLE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto [line, status] = Outcome(MapError(err), err);
  EXPECT_EQ(line.Code, "exception");
  // Only the beginning is fixed, since the text after "desc = " comes from the gRPC library.
  EXPECT_TRUE(line.Message.starts_with("rpc error: code = Unavailable desc = ")) << line.Message;
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace cli::cmd
