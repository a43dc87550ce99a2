/*
 * Checks crash reports as a service receives them. Two of the tests start a CaptureServer, point a
 * DSN at it and read the events back by order of arrival, counted from 1. The Ravenclient test
 * goes through the process-wide client, so Configure, SetUser and AddExtra come before the first
 * report, and Enabled decides whether one leaves. The Reporter tests pass their DSN in an
 * environment variable, which must be set before NewSentryReporter because that call reads it.
 */
#include "foundation/ravenclient/ravenclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json/decode.h"
#include "foundation/reporter/reporter.h"
#include "testutil/capture_server.h"
#include "testutil/testutil.h"

namespace foundation::ravenclient {
namespace {

namespace fs = std::filesystem;
using base::json::Map;
using base::json::Value;

using testutil::CaptureServer;
constexpr const char* kKey = testutil::kCaptureKey;

// Gives "<missing>" both for an absent path and for a value that isn't text, so an expected ""
// means that the field is there and empty.
std::string Text(const Map& m, std::initializer_list<std::string_view> path) {
  const Value* v = Value(m).FindPath(path);
  return v && v->IsText() ? v->AsText() : "<missing>";
}

TEST(Ravenclient, AnonymizesUserPaths) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An ordinary path matches up to the last slash on its line, which swallows whatever lies
  // between two homes: "copy /Users/ann/a/x to /Users/bob/b/y" keeps just "copy ~/y". A line break
  // ends the match, so the two-line case gives two results.
  const Case kCases[] = {
      {"cannot open /Users/ann/Documents/Work/a.sketch: denied", "cannot open ~/a.sketch: denied"},
      {"/Users/ann/Library/Application Support/Varnel/logs/cli.log", "Varnel/logs/cli.log"},
      {"copy /Users/ann/a/x to /Users/bob/b/y", "copy ~/y"},
      {"/Users/ann/a/x\n/Users/bob/b/y", "~/x\n~/y"},
      {"/home/ann/work/a.sketch", "~/a.sketch"},
      {"/home/ann/Library/Application Support/Varnel/repos", "Varnel/repos"},
      {"nothing personal", "nothing personal"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AnonymizeMessage(c.in), c.want);
  }
}

TEST(Ravenclient, ReportsReachTheServiceAnonymised) {
  CaptureServer server;
  Configure({.DSN = server.Dsn(), .Environment = "test", .Release = "1.2.3", .AnonymizePaths = true});
  SetUser("user-1", "ann@example.com", "10.0.0.1", "ann", "Ann", {});
  AddExtra("command", "varnel-cli files commit");

  // Flushed like the later ones: if this report did leave, it would arrive as event 1 and the
  // checks below would fail.
  Enabled = false;
  Report(base::Error::New("not sent"), {}, true);

  Enabled = true;
  base::Error inner = base::Error::New("open /Users/ann/Documents/Work/a.sketch: no such file");
  Report(base::Wrap(inner, "reading file"), Map{{"file", "f1"}}, true);
  auto [request, event] = server.Event(1);
  EXPECT_TRUE(request.starts_with("/api/42/store/ Sentry sentry_version=7")) << request;
  EXPECT_NE(request.find(std::string("sentry_key=") + kKey), std::string::npos);
  EXPECT_EQ(Text(event, {"level"}), "error");
  EXPECT_EQ(Text(event, {"extra", "full-error"}), "reading file: open ~/a.sketch: no such file");
  EXPECT_EQ(Text(event, {"extra", "file"}), "f1");
  EXPECT_EQ(Text(event, {"extra", "command"}), "varnel-cli files commit");
  EXPECT_EQ(Text(event, {"release"}), "1.2.3");
  EXPECT_EQ(Text(event, {"environment"}), "test");
  // Blanked rather than removed, as an absent field would read "<missing>".
  EXPECT_EQ(Text(event, {"server_name"}), "");
  EXPECT_EQ(Text(event, {"user", "id"}), "user-1");
  EXPECT_EQ(Text(event, {"user", "email"}), "");
  EXPECT_EQ(Text(event, {"user", "name"}), "Ann");
  // The wrapped error gives a single exception entry with the inner text; the outer "reading file"
  // is carried by full-error.
  const Value* values = Value(event).FindPath({"exception", "values"});
  ASSERT_TRUE(values && values->IsList() && values->AsList().Size() == 1);
  EXPECT_EQ(Text(values->AsList()[0].AsMap(), {"value"}), "open ~/a.sketch: no such file");  // the deepest cause
  EXPECT_FALSE(server.Has(2));  // the report sent while disabled never left

  ReportMessage("saved /Users/ann/x/a.sketch", {}, true);
  auto [request2, message] = server.Event(2);
  EXPECT_EQ(Text(message, {"level"}), "info");
  EXPECT_EQ(Text(message, {"message"}), "saved /Users/ann/x/a.sketch");
  EXPECT_EQ(Text(message, {"extra", "full-error"}), "saved ~/a.sketch");
  EXPECT_EQ(Text(message, {"extra", "file"}), "<missing>");  // extras of one report stay with it
  // The flag is process-wide and would otherwise stay on for tests that run later in the same
  // process.
  Enabled = false;
}

TEST(Reporter, SendsAReportForTheSketchPlugin) {
  CaptureServer server;
  ::setenv("VARNEL_SKETCH_PLUGIN_DSN", server.Dsn().c_str(), 1);
  // The app id is checked before the DSN is parsed, so the valid DSN set above doesn't help an
  // unknown app.
  EXPECT_TRUE(base::Is(reporter::NewSentryReporter("other-app").error(), reporter::ErrUnknownApp));
  auto sender = reporter::NewSentryReporter("varnel-sketch-plugin");
  ASSERT_TRUE(sender);

  struct Case {
    const char* level;
    const char* want;
  };
  // Just the exact strings "info" and "warn" have a level of their own; the other inputs here, the
  // empty one included, come out as "error".
  const Case kLevels[] = {{"info", "info"}, {"warn", "warning"}, {"warning", "error"}, {"fatal", "error"}, {"", "error"}};
  // Numbers the captured events across the whole test: the loop uses 1 to 5, the full report is 6
  // and the one with the numeric id is 7.
  int n = 0;
  for (const auto& c : kLevels) {
    SCOPED_TRACE(c.level);
    ASSERT_TRUE((*sender)->Send({.Message = "m", .Level = c.level}));
    EXPECT_EQ(Text(server.Event(++n).second, {"level"}), c.want);
  }

  reporter::Report report{
      .Message = "plug-in failed",
      .Level = "error",
      .UserData = std::map<std::string, std::string>{{"id", "u"}, {"email", "e@x"}},
      .ContextData = std::map<std::string, std::string>{{"env", "prod"}, {"release", "9"}, {"build", "77"},
                                                        {"fingerprint", "a,b,,c"}},
      .ExtraData = Map{{"eventId", "00112233445566778899aabbccddeeff"}, {"n", 1.0}},
  };
  auto id = (*sender)->Send(report);
  ASSERT_TRUE(id);
  // The text eventId becomes the event's own id, and Send hands the same id back.
  EXPECT_EQ(*id, "00112233445566778899aabbccddeeff");
  Map event = server.Event(++n).second;
  EXPECT_EQ(Text(event, {"event_id"}), *id);
  EXPECT_EQ(Text(event, {"environment"}), "prod");
  EXPECT_EQ(Text(event, {"release"}), "9");
  // "env" sets the environment and also stays a context, whereas "release" is taken out of the
  // contexts once used.
  EXPECT_EQ(Text(event, {"contexts", "env", "env"}), "prod");
  EXPECT_EQ(Text(event, {"contexts", "build", "build"}), "77");
  EXPECT_EQ(Text(event, {"contexts", "release", "release"}), "<missing>");
  // UserData has no username, and Send fills the gap with an empty string.
  EXPECT_EQ(Text(event, {"user", "username"}), "");
  EXPECT_EQ(Text(event, {"extra", "eventId"}), "<missing>");
  auto* fp = event.Find("fingerprint");
  ASSERT_TRUE(fp && fp->IsList());
  // The empty part between the two adjacent commas is kept.
  EXPECT_EQ(fp->AsList(), (base::json::List{"a", "b", "", "c"}));

  // A numeric event id stays among the extras.
  ASSERT_TRUE((*sender)->Send({.Message = "m", .ExtraData = Map{{"eventId", 5.0}}}));
  Map numeric = server.Event(++n).second;
  // Send sets no event_id for a number, so the id seen here comes from the client.
  EXPECT_NE(Text(numeric, {"event_id"}), "<missing>");
  EXPECT_NE(Value(numeric).FindPath({"extra", "eventId"}), nullptr);
  ::unsetenv("VARNEL_SKETCH_PLUGIN_DSN");
}

TEST(Reporter, UnreachableServiceFailsInTime) {
  ::setenv("VARNEL_SKETCH_PLUGIN_DSN", (std::string("http://") + kKey + "@127.0.0.1:1/7").c_str(), 1);
  auto sender = reporter::NewSentryReporter("varnel-sketch-plugin");
  ASSERT_TRUE(sender);
  auto start = std::chrono::steady_clock::now();
  auto id = (*sender)->Send({.Message = "m"});
  // Send waits up to 5 seconds for delivery; the sixth is slack for the rest of the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  ASSERT_FALSE(id);
  EXPECT_TRUE(base::Is(id.error(), reporter::ErrSendFailed));
  ::setenv("VARNEL_SKETCH_PLUGIN_DSN", "not a dsn", 1);
  // A DSN that can't be parsed is refused when the reporter is made, before there is anything to
  // send with.
  EXPECT_FALSE(reporter::NewSentryReporter("varnel-sketch-plugin"));
  ::unsetenv("VARNEL_SKETCH_PLUGIN_DSN");
}

}  // namespace
}  // namespace foundation::ravenclient
