/*
 * Table-driven checks of what surrounds a command's run: turning a failure into a JSON error line
 * with an exit status, clearing a stale index lock, and preparing arguments, names, durations and
 * spans for reporting. In the error tests a failure goes through MapError, then Outcome, and the
 * resulting line is encoded and compared as text. The small helpers above those tests build the
 * wrapped errors and the service statuses with packed details. The span and service tests write
 * process-wide flags and the global tracer, and put them back at their end so that later tests in
 * the same process do not inherit them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "base/json/decode.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/collections/service.h"
#include "files/fileapi/types.h"
#include "foundation/api/api.h"
#include "foundation/desktop/app_not_installed.h"
#include "foundation/tracing/tracing.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/errors.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmd/service.h"
#include "varneld/clients/errors.h"
#include "varneld/proto/common.pb.h"
#include "varneld/proto/google/rpc/error_details.pb.h"
#include "varneld/proto/google/rpc/status.pb.h"
#include "zub/errors.h"
#include "zub/store.h"

namespace cli::cmd {
namespace {

namespace apiutil = desktopapi::apiutil;
namespace fs = std::filesystem;

// Three layers of context, so a row using it passes only if the cause is found down the whole
// chain and not just in the outermost error.
base::Error Wrapped(base::Error e) { return base::Wrap(base::Wrap(base::Wrap(std::move(e), "a"), "b"), "c"); }

// An Any carries the type of its content, which lets a reader pick a BadRequest or an ErrorInfo
// out of a mixed list of details.
google::protobuf::Any Packed(const google::protobuf::Message& detail) {
  google::protobuf::Any any;
  any.PackFrom(detail);
  return any;
}

// An empty field gives a BadRequest with no violations at all, not a violation with an empty name.
google::protobuf::Any Violation(std::string field) {
  google::rpc::BadRequest bad;
  if (!field.empty()) bad.add_field_violations()->set_field(std::move(field));
  return Packed(bad);
}

// Carries a single metadata entry. For example, Reason("app_not_installed", "bundleId", "b") is
// expected to end up as "extra":{"bundleId":"b"} in the line.
google::protobuf::Any Reason(std::string reason, std::string key, std::string value) {
  google::rpc::ErrorInfo info;
  info.set_reason(std::move(reason));
  (*info.mutable_metadata())[std::move(key)] = std::move(value);
  return Packed(info);
}

// A failed call as the service client gives it, with the details in the
// status's trailer as the service attaches them.
base::Error Status(grpc::StatusCode code, std::string message, std::vector<google::protobuf::Any> details = {}) {
  google::rpc::Status trailer;
  // The gRPC status codes share their numbers with google.rpc.Code, so the enum value fits the
  // integer field unconverted.
  trailer.set_code(code);
  trailer.set_message(message);
  // The details keep their order, which matters to the rows with several of them. The vector is
  // this function's own copy, so moving out of it leaves the caller's values alone.
  for (auto& d : details) *trailer.add_details() = std::move(d);
  return varneld::clients::StatusError(grpc::Status(code, message, trailer.SerializeAsString()));
}

TEST(Errors, MappingOfFailuresToLinesAndStatuses) {
  // The expected lines are compact JSON compared byte for byte, so indentation has to be off
  // before the first one is encoded.
  cmdfmt::SetPretty(false);
  using grpc::StatusCode;
  // An empty detail of another type, put ahead of a BadRequest in one row to show that the search
  // for a field goes on past it.
  google::rpc::ErrorInfo other_detail;
  // The line is the exact text, key order included, and the status is the exit status that goes
  // with it. The name only labels a failing row.
  struct Case {
    const char* name;
    base::Error err;
    const char* line;
    int status;
  };
  // Neighbouring rows mark where a rule ends. INTERNAL turns into uncommitted_changes only if its
  // ErrorInfo has that reason; with "other" it stays an exception with status 1. For NOT_FOUND the
  // app_not_installed reason wins over a field violation that comes before it. UNKNOWN prints its
  // bare message with status 2, while UNAVAILABLE keeps the "rpc error" text with status 1. The
  // disk-full text is recognised whatever its letter case, and a trailer that does not parse is
  // treated as one without details.
  const Case kCases[] = {
      {"project not found, wrapped", Wrapped(zub::ErrProjectNotFound),
       R"({"code":"not_found","message":"The requested project couldn't be found.","field":"project"})", 2},
      {"branch", base::Wrap(zub::ErrBranchNotFound, "x"),
       R"({"code":"not_found","message":"The requested branch couldn't be found.","field":"branch"})", 2},
      {"commit", zub::ErrCommitNotFound,
       R"({"code":"not_found","message":"The requested commit couldn't be found.","field":"commit"})", 2},
      {"file", Wrapped(apiutil::ErrNoMatchingFile),
       R"({"code":"not_found","message":"The requested file couldn't be found.","field":"file"})", 2},
      {"layer", apiutil::ErrNoMatchingLayer,
       R"({"code":"not_found","message":"The requested layer couldn't be found.","field":"layer"})", 2},
      {"collection", base::Wrap(desktopapi::collections::ErrCollectionNotFound, "collection c1"),
       R"({"code":"not_found","message":"The requested collection couldn't be found.","field":"collection"})", 2},
      {"object", Wrapped(files::fileapi::ErrObjectNotFound),
       R"({"code":"not_found","message":"The requested object couldn't be found.","field":"object"})", 2},
      {"files open", base::Wrap(apiutil::ErrFilesOpen, "closing"),
       R"({"code":"exception","message":"some of the files are open, please close them"})", 2},
      {"web 401", Wrapped(foundation::api::ErrUnauthorized),
       R"({"code":"unauthorized","message":"This command requires authentication."})", 2},
      {"prebuilt unauthorized", base::Wrap(cmdfmt::ErrUnauthorized, "listing"),
       R"({"code":"unauthorized","message":"This command requires authentication."})", 2},
      {"web 403", foundation::api::ErrForbidden,
       R"({"code":"forbidden","message":"api responded with status code 403; forbidden"})", 2},
      {"web 404", foundation::api::ErrNotFound,
       R"({"code":"not_found","message":"The requested resource couldn't be found."})", 2},
      {"masterless", Wrapped(apiutil::ErrNoMasterBranch),
       R"({"code":"masterless_project","message":"The project has no master branch"})", 1},
      {"validation", base::Wrap(apiutil::NewValidationError(base::Error::New("bad name"), "file name"), "creating"),
       R"({"code":"validation_error","message":"bad name","field":"file name"})", 2},
      {"app not installed", Wrapped(foundation::desktop::NewAppNotInstalledError("com.x")),
       R"({"code":"app_not_installed","message":"app not installed","extra":{"bundleId":"com.x"}})", 2},
      {"uncommitted",
       apiutil::NewWrapping(apiutil::UncommittedChangesError{base::Error::New("The m branch has changes"), "b1"}),
       R"({"code":"uncommitted_changes","message":"The m branch has changes","extra":{"branchId":"b1"}})", 2},
      {"restore first",
       apiutil::NewWrapping(apiutil::RestoreCommitBeforeUpdateError{base::Error::New("restore it"), "b2"}),
       R"({"code":"restore_commit_before_update","message":"restore it","extra":{"branchId":"b2"}})", 2},
      {"permission", base::Wrap(apiutil::NewWrapping(apiutil::PermissionError{base::Error::New("not yours")}), "ctx"),
       R"({"code":"forbidden","message":"ctx: not yours"})", 2},
      {"json syntax", base::Wrap(base::json::Decode("{").error(), "reading"),
       R"({"code":"invalid_json","message":"A file contains invalid characters"})", 1},
      {"json unsupported type", base::Error::New("json: unsupported type: func()"),
       R"({"code":"invalid_json","message":"A file contains invalid characters"})", 1},
      {"disk full", base::Wrap(base::Error::New("write /x: No Space Left on device"), "saving"),
       R"({"code":"disk_full","message":"No space left on device"})", 2},
      {"unknown", base::Wrap(base::Error::New("boom"), "doing"), R"({"code":"exception","message":"boom"})", 1},
      {"service not found with field", Wrapped(Status(StatusCode::NOT_FOUND, "gone", {Violation("branch")})),
       R"({"code":"not_found","message":"The requested branch couldn't be found.","field":"branch"})", 2},
      {"service not found", Status(StatusCode::NOT_FOUND, "gone"),
       R"({"code":"not_found","message":"The requested resource couldn't be found.","extra":{"root-error":"gone"}})",
       2},
      // Only the first BadRequest counts, also when it names no field.
      {"service not found, first request names nothing",
       Status(StatusCode::NOT_FOUND, "gone", {Violation(""), Violation("branch")}),
       R"({"code":"not_found","message":"The requested resource couldn't be found.","extra":{"root-error":"gone"}})",
       2},
      {"service app not installed",
       Status(StatusCode::NOT_FOUND, "no app", {Violation("file"), Reason("app_not_installed", "bundleId", "b")}),
       R"({"code":"app_not_installed","message":"app not installed","extra":{"bundleId":"b"}})", 2},
      {"service invalid field", Status(StatusCode::INVALID_ARGUMENT, "bad", {Packed(other_detail), Violation("branch")}),
       R"({"code":"validation_error","message":"bad","field":"branch"})", 2},
      {"service invalid", Status(StatusCode::INVALID_ARGUMENT, "bad"), R"({"code":"args","message":"Arg error: bad"})",
       2},
      {"service unknown", Status(StatusCode::UNKNOWN, "odd"), R"({"code":"exception","message":"odd"})", 2},
      {"service permission", Status(StatusCode::PERMISSION_DENIED, "no"), R"({"code":"forbidden","message":"no"})", 2},
      {"service uncommitted",
       Status(StatusCode::INTERNAL, "dirty", {Packed(google::rpc::BadRequest()), Reason("uncommitted_changes", "branchId", "b")}),
       R"({"code":"uncommitted_changes","message":"dirty","extra":{"branchId":"b"}})", 2},
      {"service internal, another reason", Status(StatusCode::INTERNAL, "inner", {Reason("other", "branchId", "b")}),
       R"({"code":"exception","message":"rpc error: code = Internal desc = inner"})", 1},
      {"service unauthenticated", Status(StatusCode::UNAUTHENTICATED, "token"),
       R"({"code":"missing_user","message":"Valid user required. Missing: token"})", 2},
      {"service unavailable", base::Wrap(Status(StatusCode::UNAVAILABLE, "connection refused"), "could not get"),
       R"({"code":"exception","message":"rpc error: code = Unavailable desc = connection refused"})", 1},
      {"service resource exhausted", Status(StatusCode::RESOURCE_EXHAUSTED, "status code: 429"),
       R"({"code":"exception","message":"rpc error: code = ResourceExhausted desc = status code: 429"})", 1},
      {"service trailer that does not parse",
       varneld::clients::StatusError(grpc::Status(StatusCode::NOT_FOUND, "gone", "\xff\xff")),
       R"({"code":"not_found","message":"The requested resource couldn't be found.","extra":{"root-error":"gone"}})",
       2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Outcome takes the original error next to the mapped one, so both have to come from the same
    // row.
    auto [line, status] = Outcome(MapError(c.err), c.err);
    // A failed encoding becomes an empty string here and shows up as a mismatch, instead of
    // reading a result that holds no value.
    EXPECT_EQ(cmdfmt::StructToJSON(line).value_or(""), c.line);
    EXPECT_EQ(status, c.status);
  }
  // Working holds the plain status message, without the "rpc error: code = Unavailable" prefix
  // that the printed line has for the same status.
  EXPECT_EQ(MapError(Status(StatusCode::UNAVAILABLE, "x")).Working.Message(), "x");
}

TEST(Errors, MissingLocalData) {
  // An empty error means that nothing failed, so no data can be missing.
  EXPECT_FALSE(IsMissingLocalDataErr({}));
  EXPECT_TRUE(IsMissingLocalDataErr(Wrapped(zub::ErrBranchMetaNotFound)));
  // The status code alone decides here: NOT_FOUND counts without any detail naming what was not
  // found.
  EXPECT_TRUE(IsMissingLocalDataErr(Status(grpc::StatusCode::NOT_FOUND, "x")));
  EXPECT_FALSE(IsMissingLocalDataErr(Status(grpc::StatusCode::INTERNAL, "x")));
  EXPECT_FALSE(IsMissingLocalDataErr(base::Error::New("branch not found")));  // a text is no sentinel
}

// Two conditions must hold together before the lock goes: the failure speaks of a locked index, in
// any letter case, and the lock is old enough. The second and third rows each break one of them.
TEST(Errors, AutoFixRemovesOnlyStaleIndexLocks) {
  testutil::TempDir dir;
  auto store = zub::NewStore((dir / "store").string());
  ASSERT_TRUE(store);
  const std::string project = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const fs::path lock = dir / "store/repos" / project / ".git/index.lock";
  struct Case {
    const char* name;
    // The rows place the age limit somewhere between 10 and 120 seconds and do not pin it any
    // closer.
    int age_seconds;
    const char* error;
    bool removed;
  };
  const Case kCases[] = {
      {"two minutes old", 120, "commit: The index is locked", true},
      {"ten seconds old", 10, "the index is locked", false},
      {"another failure", 120, "something else", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, because a row that succeeds has deleted the file.
    testutil::WriteFileOrDie(lock, "");
    // Backdating the file replaces waiting: an age of 120 sets both its access and modification
    // times to two minutes ago.
    const time_t when = time(nullptr) - c.age_seconds;
    utimbuf times{when, when};
    ASSERT_EQ(utime(lock.c_str(), &times), 0);
    CmdInfo info{project};
    TryAutoFix(base::Error::New(c.error), &info, **store);
    EXPECT_EQ(!fs::exists(lock), c.removed);
  }
  CmdInfo not_a_project{"../x"};
  TryAutoFix(base::Error::New("the index is locked"), &not_a_project, **store);  // must not look outside
}

TEST(Process, FilteredArgv) {
  // The default path is looked up at run time because one row passes it as --store and expects the
  // option to vanish with its value.
  auto store = zub::DefaultStorePath();
  ASSERT_TRUE(store);
  struct Case {
    std::vector<std::string> in, want;
  };
  // The program's name goes, and so do --user-token and --user-id with their values and options
  // set to their default. A --store with a separate value keeps only its name, while --store=/y
  // keeps the value in quotes. Text that is empty or has a space is quoted, so "a b" stays one
  // argument, but a value already in quotes gets no second pair. An option at the very end without
  // a value is kept as it is.
  const Case kCases[] = {
      {{"varnel-cli", "files", "meta", "F", "--user-token", "tok", "--store", "/x", "--store=/y"},
       {"files", "meta", "F", "--store", "--store=\"/y\""}},
      {{"varnel-cli", "--api-url", "https://api.varnelapp.com", "x"}, {"x"}},
      {{"varnel-cli", "--store", *store, "--user-id=u", "--user-name", "--pretty"}, {"--user-name", "--pretty"}},
      {{"varnel-cli", "--remote-url=\"q\"", "--pretty-indent=  ", "", "a b", "-S", "/s"},
       {"--remote-url=\"q\"", "--pretty-indent=\"  \"", "\"\"", "\"a b\"", "-S", "/s"}},
      {{"varnel-cli", "--dqn-url"}, {"--dqn-url"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(JoinArgs(c.in));
    EXPECT_EQ(FilteredArgv(c.in), c.want);
  }
}

TEST(Process, NamesDurationsAndCapturedFailures) {
  // The first word is dropped and the others are joined in camel case, with a hyphen also starting
  // a new word. Capitals in the input are lowered first, so REPORT gives "report", and the bare
  // program name gives an empty string.
  const std::pair<const char*, const char*> kNames[] = {
      {"varnel-cli files create-editing-file", "filesCreateEditingFile"},
      {"varnel-cli system app-path", "systemAppPath"},
      {"varnel-cli REPORT", "report"},
      {"varnel-cli", ""},
  };
  for (const auto& [in, want] : kNames) EXPECT_EQ(CommandFullName(in), want) << in;

  using namespace std::chrono;
  // Below one second the text is whole milliseconds, cut and not rounded: 245.9 ms gives "245ms".
  // From one second on, the fraction loses its trailing zeros, and zero minutes are still written
  // after hours, as in "1h0m0.5s".
  const std::pair<nanoseconds, const char*> kDurations[] = {
      {milliseconds(245) + microseconds(900), "245ms"}, {nanoseconds(0), "0ms"},
      {milliseconds(1500), "1.5s"},                      {seconds(1), "1s"},
      {minutes(2) + milliseconds(3004), "2m3.004s"},     {hours(1) + milliseconds(500), "1h0m0.5s"},
  };
  for (const auto& [in, want] : kDurations) EXPECT_EQ(DurationText(in), want);

  struct Failure {
    const char* text;
    const char* code;
  };
  // The words "status code" must stand before the 429, with or without a colon. A plain "status
  // 429" is not enough and stays an exception.
  const Failure kFailures[] = {{"request failed with status code 429", "too_many_requests"},
                               {"status code: 429", "too_many_requests"},
                               {"status 429", "exception"}};
  for (const auto& f : kFailures) {
    auto [line, status] = CapturedFailureLine(f.text);
    EXPECT_EQ(line.Code, f.code) << f.text;
    EXPECT_EQ(status, 1);
  }
}

TEST(Process, CommandSpanTakesItsParentFromTrace) {
  ::setenv("JAEGER_AGENT_HOST", "127.0.0.1:9", 1);
  auto [tracer, close] = foundation::tracing::JaegerTracer("varnel-cli", true);
  // StartNewCLISpan is not handed a tracer, so the one under test has to be the global one before
  // the loop.
  foundation::tracing::SetGlobalTracer(tracer);
  struct Case {
    const char* trace;
    uint64_t trace_low, parent;  // 0: a root span
    bool recording;
  };
  // The text is Jaeger's trace:span:parent:flags in hexadecimal. The new span's parent is
  // therefore the second field, 0x2b, and not 0x3c. A field that is not hexadecimal, like "zz", is
  // ignored and gives a recorded root span, just like an empty text, while flags of 0 turn
  // recording off.
  const Case kCases[] = {
      {"1a:2b:3c:1", 0x1a, 0x2b, true},
      {"abc:zz:1:1", 0, 0, true},
      {"1a:2b:3c:0", 0, 0, false},
      {"", 0, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trace);
    Flags().Trace = c.trace;
    Flags().UserID = "u1";
    auto [span, ctx] = StartNewCLISpan(base::Context::Background(), "systemAppPath");
    EXPECT_EQ(span->IsRecording(), c.recording);
    if (!c.recording) continue;
    auto record = span->Snapshot();
    EXPECT_EQ(record.operation_name, "varnel-cli.systemAppPath");
    EXPECT_EQ(record.context.parent_span_id, c.parent);
    // A root span has no given trace to compare with, so these checks are for continued traces
    // only.
    if (c.parent != 0) {
      EXPECT_EQ(record.context.trace_id_low, c.trace_low);
      // The literal fits because a single row has a parent; another such row with a different
      // trace would need its own expected text.
      EXPECT_EQ(record.context.baggage.at("trace-id"), "1a");
    }
    EXPECT_EQ(record.context.baggage.at("user-id"), "u1");
  }
  // Flags() outlives the test, so a leftover trace or user would show up in spans started later in
  // the process.
  Flags().Trace.clear();
  Flags().UserID.clear();
  close();
  // A fresh default tracer replaces the closed one, so that later spans are not started on it.
  foundation::tracing::SetGlobalTracer(std::make_shared<foundation::tracing::Tracer>());
  ::unsetenv("JAEGER_AGENT_HOST");
}

}  // namespace
}  // namespace cli::cmd

namespace cli::cmd {
namespace {

TEST(Service, ConfigFromTheFlags) {
  // A name that is not known, such as "foo", falls back to G2G instead of failing.
  const std::pair<const char*, varneld::StoreImpl> kImpls[] = {
      {"g2g", varneld::G2G}, {"tolven", varneld::TOLVEN}, {"foo", varneld::G2G}};
  for (const auto& [impl, want] : kImpls) {
    StoreImplementation() = impl;
    EXPECT_EQ(NewServiceConfig().store_impl(), want) << impl;
  }
  // The loop leaves "foo" behind in the process-wide setting, so a known name is put back.
  StoreImplementation() = "g2g";
}

}  // namespace
}  // namespace cli::cmd
