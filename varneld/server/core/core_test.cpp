/*
 * Drives Core against a temporary store and checks what callers can observe: the store and user
 * from GetStore, the files PublishState copies, the user named in crash reports, and the status,
 * log line and report that leave the interceptor chain. The log manager, the crash-report client
 * and HOME are process-wide, so LogRecorder and ScopedHome hook in on construction and step back
 * on destruction; a test must keep them alive around the calls it observes. Crash reports go to a
 * CaptureServer, whose events are fetched by a running number from 1. The HTTP logging wrapper and
 * the duration text need no Core.
 */
#include "varneld/server/core/core.h"

#include <gtest/gtest.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json/value.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "testutil/capture_server.h"
#include "testutil/testutil.h"
#include "varneld/proto/common.pb.h"
#include "varneld/proto/files_service.pb.h"
#include "varneld/proto/service_convert.h"
#include "varneld/server/core/errors.h"
#include "varneld/server/core/http_logging.h"
#include "zub/branch.h"
#include "zub/errors.h"
#include "zub/internal/project_fixture_test.h"
#include "zub/project.h"
#include "zub/store.h"

namespace varneld::server::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records the lines of the process-wide log manager while it lives.
class LogRecorder final : public foundation::logger::Logger {
 public:
  // The shared_ptr has an empty deleter because the test owns the recorder, not the log manager.
  // The object must therefore stay at its address and be unregistered before it dies. The
  // destructor does that by name, so two recorders alive at once would clash.
  LogRecorder() { foundation::logger::Default()->AddLogger(std::shared_ptr<Logger>(this, [](Logger*) {})); }
  ~LogRecorder() override { foundation::logger::Default()->RemoveLogger(Name()); }
  base::Error Close() override { return {}; }
  void Debug(std::string_view) override {}
  void Error(std::string_view t) override { Add("E ", t); }
  void Info(std::string_view t) override { Add("I ", t); }
  void Log(std::string_view) override {}
  std::string Name() const override { return "core-test-recorder"; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Add(const char* level, std::string_view t) {
    std::lock_guard lock(mu_);
    lines_.push_back(level + std::string(t));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Points HOME at a test folder while it lives, so that paths resolved under HOME lead there and
// not to the real user's files. setenv affects the whole process, so create it before the calls
// under test and before starting threads that read the environment.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) : old_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() { ::setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Gives a test its own Core over a fresh store in a temporary folder. UserConfig("a") builds a-id,
// a@mail, a-name and a-token; the shared prefix makes a record assembled from two users
// recognisable. dir_ is declared before core_ and so outlives it.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = zub::NewStoreWithUser((dir_ / "store").string(), "default-id", "default@x", "Default", "default-tok");
    ASSERT_TRUE(store) << store.error().Message();
    core_.DefaultStore = *store;
    core_.APIURL = "https://api.test";
    core_.DQNURL = "https://dqn.test";
    core_.Version = "1.0";
  }
  static varneld::Config UserConfig(const std::string& who) {
    varneld::Config config;
    auto* user = config.mutable_user();
    user->set_id(who + "-id");
    user->set_email(who + "@mail");
    user->set_name(who + "-name");
    user->set_token(who + "-token");
    return config;
  }

  testutil::TempDir dir_;
  Core core_;
};

// The blocks build on one another, because endpoints and users set by one GetStore stay in core_
// for the next. A null config yields default-id at the start, but a-id once a's config has been
// through.
TEST_F(CoreTest, GetStore) {
  auto plain = core_.GetStore(nullptr);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ((*plain)->StorePath, (dir_ / "store").string());
  EXPECT_EQ((*plain)->User.ID, "default-id");
  EXPECT_EQ((*plain)->User.Token, "default-tok");
  EXPECT_EQ((*plain)->RemoteURL, zub::kDefaultRemoteURL);
  EXPECT_EQ((*plain)->GitImpl, store::ImplG2G);
  // A request must get its own Store object; sharing the default one would let later requests
  // change the user under it.
  EXPECT_NE(plain->get(), core_.DefaultStore.get());

  varneld::Config builtin;
  builtin.set_store_impl(varneld::TOLVEN);
  builtin.set_store_path((dir_ / "other").string());
  builtin.set_remote_url("https://git.test");
  builtin.set_api_url("https://api2.test");
  auto engine = core_.GetStore(&builtin);
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_EQ((*engine)->GitImpl, store::ImplBuiltinEngine);
  EXPECT_EQ((*engine)->StorePath, (dir_ / "other").string());
  EXPECT_EQ((*engine)->RemoteURL, "https://git.test");
  EXPECT_EQ(core_.NewAPIClient().URL, "https://api2.test");
  // The config carries no dqn_url, so this endpoint keeps its value from SetUp although the API
  // one has moved.
  EXPECT_EQ(core_.NewDQNClient().URL, "https://dqn.test");

  varneld::Config invalid = UserConfig("mallory");
  // The cast puts a number into the message that GetStore refuses. The refusal must leave the
  // default user alone, or later requests without a user would run as mallory.
  invalid.set_store_impl(static_cast<varneld::StoreImpl>(7));
  invalid.set_dqn_url("https://dqn2.test");
  auto refused = core_.GetStore(&invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid git implementation 7");
  EXPECT_EQ(core_.DefaultUser().ID, "default-id");
  EXPECT_EQ(core_.NewDQNClient().URL, "https://dqn2.test");  // the endpoint change stays

  varneld::Config a = UserConfig("a");
  ASSERT_TRUE(core_.GetStore(&a));
  auto after = core_.GetStore(nullptr);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->User.ID, "a-id");
  EXPECT_EQ((*after)->User.Email, "a@mail");
  EXPECT_EQ((*after)->User.Name, "a-name");
  EXPECT_EQ(core_.NewAPIClient().Token, "a-token");

  // A user record with empty fields replaces them all.
  varneld::Config empty;
  empty.mutable_user()->set_id("only-id");
  auto emptied = core_.GetStore(&empty);
  ASSERT_TRUE(emptied);
  EXPECT_EQ((*emptied)->User.Token, "");
  EXPECT_EQ(core_.DefaultUser().Name, "");

  varneld::Config unusable;
  unusable.set_store_path((dir_ / "missing/parent/store").string());
  EXPECT_FALSE(core_.GetStore(&unusable));
  EXPECT_EQ(core_.DefaultUser().ID, "only-id");
}

TEST_F(CoreTest, ConcurrentUsersNeverMix) {
  // Takes the id up to its first '-' and requires the other fields to match: a-id demands a@mail,
  // a-name and a-token, so a-id beside b-token counts as mixed. The first default user fails as
  // well, since default-id would demand default@mail.
  auto whole = [](const store::User& u) {
    std::string who = u.ID.substr(0, u.ID.find('-'));
    return u.Email == who + "@mail" && u.Name == who + "-name" && u.Token == who + "-token";
  };
  ASSERT_TRUE(core_.GetStore(nullptr));
  varneld::Config a = UserConfig("a");
  ASSERT_TRUE(core_.GetStore(&a));
  // Read only once a whole user is set: the first default user is not one.
  std::atomic<int> mixed = 0;
  std::atomic<bool> done = false;
  // The plug-in dispatcher and the file watcher read the user of their own
  // snapshot of the default store while requests replace it.
  std::thread reader([&] {
    while (!done) {
      if (!whole(core_.DefaultUser())) ++mixed;
      const std::shared_ptr<zub::Store> snapshot = core_.StoreSnapshot();
      const store::User seen = snapshot->User;
      if (!whole(seen) || snapshot->StorePath != core_.DefaultStore->StorePath) ++mixed;
      // Compares pointers: a snapshot that was the default store itself would change under its
      // reader at the next request.
      if (snapshot == core_.DefaultStore) ++mixed;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads act as user a, even ones as b. Of the 20 calls in a thread, 7 (i = 0, 3, ...
      // 18) pass no config and may get either user, whichever came last; the record just has to be
      // whole.
      varneld::Config config = UserConfig(t % 2 ? "a" : "b");
      for (int i = 0; i < 20; ++i) {
        auto store = core_.GetStore(i % 3 ? &config : nullptr);
        if (!store || !whole((*store)->User)) ++mixed;
        if (!whole(core_.DefaultUser())) ++mixed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set after the workers are joined, so the reader overlaps them to the end. Joining the reader
  // in turn makes the count final before it is checked.
  done = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
}

TEST_F(CoreTest, PublishStateCopiesIntoExistingPluginFolders) {
  ScopedHome home(dir_ / "home");
  const fs::path app_data = dir_ / "home/Library/Application Support";
  fs::create_directories(app_data / "Varnel");
  testutil::WriteFileOrDie(app_data / "Varnel/varneld.state", "{\n  \"pid\": 1,\n  \"port\": 2,\n  \"version\": \"3\"\n}");
  // This mode makes the later check meaningful: the copies must carry over the source's
  // permissions, not just its bytes.
  fs::permissions(app_data / "Varnel/varneld.state", fs::perms(0640));
  const fs::path xd = app_data / "Adobe/Adobe XD CC/plugin_settings/com.varnelapp.xdplugin";
  const fs::path sprk = app_data / "Adobe/UXP/PluginsStorage/SPRK";
  const fs::path external = sprk / "External/com.varnelapp.xdplugin/PluginData";
  const fs::path developer = sprk / "Developer/com.varnelapp.xdplugin/PluginData";

  {  // No plug-in folder: nothing copied, nothing logged.
    LogRecorder log;
    EXPECT_FALSE(core_.PublishState());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(fs::exists(app_data / "Adobe"));
  }
  for (const auto& d : {xd, external, developer}) fs::create_directories(d);
  struct Case {
    const char* version;
    std::vector<fs::path> copied, untouched;
  };
  // The "Adobe XD CC" folder is served in both builds, while "1.0" copies to External and "DEV" to
  // Developer. All three folders exist by now, so a missing file means that the folder was passed
  // over, not that it was absent.
  const Case kCases[] = {{"1.0", {xd, external}, {developer}}, {"DEV", {xd, developer}, {external}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    // Clears the previous case's copies; otherwise the file that "1.0" left in External would fail
    // the untouched check of "DEV".
    for (const auto& d : {xd, external, developer}) fs::remove(d / "varneld.state");
    core_.Version = c.version;
    LogRecorder log;
    EXPECT_FALSE(core_.PublishState());
    EXPECT_TRUE(log.Lines().empty());
    for (const auto& d : c.copied) {
      testutil::MustRun("cmp '" + (app_data / "Varnel/varneld.state").string() + "' '" + (d / "varneld.state").string() +
                        "'");
      EXPECT_EQ(fs::status(d / "varneld.state").permissions(), fs::perms(0640));
    }
    for (const auto& d : c.untouched) EXPECT_FALSE(fs::exists(d / "varneld.state"));
  }
  // A failed copy is logged and the handler still runs.
  fs::remove(app_data / "Varnel/varneld.state");
  LogRecorder log;
  bool called = false;
  auto handler = Chain(core_.UnaryInterceptors(), {"/varneld.MetaService/Ping", nullptr},
                       [&](const base::Context&) { called = true; return base::Error(); });
  EXPECT_FALSE(handler(base::Context::Background()));
  EXPECT_TRUE(called);
  auto lines = log.Lines();
  // Version is still "DEV" from the last case, so two copies are tried, into XD and Developer, and
  // each logs its failure. The unary ping adds no line of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("could not copy varneld state file"), std::string::npos) << lines[0];
}

TEST_F(CoreTest, CrashReportsNameTheLastRequestsUser) {
  testutil::CaptureServer capture;
  foundation::ravenclient::Configure({.DSN = capture.Dsn(), .Environment = "test", .Release = "1"});
  foundation::ravenclient::Enabled = true;
  foundation::ravenclient::SetUser("start-id", "", "", "", "");  // as the program's start sets it

  const varneld::Config a = UserConfig("a"), b = UserConfig("b");
  struct Step {
    const char* name;
    const varneld::Config* config;
    const char* reported_id;
  };
  // The steps share one Core and one crash client, so an expected id depends on the calls before
  // it: the last step passes no user and still expects b-id, because b came last.
  const Step steps[] = {
      {"the default user replaces the start's", nullptr, "default-id"},
      {"a request's user", &a, "a-id"},
      {"the same user again", &a, "a-id"},
      {"another user", &b, "b-id"},
      {"no user: the last one stays", nullptr, "b-id"},
  };
  int reports = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(core_.GetStore(step.config));
    foundation::ravenclient::Report(base::Error::New("boom"), {}, true);
    auto [path, event] = capture.Event(++reports);
    const base::json::Value* id = base::json::Value(event).FindPath({"user", "id"});
    ASSERT_TRUE(id && id->IsText());
    EXPECT_EQ(id->AsText(), step.reported_id);
  }
  // The client is process-wide; switching it off keeps later tests from reporting to a capture
  // server that is gone.
  foundation::ravenclient::Enabled = false;
}

TEST_F(CoreTest, ChainedInterceptors) {
  ScopedHome home(dir_ / "home");
  testutil::CaptureServer capture;
  foundation::ravenclient::Configure({.DSN = capture.Dsn(), .Environment = "test", .Release = "1"});
  foundation::ravenclient::Enabled = true;

  // The request holds both a token and a project id, so the checks below can show that the report
  // keeps the id and leaves the token out.
  varneld::FilesOpenRequest request;
  *request.mutable_config() = UserConfig("a");
  request.set_project_id("p-1");
  struct Case {
    const char* name;
    bool stream;
    std::string method;
    std::function<base::Error()> body;
    int code;
    std::string message;
    const char* line;  // the start of the one log line; null: none
    bool reported;
    bool sink = true;  // false: the call runs with no log sink at all
  };
  // INTERNAL failures are reported, the mapped NOT_FOUND is not. A unary ping gives neither line
  // nor report, even when it fails with INTERNAL, while a stream ping is logged like other calls.
  // The last case registers no recorder and still expects its report, so reporting must not depend
  // on a log sink.
  const std::vector<Case> cases = {
      {"panic", false, "/varneld.FilesService/Open", []() -> base::Error { throw base::Panic("converter broke"); },
       grpc::StatusCode::INTERNAL, "converter broke", "E [Varnel] grpc.request.failure - method: /varneld.FilesService/Open - duration: ", true},
      {"stream exception", true, "/varneld.FilesService/Upgrade",
       []() -> base::Error { throw std::runtime_error("bad state"); }, grpc::StatusCode::INTERNAL, "bad state",
       "E [Varnel] grpc.request.failure - method: /varneld.FilesService/Upgrade - duration: ", true},
      {"mapped error", false, "/varneld.CommitsService/Get",
       [] { return base::Wrap(zub::ErrBranchNotFound, "get"); }, grpc::StatusCode::NOT_FOUND,
       "get: branch not found", "E [Varnel] grpc.request.failure - method: /varneld.CommitsService/Get - duration: ",
       false},
      {"success", false, "/varneld.CommitsService/Get", [] { return base::Error(); }, grpc::StatusCode::OK, "",
       "I [Varnel] grpc.request.success - method /varneld.CommitsService/Get - duration ", false},
      {"ping", false, "/varneld.MetaService/Ping", [] { return base::Error(); }, grpc::StatusCode::OK, "", nullptr,
       false},
      {"failed ping", false, "/varneld.MetaService/Ping", []() -> base::Error { throw base::Panic("p"); },
       grpc::StatusCode::INTERNAL, "p", nullptr, false},
      {"stream ping", true, "/varneld.MetaService/Ping", [] { return base::Error(); }, grpc::StatusCode::OK, "",
       "I [Varnel] grpc.request.success - method /varneld.MetaService/Ping - duration ", false},
      {"stream exception with no sink", true, "/varneld.FilesService/Upgrade",
       []() -> base::Error { throw std::runtime_error("unlogged"); }, grpc::StatusCode::INTERNAL, "unlogged", nullptr,
       true, false},
  };
  int reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LogRecorder> log;
    if (c.sink) log.emplace();
    // FullMethod is a view of c.method, which lives in `cases` and so outlives the handler. Stream
    // calls carry no request, and their reports show "<nil>" for it.
    CallInfo info{c.method, c.stream ? nullptr : &request};
    auto handler = Chain(c.stream ? core_.StreamInterceptors() : core_.UnaryInterceptors(), info,
                         [&](const base::Context&) { return c.body(); });
    grpc::Status status = ToStatus(handler(base::Context::Background()));
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    auto lines = log ? log->Lines() : std::vector<std::string>{};
    // Publishing finds no state file and no folder: it logs nothing.
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
      if (c.code != 0) {
        EXPECT_TRUE(lines[0].ends_with(" - error: " + c.message + "\n")) << lines[0];
      }
    }
    if (!c.reported) continue;
    ++reports;
    auto [path, event] = capture.Event(reports);
    const base::json::Value* method = base::json::Value(event).FindPath({"extra", "method"});
    ASSERT_TRUE(method && method->IsText());
    EXPECT_EQ(method->AsText(), c.method);
    const base::json::Value* params = base::json::Value(event).FindPath({"extra", "params"});
    ASSERT_TRUE(params && params->IsText());
    if (c.stream) {
      EXPECT_EQ(params->AsText(), "<nil>");
    } else {
      EXPECT_TRUE(params->AsText().starts_with("&varneld.FilesOpenRequest{Config:(*varneld.Config)(0x"))
          << params->AsText();
      EXPECT_NE(params->AsText().find("ProjectId:\"p-1\""), std::string::npos);
      EXPECT_EQ(params->AsText().find("a-token"), std::string::npos);
    }
  }
  // Three cases expect a report. The pause gives an unexpected one, say from the failed ping, time
  // to arrive and spoil the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(capture.Count(), reports);
}

class ConverterInChain : public zub::internal::ProjectTest {};

// A branch whose parent is gone makes the converter throw inside a handler. The chain must turn
// that into an INTERNAL status with the converter's text, plus one log line. It uses static
// interceptors, so no Core is needed.
TEST_F(ConverterInChain, BranchWithoutItsParentEndsTheCallInternal) {
  auto master = project_->GetBranch("master");
  ASSERT_TRUE(master) << master.error().Message();
  auto lost = project_->CreateBranch(**master, "lost", "");
  ASSERT_TRUE(lost) << lost.error().Message();
  auto made = project_->CreateBranch(**lost, "child", "");
  ASSERT_TRUE(made) << made.error().Message();
  // Removes the parent with git directly. The child must still load afterwards, because the
  // failure has to arise in the converter, inside the chain.
  Git("git branch -q -D " + (*lost)->ID);
  auto child = project_->GetBranch((*made)->ID);
  ASSERT_TRUE(child) << child.error().Message();

  LogRecorder log;
  // Outermost first: the panic interceptor sits next to the handler and turns the exception into
  // an error, so the log interceptor sees a status error and not a throw.
  auto handler = Chain({Core::LogStreamInterceptor, Core::ErrorStreamInterceptor, Core::PanicStreamInterceptor},
                       {"/varneld.BranchesService/NotifyUpdate", nullptr}, [&](const base::Context&) {
                         proto::NewZubBranch(**child);
                         return base::Error();
                       });
  grpc::Status status = ToStatus(handler(base::Context::Background()));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(status.error_message().starts_with("unable to convert *zub.Branch " + (*made)->ID +
                                                 " to *proto.Branch due to missing parent: "))
      << status.error_message();
  ASSERT_EQ(log.Lines().size(), 1u);
}

// Keeps what is written for later checks: a repeated header or status replaces the earlier one,
// body pieces are joined, and a status of 0 means that none was written.
class RecordingWriter final : public HTTPResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override { headers[std::string(name)] = value; }
  void WriteHeader(int s) override { status = s; }
  void Write(std::string_view b) override { body += b; }
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
};

TEST(WithLogging, LogsEveryRequestAndAnswersFailures) {
  struct Case {
    const char* name;
    HTTPResult result;
    const char* line;
    int status;
    const char* body;
  };
  // On success the handler writes 201 while its result says 200, so finding 201 shows that the
  // wrapper leaves a finished answer alone. On failure the handler writes nothing, and the wrapper
  // must send the 400, the headers and the error text with a newline.
  const Case kCases[] = {
      {"success", {200, {}}, "I [Varnel] http.request.success - method: GET - path: /healthz - query: id=1 - duration: ",
       201, "ok"},
      {"failure", {400, base::Error::New("you need to provide an ID with ?id=an-id")},
       "E [Varnel] http.request.failure - method: GET - path: /healthz - query: id=1 - duration: ", 400,
       "you need to provide an ID with ?id=an-id\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    RecordingWriter w;
    auto handler = WithLogging([&](HTTPResponseWriter& out, const HTTPRequest&) {
      if (!c.result.Err) {
        out.WriteHeader(201);
        out.Write("ok");
      }
      return c.result;
    });
    handler(w, {"GET", "/healthz", "id=1"});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    if (c.result.Err) {
      EXPECT_TRUE(lines[0].ends_with(" - error: " + c.result.Err.Message() + "\n")) << lines[0];
      EXPECT_EQ(w.headers["Content-Type"], "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers["X-Content-Type-Options"], "nosniff");
    }
  }
}

TEST(FormatDuration, GoLayout) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // 123 s is 2 * 60 + 3, hence "2m3s", and 3723 s is 3600 + 2 * 60 + 3, hence "1h2m3s". Below a
  // minute one unit with a decimal fraction is enough, so 1500 ns reads "1.5µs"; zero is given in
  // seconds.
  const Case kCases[] = {{0ns, "0s"},        {999ns, "999ns"},         {1500ns, "1.5µs"},  {350ms, "350ms"},
                         {1500ms, "1.5s"},   {123456789ns, "123.456789ms"}, {123s, "2m3s"}, {3723s, "1h2m3s"}};
  for (const auto& c : kCases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace varneld::server::core
