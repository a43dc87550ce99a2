/*
 * Runs the tracer end to end against a local UDP socket and decodes what arrives with Thrift's own
 * Python runtime, so the wire format is checked by an independent reader. Other tests cover the
 * settings that keep tracing off, the default agent address, parent links, packet splitting and
 * the JSON line. Several tests change environment variables or the global tracer, which belong to
 * the whole process, so each has to restore them for the tests after it.
 */
#include "foundation/tracing/tracing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/tracing/reporter.h"
#include "foundation/tracing/trace_span_json.h"
#include "testutil/testutil.h"

namespace foundation::tracing {
namespace {

// A UDP socket on 127.0.0.1 standing in for the agent.
class AgentListener {
 public:
  // With port 0 the kernel picks a free port, which getsockname then reads back. The caller has to
  // check bound(), since a fixed port may be in use.
  explicit AgentListener(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~AgentListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }

  // The next datagram, or "" when none comes within `ms`.
  std::string Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // Waiting with a limit keeps a test from hanging when no datagram comes; a timeout and a poll
    // error both give "".
    if (::poll(&p, 1, ms) <= 0) return "";
    // Larger than any UDP payload over IPv4, so a datagram is not cut short.
    std::string buf(70000, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_;
  bool bound_ = false;
  uint16_t port_ = 0;
};

// Sets a variable, or unsets it when the value is null, and puts the earlier state back on
// destruction. An empty optional records that the variable was unset, which differs from its being
// empty. The name is kept as a pointer and has to outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Decodes one datagram with python's thrift runtime and code generated from
// the agent's own definitions; prints a summary as JSON.
std::string DecodeWithThrift(const testutil::TempDir& dir, const std::string& datagram) {
  auto idl = testutil::SharedDir() / "idl/jaeger/thrift";
  // Generates the Python classes into gen under the temporary directory, where the script below
  // looks for them.
  testutil::MustRun("mkdir -p gen && thrift -r --gen py -out gen '" + (idl / "agent.thrift").string() + "'", dir.path());
  testutil::WriteFileOrDie(dir / "packet", datagram);
  // The script picks each tag's value field by its type code. It sorts the spans by operation name
  // and the JSON keys alphabetically, so that the test can compare the output as exact text.
  testutil::WriteFileOrDie(dir / "decode.py", R"(
import json, sys
sys.path.insert(0, 'gen')
from agent import Agent
from thrift.protocol import TCompactProtocol
from thrift.transport import TTransport
p = TCompactProtocol.TCompactProtocol(TTransport.TMemoryBuffer(open('packet', 'rb').read()))
name, mtype, seq = p.readMessageBegin()
args = Agent.emitBatch_args()
args.read(p)
b = args.batch
def tag(t):
    return [t.key, t.vType, t.vStr if t.vType == 0 else t.vDouble if t.vType == 1 else t.vBool if t.vType == 2 else t.vLong]
spans = sorted(b.spans, key=lambda s: s.operationName)
print(json.dumps({'call': name, 'type': mtype, 'service': b.process.serviceName, 'seq': b.seqNo,
  'spans': [{'op': s.operationName, 'root': s.parentSpanId == 0, 'trace': s.traceIdLow, 'id': s.spanId,
             'parent': s.parentSpanId, 'flags': s.flags, 'dur_ok': s.duration >= 0 and s.startTime > 0,
             'tags': [tag(t) for t in (s.tags or [])]} for s in spans]}, sort_keys=True))
)");
  return testutil::MustRun("/usr/bin/python3 decode.py", dir.path());
}

TEST(Tracing, SpansReachTheAgentAndDecode) {
  AgentListener agent;
  ASSERT_TRUE(agent.bound());
  std::string address = "127.0.0.1:" + std::to_string(agent.port());
  ScopedEnv env("JAEGER_AGENT_HOST", address.c_str());
  auto [tracer, closer] = JaegerTracer("varnel-cli", true);
  ASSERT_FALSE(tracer->IsNoop());
  SetGlobalTracer(tracer);

  auto [root, ctx] = StartSpan(base::Context::Background(), "cli.files.Commit");
  root->SetTag("count", int64_t{3});
  root->SetTag("ratio", 0.5);
  // Starting from the root's context, not the background one, is what makes this span a child.
  auto [child, child_ctx] = StartLoggedSpan(ctx, "files.WriteToPath");
  child->SetTag("path", std::string("a.sketch"));
  child->Finish();
  root->Finish();
  // Closing sends what is queued, so the packet is on its way before the test waits for it.
  closer();
  // Puts a no-op tracer back, which ChildrenAndNoopContext relies on.
  SetGlobalTracer(std::make_shared<Tracer>());

  std::string packet = agent.Receive(5000);
  ASSERT_FALSE(packet.empty());
  testutil::TempDir dir;
  std::string decoded = DecodeWithThrift(dir, packet);
  // Thrift has signed integers only, so the decoder prints an id with its top bit set as a
  // negative number; the cast gives the expected text the same form.
  const std::string root_id = std::to_string(static_cast<int64_t>(root->Context().span_id));
  const std::string trace = std::to_string(static_cast<int64_t>(root->Context().trace_id_low));
  const std::string child_id = std::to_string(static_cast<int64_t>(child->Context().span_id));
  // Both spans arrive in one batch, numbered 1. Each tag is its key, type code and value, so the
  // integer 3 reads ["count", 3, 3]. The log tag comes before "path" because StartLoggedSpan sets
  // it before returning.
  EXPECT_EQ(decoded,
            "{\"call\": \"emitBatch\", \"seq\": 1, \"service\": \"varnel-cli\", \"spans\": ["
            "{\"dur_ok\": true, \"flags\": 1, \"id\": " + root_id + ", \"op\": \"cli.files.Commit\", \"parent\": 0, "
            "\"root\": true, \"tags\": [[\"count\", 3, 3], [\"ratio\", 1, 0.5]], \"trace\": " + trace + "}, "
            "{\"dur_ok\": true, \"flags\": 1, \"id\": " + child_id + ", \"op\": \"files.WriteToPath\", \"parent\": " +
            root_id + ", \"root\": false, \"tags\": [[\"varnel-log-trace\", 2, true], [\"path\", 0, \"a.sketch\"]], "
            "\"trace\": " + trace + "}], \"type\": 4}\n");
}

TEST(Tracing, OffSendsNothing) {
  AgentListener agent;
  ASSERT_TRUE(agent.bound());
  std::string address = "127.0.0.1:" + std::to_string(agent.port());
  struct Case {
    const char* name;
    bool enabled;
    const char* host;
    const char* disabled;
  };
  // The first and last cases name a working address, so nothing but the flag or the variable keeps
  // them silent. The middle two have a malformed address.
  const Case kCases[] = {
      {"not enabled", false, address.c_str(), nullptr},
      {"host without a port", true, "127.0.0.1", nullptr},
      {"empty port", true, "127.0.0.1:", nullptr},
      {"disabled by the environment", true, address.c_str(), "true"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv host("JAEGER_AGENT_HOST", c.host);
    // A null value unsets the variable, so a setting from the surrounding environment cannot turn
    // tracing off in the other cases.
    ScopedEnv disabled("JAEGER_DISABLED", c.disabled);
    auto [tracer, closer] = JaegerTracer("varneld", c.enabled);
    EXPECT_TRUE(tracer->IsNoop());
    auto span = tracer->StartSpan("op", nullptr);
    EXPECT_FALSE(span->IsRecording());
    span->Finish();
    closer();
  }
  // One wait after the loop covers all cases, since they share the listener. Silence can be shown
  // only by waiting, so the limit is short.
  EXPECT_EQ(agent.Receive(300), "");
}

TEST(Tracing, DefaultAgentAddress) {
  // The default port is fixed, so the listener has to take exactly that one; the test is skipped
  // if another process holds it.
  AgentListener agent(6831);
  if (!agent.bound()) GTEST_SKIP() << "port 6831 is taken on this machine";
  ScopedEnv host("JAEGER_AGENT_HOST", nullptr);
  auto [tracer, closer] = JaegerTracer("varnel-cli", true);
  ASSERT_FALSE(tracer->IsNoop());
  tracer->StartSpan("op", nullptr)->Finish();
  closer();
  EXPECT_NE(agent.Receive(5000), "");
}

TEST(Tracing, ChildrenAndNoopContext) {
  // Without a tracer set, spans are no-ops but the context still carries them.
  auto [span, ctx] = StartSpan(base::Context::Background(), "op");
  // Holds only while the global tracer is a no-op, so a test that sets another has to reset it.
  EXPECT_FALSE(span->IsRecording());
  EXPECT_EQ(SpanFromContext(ctx), span);
  EXPECT_EQ(SpanFromContext(base::Context::Background()), nullptr);

  // No span of this tracer is finished, so nothing is handed to the reporter and the null sender
  // is enough.
  Tracer tracer("svc", std::make_shared<Reporter>("svc", std::vector<Tag>{}, nullptr, Reporter::Options{}));
  auto root = tracer.StartSpan("root", nullptr);
  auto child = tracer.StartSpan("child", root.get());
  EXPECT_EQ(root->Context().parent_span_id, 0u);
  EXPECT_EQ(child->Context().trace_id_low, root->Context().trace_id_low);
  EXPECT_EQ(child->Context().parent_span_id, root->Context().span_id);
  EXPECT_NE(child->Context().span_id, root->Context().span_id);
}

TEST(Tracing, BatchesStayWithinThePacketLimit) {
  // The payloads alone come to 500 times 400, or 200000 bytes, so at least four packets of 65000
  // are needed.
  std::vector<SpanRecord> spans(500);
  for (size_t i = 0; i < spans.size(); ++i) {
    spans[i].operation_name = "op" + std::to_string(i);
    spans[i].context.span_id = i + 1;
    spans[i].tags.push_back({"payload", std::string(400, 'x')});
  }
  spans.push_back({});
  spans.back().tags.push_back({"huge", std::string(70000, 'y')});  // can never fit: dropped
  int64_t seq = 0;
  auto packets = EncodeBatches("svc", {}, spans, &seq, 65000);
  ASSERT_GT(packets.size(), 1u);
  for (const auto& p : packets) EXPECT_LE(p.size(), 65000u);
  // The sequence number starts at 0 and goes up by one per packet, with no gap for the dropped
  // span.
  EXPECT_EQ(seq, static_cast<int64_t>(packets.size()));
}

TEST(Tracing, TraceSpanJSONLine) {
  TraceSpanJSON line;
  line.Span.operation_name = "files.WriteToPath";
  line.Span.context = {.trace_id_low = 7, .trace_id_high = 0, .span_id = 9, .parent_span_id = 7};
  line.Span.tags = {{std::string(kLogTraceTag), true}, {"n", int64_t{2}}};
  line.ServiceName = "varnel-cli";
  auto text = EncodeTraceSpanJSON(line);
  ASSERT_TRUE(text);
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "line", *text);
  // Listing the parsed object shows its keys in the order they were written, so this also checks
  // that "span" comes before "process".
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c \"import json; o=json.load(open('line')); "
                              "print(list(o), o['span']['tags'][0], o['process']['serviceName'])\"",
                              dir.path()),
            "['span', 'process'] {'key': 'varnel-log-trace', 'vType': 2, 'vBool': True} varnel-cli\n");
}

}  // namespace
}  // namespace foundation::tracing
