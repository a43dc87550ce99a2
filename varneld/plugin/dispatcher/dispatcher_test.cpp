// The dispatcher of plug-in requests in-process: the request records and
// their replies, every handler against a store whose project lives in a
// local bare repository (fetched over file://), the share link through a
// recorder named "open" on PATH, the quick commit through the python3
// stand-in of the desktop application, and a handler's panic.
#include "varneld/plugin/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "plugin/client/internal/test_peer.h"
#include "testutil/desktop_server.h"
#include "varneld/internal/project_fixture_test.h"
#include "varneld/plugin/message/plgmsg/plgmsg.h"

namespace varneld::plugin::dispatcher {
namespace {

namespace fs = std::filesystem;
namespace plgmsg = message::plgmsg;
using ::plugin::client::internal::LogRecorder;

// Hits may overlap, because the search resumes one character after the start of the last one: "aa"
// is counted twice in "aaa". An empty `what` would match at every position and give text.size() +
// 1.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PluginRequests, TypesAndGenericReplies) {
  struct Case {
    std::string type, want_type, reply;  // reply: the generic reply's JSON or its failure
    bool finished, progress;
  };
  // Either prefix is stripped from the type and remembered as a flag, and the reply then puts
  // "finished:" before what is left. So "progress:server-ping" is answered as
  // "finished:server-ping", and the bare "finished:" leaves an empty type whose reply is
  // "finished:" again.
  const Case kCases[] = {
      {"server-ping", "server-ping",
       R"({"_type":"finished:server-ping","_identifier":"i1","_skipResponse":false,"ClientIdentifier":"","pong":"pong"})",
       false, false},
      {"finished:server-ping", "server-ping",
       R"({"_type":"finished:server-ping","_identifier":"i1","_skipResponse":false,"ClientIdentifier":"","pong":"pong"})",
       true, false},
      {"progress:server-ping", "server-ping",
       R"({"_type":"finished:server-ping","_identifier":"i1","_skipResponse":false,"ClientIdentifier":"","pong":"pong"})",
       false, true},
      {"finished:", "",
       R"({"_type":"finished:","_identifier":"i1","_skipResponse":false,"ClientIdentifier":"","pong":"pong"})", true,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    auto ping = base::json::DecodeRecord<plgmsg::Ping>(R"({"_identifier":"i1","_type":")" + c.type + R"("})");
    ASSERT_TRUE(ping.has_value()) << ping.error().Message();
    EXPECT_EQ(ping->Type(), c.want_type);
    EXPECT_EQ(ping->IsFinished(), c.finished);
    EXPECT_EQ(ping->IsProgress(), c.progress);
    auto reply = ping->NewResponse();
    ASSERT_TRUE(reply.has_value());
    // The reply is held through its Outgoing base, yet the JSON must carry the derived record's
    // own "pong" field after the envelope.
    EXPECT_EQ((*reply)->MarshalJSON().value(), c.reply);
  }
  auto share = base::json::DecodeRecord<plgmsg::OpenShareLink>(R"({"_identifier":"s","_type":"open-share-link"})");
  EXPECT_EQ(share->NewResponse().value()->MarshalJSON().value(),
            R"({"_type":"finished:open-share-link","_identifier":"s","_skipResponse":false,"ClientIdentifier":""})");
  // Title and description may be absent; the generic reply of a quick
  // commit is a failure naming the raw type.
  auto commit = base::json::DecodeRecord<plgmsg::QuickCommit>(
      R"({"_identifier":"q","_type":"quick-commit","projectId":"p","advanced":true,"performCommit":true})");
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(commit->Title, "");
  EXPECT_TRUE(commit->Advanced && commit->PerformCommit);
  EXPECT_EQ(commit->NewResponse().error().Message(), "response not supported for type quick-commit");

  // An empty list has to be encoded as [], so that a plug-in can iterate over "libraries" without
  // a special case.
  auto list = base::json::DecodeRecord<plgmsg::ListLibraries>(R"({"_identifier":"l","_type":"list-libraries"})");
  auto none = list->NewResponseWithLibraries({}).value();
  EXPECT_EQ(none->MarshalJSON().value(),
            R"({"_type":"finished:list-libraries","_identifier":"l","_skipResponse":false,"ClientIdentifier":"",)"
            R"("libraries":[]})");
  // The first entry has no project ID and is reported with external false; the second names
  // project p2 and becomes external. The output keeps the order of the input.
  auto two = list->NewResponseWithLibraries({zub::LibraryFile{"f1", "Own", "xd", "", "", "b1", ""},
                                             zub::LibraryFile{"f2", "Theirs", "xd", "p2", "Other", "master", ""}});
  EXPECT_EQ(two.value()->MarshalJSON().value(),
            R"({"_type":"finished:list-libraries","_identifier":"l","_skipResponse":false,"ClientIdentifier":"",)"
            R"("libraries":[{"projectId":"","branchId":"b1","fileId":"f1","name":"Own","projectName":"",)"
            R"("external":false},{"projectId":"p2","branchId":"master","fileId":"f2","name":"Theirs",)"
            R"("projectName":"Other","external":true}]})");
}

TEST(PluginRequests, ShareLinks) {
  struct Case {
    const char* name;
    std::string kind;
    std::map<std::string, std::string> params;
    std::string want;
  };
  // The kind comes first and the parameters follow in the map's key order, so a precedes b
  // although b is written first here. The "&" after the kind stays even without parameters.
  // Escaping turns "x&admin=1" into "x%26admin%3D1", which keeps it one value.
  const Case kCases[] = {
      {"sorted, blank as plus", "project", {{"b", "2"}, {"a", "x y"}}, "varnel://app/share?kind=project&a=x+y&b=2"},
      {"no parameters", "branch", {}, "varnel://app/share?kind=branch&"},
      {"kind cannot add keys", "x&admin=1", {{"k", "a&b=c/d"}}, "varnel://app/share?kind=x%26admin%3D1&k=a%26b%3Dc%2Fd"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ShareLink(c.kind, c.params), c.want) << c.name;
}

// Adds a dispatcher to the remote project fixture. Dispatch folds success and failure into one
// string, so that a test can compare either outcome with a single expectation.
class DispatcherTest : public internal::RemoteProjectTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the dispatcher is built on its store_.
    RemoteProjectTest::SetUp();
    dispatcher_ = NewDispatcher(store_, "1.2.3");
  }
  // The reply's JSON, or "error: <text>".
  std::string Dispatch(std::string_view type, const std::string& raw) {
    // The handlers in the table ignore their progress callback, so an empty one is enough here.
    auto reply = dispatcher_->DispatchRequest(type, raw, {});
    if (!reply) return "error: " + reply.error().Message();
    return (*reply)->MarshalJSON().value();
  }

  std::shared_ptr<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, PingUnknownTypesAndPanics) {
  // The first argument selects the handler, while the reply's type is derived from "_type" in the
  // raw JSON. A "finished:" already present there is not doubled.
  EXPECT_EQ(Dispatch("server-ping", R"({"_identifier":"i9","_type":"finished:server-ping"})"),
            R"({"_type":"finished:server-ping","_identifier":"i9","_skipResponse":false,"ClientIdentifier":"","pong":"pong"})");
  EXPECT_EQ(Dispatch("open-file-path", "{}"), "error: type open-file-path not supported");
  // An array is valid JSON but not a request record, so decoding fails and the handler's own
  // prefix shows up in the text.
  EXPECT_TRUE(Dispatch("list-libraries", "[]").starts_with("error: failed to unmarshal list libraries request: "));

  // The same panic is raised under both versions; only "DEV" is expected to add a stack trace to
  // the log.
  for (const char* version : {"1.2.3", "DEV"}) {
    SCOPED_TRACE(version);
    // A fresh recorder in each round keeps the counts below from including the previous version's
    // messages.
    LogRecorder log;
    auto dispatcher = NewDispatcher(store_, version);
    // This copies the shared table, so the replaced entries below do not reach other dispatchers
    // or tests.
    auto handlers = Handlers();
    handlers["server-ping"] = [](const base::Context&, const std::shared_ptr<zub::Store>&, std::string_view,
                                 const ::plugin::client::OnProgress&) -> base::Result<std::shared_ptr<plgmsg::Outgoing>> {
      throw base::Panic("handler broke");
    };
    // The ping handler is taken from the untouched table, since the local "server-ping" entry now
    // throws. Under "open-file" it gives a request that succeeds without needing a project.
    handlers["open-file"] = Handlers().at("server-ping");
    dispatcher->SetHandlers(handlers);
    const std::string raw = R"({"_identifier":"p","_type":"server-ping"})";
    // The request enters through the notifier, the path on which a thrown panic must come back as
    // a failed reply and be logged once along with the raw request.
    auto reply = dispatcher->Notifier->OnIncomingRequest("server-ping", raw, {});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().Message(), "handler broke");
    const std::string text = log.Text();
    EXPECT_EQ(Count(text, "Plugin request failed with a system error. Error handler broke ### Request: " + raw), 1u)
        << text;
    EXPECT_EQ(Count(text, "StackTrace: "), std::string_view(version) == "DEV" ? 1u : 0u) << text;
    // The next request is served.
    auto next = dispatcher->DispatchRequest("open-file", R"({"_identifier":"n","_type":"open-file"})", {});
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ((*next)->ID(), "n");
  }
}

TEST_F(DispatcherTest, OpenShareLinkRunsOpenOnPath) {
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  const fs::path calls = tmp_ / "calls";
  // The recorder appends its argument count and first argument as one line per call, which shows
  // whether the link arrived as a single argument. It exits with 3 when the link contains "fail",
  // which gives the handler a failing command to report.
  testutil::WriteFileOrDie(bin / "open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + calls.string() +
                                             "'\ncase \"$1\" in *fail*) exit 3;; esac\n");
  // Without the execute bits the script could not be run from PATH. The leading 0 makes the mode
  // octal.
  fs::permissions(bin / "open", fs::perms(0755));
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string old_path = std::getenv("PATH");
  // The recorder's directory goes in front, so it is found before a system command of the same
  // name.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // The kind holds a command substitution that a shell would execute. The raw string needs the
  // delimiter j because the text itself contains a parenthesis followed by a quote, which would
  // end a plain raw string.
  EXPECT_EQ(Dispatch("open-share-link",
                     R"j({"_identifier":"s1","_type":"open-share-link","kind":"project $(touch x)",)j"
                     R"("linkParams":{"b":"2","a":"x y"}})"),
            R"({"_type":"finished:open-share-link","_identifier":"s1","_skipResponse":false,"ClientIdentifier":""})");
  const std::string failed =
      Dispatch("open-share-link", R"({"_identifier":"s2","_type":"open-share-link","kind":"fail"})");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(failed.starts_with("error: failed to open share link: ")) << failed;
  // Both calls are recorded, the failing one included. In the first link the blank becomes "+",
  // "$" becomes %24 and the parentheses become %28 and %29.
  EXPECT_EQ(testutil::ReadFileOrDie(calls),
            "1|varnel://app/share?kind=project+%24%28touch+x%29&a=x+y&b=2\n1|varnel://app/share?kind=fail&\n");
  // Had a shell seen the link, "touch x" would have left this file in the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST_F(DispatcherTest, QuickCommitReachesTheDesktopApplication) {
  testutil::DesktopServer desktop;
  ASSERT_FALSE(desktop.Port().empty()) << "the stand-in did not start";
  const fs::path info = home_ / "Library/Application Support/Varnel/serverInfo.json";
  fs::create_directories(info.parent_path());
  testutil::WriteFileOrDie(info, R"({"port":)" + desktop.Port() + "}");
  const std::string request = R"({"_identifier":"q1","_type":"quick-commit","projectId":")" + project_id_ +
                              R"(","branchId":"master","fileId":"F1","advanced":true,"title":"T","performCommit":true})";
  EXPECT_EQ(Dispatch("quick-commit", request),
            R"({"_type":"finished:quick-commit","_identifier":"q1","_skipResponse":false,"ClientIdentifier":""})");
  const std::string got = desktop.Commit(1);
  EXPECT_NE(got.find(R"("advanced": true, "branchId": "master", "description": "", "fileId": "F1")"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(R"("perform_commit": true, "projectId": ")" + project_id_), std::string::npos) << got;

  // Nothing listening where the desktop application should be: refused.
  testutil::WriteFileOrDie(info, R"({"port":)" + std::to_string(testutil::FreePort()) + "}");
  // The same dispatcher is used after the port was rewritten, so this also relies on the file
  // being read again for each request.
  const std::string refused = Dispatch("quick-commit", request);
  EXPECT_TRUE(refused.starts_with("error: failed to notify desktop commit: ")) << refused;
  // An unknown project fails while the descriptor is resolved, before the desktop application is
  // contacted, hence the different prefix.
  EXPECT_TRUE(Dispatch("quick-commit", R"({"_type":"quick-commit","projectId":"nope"})")
                  .starts_with("error: could not create descriptor: "));
}

TEST_F(DispatcherTest, ListLibrariesOfTypeXD) {
  const std::string request = R"({"_identifier":"l1","_type":"list-libraries","projectId":")" + project_id_ +
                              R"(","branchId":"master","sha":"HEAD"})";
  const std::string envelope = R"({"_type":"finished:list-libraries","_identifier":"l1","_skipResponse":false,)"
                               R"("ClientIdentifier":"","libraries":)";
  // A project without libraries is a success with an empty list, not a failure.
  EXPECT_EQ(Dispatch("list-libraries", request), envelope + "[]}");

  // One library of the project itself, one of another type that has to be filtered out, and one
  // that belongs to a different project.
  auto added = svc_->AddLibraries(
      bg_, *Resolve("HEAD"),
      {zub::LibraryFile{"f-own", "Own", "xd", "", "", "", ""}, zub::LibraryFile{"f-sketch", "S", "sketch", "", "", "", ""},
       zub::LibraryFile{"f-other", "Theirs", "xd", "11111111-1111-4111-8111-111111111111", "Other", "master", ""}});
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  // The dispatcher's store fetches from the bare repository, so the new commit must be pushed
  // before the handler can see it.
  Push();
  const std::string got = Dispatch("list-libraries", request);
  const std::string own = R"({"projectId":"","branchId":"","fileId":"f-own","name":"Own","projectName":"","external":false})";
  const std::string other = R"({"projectId":"11111111-1111-4111-8111-111111111111","branchId":"master",)"
                            R"("fileId":"f-other","name":"Theirs","projectName":"Other","external":true})";
  // The order of the two libraries is not part of the contract, so either one is accepted.
  EXPECT_TRUE(got == envelope + "[" + own + "," + other + "]}" || got == envelope + "[" + other + "," + own + "]}")
      << got;
  EXPECT_TRUE(Dispatch("list-libraries", R"({"projectId":"x"})").starts_with("error: failed to create descriptor: "));
}

}  // namespace
}  // namespace varneld::plugin::dispatcher
