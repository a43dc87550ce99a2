// The program as a child: start, detaching, takeover, serving on one port,
// signals, the watchdog and stop, checked with real clients.
#include "varneld/cmd/cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/uuid.h"
#include "desktop-api/files/descriptor.h"
#include "desktop-api/files/service.h"
#include "files/registry/registry.h"
#include "testutil/testutil.h"
#include "varneld/clients/client.h"
#include "zub/project.h"
#include "zub/store.h"

extern char** environ;

namespace varneld::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine is shared by many builds.

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Record {
  int64_t pid = 0;
  int64_t port = 0;
  std::string version;
};

// A private home (so a private state file and lock) and a first port of its
// own for each test.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testutil::FreePort();
    // A busy machine's new instance may take longer than usual to publish
    // its record.
    env_ = {"HOME=" + home_.path().string(), "VARNELD_TEST_RECORD_MS=60000"};
  }
  void TearDown() override {
    // Instances a failed test left behind.
    for (pid_t pid : seen_) {
      if (IsVarneldOfUser(pid)) ::kill(pid, SIGKILL);
    }
    // A stand-in XD that a failed test did not stop would hold the test's
    // output open for its ten minutes.
    for (pid_t pid : apps_) {
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  }

  fs::path Dir() const { return home_.path() / "Library/Application Support/Varnel"; }
  fs::path StateFile() const { return Dir() / "varneld.state"; }

  std::string EnvPrefix(const std::vector<std::string>& extra = {}) const {
    std::string out = "env";
    for (const auto& e : env_) out += " '" + e + "'";
    for (const auto& e : extra) out += " '" + e + "'";
    return out;
  }
  // Runs the program in the shell with this test's environment.
  testutil::CommandResult Varneld(const std::string& args, const std::vector<std::string>& extra = {}) {
    return testutil::Run(fmt::format("{} {} {}", EnvPrefix(extra), VARNELD_PATH, args));
  }
  std::string StartArgs() const { return fmt::format("start -d --port {} --store-path '{}'", port_, (home_ / "store").string()); }

  // The record as python3 reads it from the program's output.
  Record Parse(const std::string& out) {
    auto fields = testutil::Lines(testutil::MustRun(
        "/usr/bin/python3 -c 'import json,sys; r=json.load(sys.stdin); print(r[\"pid\"]); print(r[\"port\"]); "
        "print(r[\"version\"]); assert list(r)==[\"pid\",\"port\",\"version\"]' <<'EOF'\n" + out + "EOF\n"));
    EXPECT_EQ(fields.size(), 3u) << out;
    if (fields.size() != 3) return {};
    return Record{std::stoll(fields[0]), std::stoll(fields[1]), fields[2]};
  }
  Record StartDetached(const std::vector<std::string>& extra = {}) {
    auto res = Varneld(StartArgs(), extra);
    EXPECT_EQ(res.exit_code, 0);
    Record r = Parse(res.out);
    if (r.pid > 1) seen_.push_back(static_cast<pid_t>(r.pid));
    return r;
  }
  // A call of the Meta service's Ping with python3's gRPC.
  bool Ping(int64_t port) {
    return testutil::Run(fmt::format(
               "/usr/bin/python3 -c 'import grpc; ch=grpc.insecure_channel(\"127.0.0.1:{}\"); "
               "p=ch.unary_unary(\"/varneld.MetaService/Ping\", request_serializer=lambda x: b\"\", "
               "response_deserializer=lambda b: b); assert p(None, timeout=30) == b\"\\x08\\x01\"'",
               port))
               .exit_code == 0;
  }
  // A python3 client of testdata/ run against the port.
  static testutil::CommandResult Client(std::string_view script, int64_t port) {
    return testutil::Run(fmt::format("/usr/bin/python3 '{}/varneld/cmd/testdata/{}' {}",
                                     testutil::SourceDir().string(), script, port));
  }
  // The foreground program as a direct child, for its exit status.
  pid_t Spawn(const std::vector<std::string>& args) { return Spawn(args, VARNELD_PATH, {}); }
  pid_t Spawn(const std::vector<std::string>& args, const fs::path& program, const std::vector<std::string>& more) {
    std::vector<std::string> all = {program.string()};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env_;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("HOME=")) env_copy.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, all[0].c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    seen_.push_back(pid);
    return pid;
  }
  std::optional<Record> ReadStateFile() {
    std::error_code ec;
    if (!fs::exists(StateFile(), ec)) return std::nullopt;
    auto text = testutil::ReadFileOrDie(StateFile());
    if (text.find('}') == std::string::npos) return std::nullopt;
    return Parse(text + "\n");
  }
  // Waits for the serving record of a foreground instance.
  Record WaitForRecord(pid_t pid) {
    std::optional<Record> r;
    EXPECT_TRUE(testutil::Eventually([&] { return (r = ReadStateFile()) && r->pid == pid; }));
    return r.value_or(Record{});
  }
  int WaitStatus(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    std::erase(seen_, pid);
    std::erase(apps_, pid);
    return status;
  }

  // An installed and running XD, as the plug-in connections ask for its
  // bundle: a copy of sleep as the bundle's executable.
  pid_t RunXD() {
    const fs::path contents = home_ / "Applications/Adobe XD.app/Contents";
    fs::create_directories(contents / "MacOS");
    testutil::WriteFileOrDie(contents / "Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>com.adobe.xd</string>"
                             "<key>CFBundleExecutable</key><string>XD</string></dict></plist>");
    env_.push_back("VARNEL_APPLICATIONS_PATH=" + (home_ / "Applications").string());
    fs::copy_file("/bin/sleep", contents / "MacOS/XD");
    const pid_t pid = Spawn({}, contents / "MacOS/XD", {"600"});
    apps_.push_back(pid);
    return pid;
  }

  testutil::TempDir home_;
  int port_ = 0;
  std::vector<std::string> env_;
  std::vector<pid_t> seen_;
  std::vector<pid_t> apps_;  // stand-in applications, stopped at the end
};

TEST_F(ProgramTest, StartDetachesServesAndStops) {
  Record first = StartDetached();
  EXPECT_EQ(first.port, port_);
  EXPECT_EQ(first.version, VARNEL_VERSION);
  EXPECT_TRUE(IsVarneldOfUser(static_cast<pid_t>(first.pid)));
  EXPECT_TRUE(Ping(first.port));

  // A second start finds the healthy instance and prints its record.
  auto again = Varneld(StartArgs());
  EXPECT_EQ(again.exit_code, 0);
  Record second = Parse(again.out);
  EXPECT_EQ(second.pid, first.pid);
  EXPECT_EQ(second.port, first.port);

  auto stop = Varneld("stop");
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, fmt::format("stopping varneld {} running on port {}\n", first.pid, first.port));
  EXPECT_TRUE(testutil::Eventually([&] { return !Alive(static_cast<pid_t>(first.pid)); }));
  EXPECT_FALSE(fs::exists(StateFile()));
  EXPECT_EQ(testutil::Run(fmt::format("ss -Htln 'sport = :{}' | grep -c LISTEN", first.port)).out, "0\n");

  // Without a state file stop has nothing to do.
  auto none = Varneld("stop");
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
}

TEST_F(ProgramTest, TakesOverDeadSilentAndOlderInstances) {
  struct Case {
    std::string name;
    std::function<void(pid_t)> spoil;
    std::vector<std::string> old_env;
  } cases[] = {
      {"killed", [](pid_t pid) { ::kill(pid, SIGKILL); }, {}},
      {"stopped, so silent", [](pid_t pid) { ::kill(pid, SIGSTOP); }, {}},
      {"older version", [](pid_t) {}, {"VARNELD_TEST_VERSION=0.0.9"}},
  };
  // The stopped instance is silent for as long as the wait for its answer
  // lasts: a short one.
  env_.push_back("VARNELD_TEST_PING_MS=5000");
  for (const auto& c : cases) {
    Record old = StartDetached(c.old_env);
    ASSERT_NE(old.pid, 0) << c.name;
    c.spoil(static_cast<pid_t>(old.pid));
    Record now = StartDetached();
    EXPECT_NE(now.pid, old.pid) << c.name;
    EXPECT_EQ(now.version, VARNEL_VERSION) << c.name;
    EXPECT_TRUE(Ping(now.port)) << c.name;
    EXPECT_TRUE(testutil::Eventually([&] { return !Alive(static_cast<pid_t>(old.pid)); })) << c.name;
    ASSERT_EQ(Varneld("stop").exit_code, 0) << c.name;
    EXPECT_TRUE(testutil::Eventually([&] { return !Alive(static_cast<pid_t>(now.pid)); })) << c.name;
  }
}

// An instance whose connection answers but whose Ping comes late, as on a
// loaded machine, is running: a start prints its record and leaves it
// serving the programs it serves. A stand-in answers the connection at once
// and the Ping after 8 s, later than a busy instance answers on a quiet
// machine; it runs as a copy of python3 named varneld, as the check looks at
// the program's name.
TEST_F(ProgramTest, ASlowButConnectedInstanceIsNotTakenOver) {
  const fs::path bin = home_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(fs::canonical("/usr/bin/python3"), bin / "varneld");
  testutil::WriteFileOrDie(home_ / "slow.py", R"py(
import grpc, sys, time
from concurrent import futures
def ping(request, context):
    time.sleep(8)
    return b"\x08\x01"
handler = grpc.method_handlers_generic_handler("varneld.MetaService", {
    "Ping": grpc.unary_unary_rpc_method_handler(ping, request_deserializer=lambda b: b,
                                                response_serializer=lambda b: b)})
server = grpc.server(futures.ThreadPoolExecutor(4), handlers=[handler])
server.add_insecure_port("127.0.0.1:" + sys.argv[1])
server.start()
server.wait_for_termination()
)py");
  const pid_t slow = Spawn({(home_ / "slow.py").string(), std::to_string(port_)}, bin / "varneld", {});
  apps_.push_back(slow);
  ASSERT_TRUE(testutil::Eventually([&] {
    return testutil::Run(fmt::format("ss -Htln 'sport = :{}' | grep -q LISTEN", port_)).exit_code == 0;
  }));
  fs::create_directories(Dir());
  testutil::WriteFileOrDie(StateFile(), fmt::format(R"({{"pid": {}, "port": {}, "version": "{}"}})", slow, port_,
                                                    VARNEL_VERSION));
  auto res = Varneld(StartArgs());
  EXPECT_EQ(res.exit_code, 0);
  Record r = Parse(res.out);
  if (r.pid > 1 && r.pid != slow) seen_.push_back(static_cast<pid_t>(r.pid));
  EXPECT_EQ(r.pid, slow) << testutil::ReadFileOrDie(Dir() / "logs/varneld.log");
  EXPECT_EQ(r.port, port_);
  EXPECT_EQ(::kill(slow, 0), 0);
}

TEST_F(ProgramTest, OlderVersionOnAnotherPortIsKilledWhenThePortStaysBusy) {
  Record old = StartDetached({"VARNELD_TEST_VERSION=0.0.9"});
  // The new start is configured with a port that something else holds, not
  // the old instance's: that port never comes free.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  Record now = StartDetached();
  EXPECT_NE(now.pid, old.pid);
  EXPECT_NE(now.port, port_);
  EXPECT_TRUE(testutil::Eventually([&] { return !Alive(static_cast<pid_t>(old.pid)); }));
  auto log = testutil::ReadFileOrDie(Dir() / "logs/varneld.log");
  EXPECT_NE(log.find("restarting varneld to use the latest version: current version: 0.0.9, new version: " +
                     std::string(VARNEL_VERSION)),
            std::string::npos);
  EXPECT_NE(log.find("could not stop outdated server: address in use"), std::string::npos) << log;
  ::close(busy);
  EXPECT_EQ(Varneld("stop").exit_code, 0);
}

TEST_F(ProgramTest, StaleRecordOfAnotherProgram) {
  // A record naming a live process that is no varneld: start takes over
  // without signalling it, stop leaves it alone.
  pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  fs::create_directories(Dir());
  testutil::WriteFileOrDie(StateFile(), fmt::format("{{\"pid\": {}, \"port\": {}, \"version\": \"{}\"}}", other,
                                                    port_, VARNEL_VERSION));
  auto stop = Varneld("stop");
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "");
  Record now = StartDetached();
  EXPECT_NE(now.pid, other);
  EXPECT_TRUE(Alive(other));
  EXPECT_EQ(Varneld("stop").exit_code, 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST_F(ProgramTest, StartWaitsForTheLockAndParallelStartsShareOneInstance) {
  fs::create_directories(Dir());
  int lock = ::open((Dir() / "varneld.lock").c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto first = std::async(std::launch::async, [&] { return Varneld(StartArgs()); });
  auto second = std::async(std::launch::async, [&] { return Varneld(StartArgs()); });
  // Nobody serves while the lock is held.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(StateFile()));
  ASSERT_EQ(::flock(lock, LOCK_UN), 0);
  ::close(lock);
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_EQ(b.exit_code, 0);
  EXPECT_EQ(a.out, b.out);
  Record r = Parse(a.out);
  EXPECT_TRUE(Ping(r.port));
  EXPECT_EQ(Varneld("stop").exit_code, 0);
}

TEST_F(ProgramTest, ShutdownSignalsRemoveTheStateAndExitZero) {
  for (int sig : {SIGTERM, SIGPIPE, SIGUSR1, SIGINT}) {
    pid_t pid = Spawn({"start", "--port", std::to_string(port_), "--store-path", (home_ / "store").string()});
    WaitForRecord(pid);
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = WaitStatus(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << strsignal(sig) << " status " << status;
    EXPECT_FALSE(fs::exists(StateFile())) << strsignal(sig);
  }
}

TEST_F(ProgramTest, WatchdogEndsAnInstanceThatLostItsRecord) {
  env_.push_back("VARNELD_TEST_WATCHDOG_MS=200");
  const std::string other = fmt::format("{{\"pid\": 1, \"port\": {}, \"version\": \"x\"}}", port_);
  struct Case {
    std::string name;
    bool rewrite;  // else removed
    std::string line;
  } cases[] = {
      {"rewritten", true, "current varneld process ({}), doesn't match the process in the state file (1)"},
      {"removed", false, "process ({}) could not check if its the current running varneld. shutting down."},
  };
  for (const auto& c : cases) {
    pid_t pid = Spawn({"start", "--port", std::to_string(port_), "--store-path", (home_ / "store").string()});
    WaitForRecord(pid);
    if (c.rewrite) {
      // Replaced whole, as another instance writes it: the watchdog must read
      // the other record, not the empty file of a write in place.
      ASSERT_FALSE(base::WriteFileByRename(StateFile(), other));
    } else {
      fs::remove(StateFile());
    }
    int status = WaitStatus(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " status " << status;
    // Another process's record is left as it is.
    if (c.rewrite) {
      EXPECT_EQ(testutil::ReadFileOrDie(StateFile()), other);
    }
    auto log = testutil::ReadFileOrDie(Dir() / "logs/varneld.log");
    EXPECT_NE(log.find(fmt::format(fmt::runtime(c.line), pid)), std::string::npos) << c.name;
    fs::remove(StateFile());
  }
}

TEST_F(ProgramTest, TokenStaysOutOfArgumentsAndLogs) {
  // Handed in the environment, the token reaches the copy there alone.
  Record r = StartDetached({"VARNELD_USER_TOKEN=s3cr3t-token"});
  auto cmdline = testutil::ReadFileOrDie(fmt::format("/proc/{}/cmdline", r.pid));
  auto environ_text = testutil::ReadFileOrDie(fmt::format("/proc/{}/environ", r.pid));
  EXPECT_EQ(cmdline.find("s3cr3t"), std::string::npos);
  EXPECT_NE(environ_text.find("VARNELD_USER_TOKEN=s3cr3t-token"), std::string::npos);
  EXPECT_EQ(Varneld("stop").exit_code, 0);

  // A failing start logs its command line with the token filtered.
  auto failed = Varneld("start --port 70000 --user-token s3cr3t-token");
  EXPECT_EQ(failed.exit_code, 1);
  auto log = testutil::ReadFileOrDie(Dir() / "logs/varneld.log");
  EXPECT_NE(log.find("failed running command: varneld start --port 70000 --user-token [filtered]\n"
                     "couldn't find an open port"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
}

// Everything that is neither gRPC nor HTTP/1 is closed unanswered, and no
// client, however it behaves, stops the service.
TEST_F(ProgramTest, OnePortRoutesByFirstBytes) {
  Record r = StartDetached();
  const std::string url = fmt::format("http://127.0.0.1:{}", r.port);
  struct Case {
    std::string name;
    std::string command;
  } closed[] = {
      {"gRPC with a content-type suffix",
       fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --http2-prior-knowledge -X POST "
                   "-H 'content-type: application/grpc+proto' --data-binary '' {}/varneld.MetaService/Ping",
                   url)},
      {"HTTP/2 without gRPC", fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --http2-prior-knowledge {}/", url)},
      {"PATCH", fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -X PATCH {}/healthz", url)},
  };
  for (const auto& c : closed) {
    auto res = testutil::Run(c.command);
    EXPECT_NE(res.exit_code, 0) << c.name;
    EXPECT_EQ(res.out, "000") << c.name;
  }
  // A TLS hello gets no handshake.
  auto tls = testutil::Run(fmt::format("openssl s_client -connect 127.0.0.1:{} </dev/null 2>&1", r.port));
  EXPECT_NE(tls.exit_code, 0);
  EXPECT_NE(tls.out.find("no peer certificate available"), std::string::npos) << tls.out;

  // Clients that leave early: mid-preface, and reset after the service's
  // SETTINGS, and a request cut off mid-line.
  testutil::MustRun(fmt::format(
      "/usr/bin/python3 -c 'import socket,struct\n"
      "for first in (b\"PRI * HTTP/2.0\\r\\n\", b\"PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n\\0\\0\\0\\4\\0\\0\\0\\0\\0\", "
      "b\"GET /heal\"):\n"
      "  s=socket.create_connection((\"127.0.0.1\",{}))\n"
      "  s.sendall(first)\n"
      "  s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack(\"ii\",1,0))\n"
      "  s.close()'",
      r.port));
  // A client that waits for the server's SETTINGS before its request gets
  // the multiplexer's, then the RPC server's.
  auto h2 = Client("h2_ping.py", r.port);
  EXPECT_EQ(h2.exit_code, 0);
  EXPECT_EQ(h2.out, "2\npong\n");
  EXPECT_TRUE(Ping(r.port));
  EXPECT_TRUE(IsVarneldOfUser(static_cast<pid_t>(r.pid)));
  EXPECT_EQ(Varneld("stop").exit_code, 0);
}

// The program's reflection, through its one port, lists its seven services
// and itself; the framework's health protocol is not served.
TEST_F(ProgramTest, ReflectionThroughTheOnePort) {
  Record r = StartDetached();
  testutil::TempDir work;
  EXPECT_EQ(testutil::MustRun(fmt::format("/usr/bin/python3 '{}/varneld/server/grpcsrv/testdata/reflection_probe.py' {}",
                                          testutil::SourceDir().string(), r.port),
                              work.path()),
            "grpc.reflection.v1alpha.ServerReflection,varneld.AssetsService,varneld.BranchesService,"
            "varneld.CommitsService,varneld.FilesService,varneld.MetaService,varneld.ProjectsService,"
            "varneld.TraceService\nfiles_service.proto\nUNIMPLEMENTED\n");
  EXPECT_EQ(Varneld("stop").exit_code, 0);
}

// The HTTP/1 endpoints on the same port as gRPC.
TEST_F(ProgramTest, HTTPEndpointsShareThePort) {
  pid_t xd = RunXD();
  Record r = StartDetached();
  auto curl = [&](const std::string& args, const std::string& target) {
    return testutil::MustRun(fmt::format("curl -s -w '|%{{http_code}}' {} 'http://127.0.0.1:{}{}'", args, r.port,
                                         target));
  };
  const std::string key = "p:11111111-1111-4111-8111-111111111111,b:main,f:00000000-0000-4000-8000-000000000001,s:HEAD";
  struct Case {
    std::string name, args, target, want;
  } cases[] = {
      {"GET", "", "/healthz", "alive|200"},
      {"HEAD", "-I -o /dev/null", "/healthz", "|200"},
      {"POST", "-X POST -d x", "/healthz", "alive|200"},
      {"trailing slash", "", "/healthz/", "404 page not found\n|404"},
      {"no id", "", "/register_client?bundle-id=com.adobe.xd", "you need to provide an ID with ?id=an-id\n|400"},
      {"Sketch", "", "/register_client?id=" + key + "&bundle-id=com.bohemiancoding.sketch3",
       "this app doesn't support websocket\n|501"},
  };
  for (const auto& c : cases) EXPECT_EQ(curl(c.args, c.target), c.want) << c.name;
  EXPECT_TRUE(Ping(r.port));

  auto ws = [&](const std::string& host, const std::string& origin) {
    return testutil::MustRun(fmt::format(
        "/usr/bin/python3 '{}' {} 'ws://{}/register_client?id={}&bundle-id=com.adobe.xd' '{}' once",
        (testutil::SourceDir() / "varneld/server/httpsrv/testdata/ws_client.py").string(), r.port, host, key, origin));
  };
  const std::string own = fmt::format("127.0.0.1:{}", r.port);
  EXPECT_EQ(ws(own, "-"), "status 403\n");
  EXPECT_EQ(ws(fmt::format("evil.example:{}", r.port), "http://evil.example"), "status 403\n");
  EXPECT_EQ(ws(own, "null"), "status 403\n");
  EXPECT_EQ(ws(own, "file://"), "open\n");
  EXPECT_EQ(ws(own, "file://"), "open\n");
  EXPECT_TRUE(Ping(r.port));
  EXPECT_EQ(Varneld("stop").exit_code, 0);
  EXPECT_TRUE(testutil::Eventually([&] { return !Alive(static_cast<pid_t>(r.pid)); }));
  // Each registration is logged once.
  auto log = testutil::ReadFileOrDie(Dir() / "logs/varneld.log");
  EXPECT_EQ(Occurrences(log, "http.request.success - method: GET - path: /register_client - query: id=" + key), 2u)
      << log;
  ::kill(xd, SIGKILL);
  WaitStatus(xd);
}

// A client whose first 64 KiB still might, but never do, make an HTTP/2
// request is closed; the clients after it are served.
TEST_F(ProgramTest, AClientUnmatchedAfterTheWholePeekIsClosed) {
  Record r = StartDetached();
  EXPECT_EQ(Client("endless_preface.py", r.port).out,
            "a frame longer than the peek closed\npings up to the last byte closed\n");
  EXPECT_TRUE(Ping(r.port));
  EXPECT_EQ(testutil::MustRun(fmt::format("curl -s 'http://127.0.0.1:{}/healthz'", r.port)), "alive");
  EXPECT_EQ(Varneld("stop").exit_code, 0);
}

// A request body over 1 MiB, declared or sent in chunks, is answered 413 as
// soon as its size shows and never reaches the handler; one of 1 MiB does.
TEST_F(ProgramTest, ARequestBodyOverTheLimitIsRefused) {
  Record r = StartDetached();
  EXPECT_EQ(Client("large_bodies.py", r.port).out, "declared over 413\nchunked over 413\nat the limit 200\n");
  EXPECT_TRUE(Ping(r.port));
  EXPECT_EQ(Varneld("stop").exit_code, 0);
  EXPECT_TRUE(testutil::Eventually([&] { return !Alive(static_cast<pid_t>(r.pid)); }));
  const std::string log = testutil::ReadFileOrDie(Dir() / "logs/varneld.log");
  EXPECT_EQ(Occurrences(log, "http.request.success - method: POST - path: /healthz"), 1u) << log;
}

// Connections from another local user are closed before a byte is read.
TEST_F(ProgramTest, OtherUsersAreTurnedAway) {
  if (::getuid() != 0) GTEST_SKIP() << "setpriv needs root to change the user";
  Record r = StartDetached();
  auto foreign = testutil::Run(fmt::format(
      "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c 'import grpc; "
      "ch=grpc.insecure_channel(\"127.0.0.1:{}\"); p=ch.unary_unary(\"/varneld.MetaService/Ping\", "
      "request_serializer=lambda x: b\"\", response_deserializer=lambda b: b)\n"
      "try:\n  p(None, timeout=10)\nexcept grpc.RpcError as e:\n  print(e.code().name)'",
      r.port));
  EXPECT_EQ(foreign.exit_code, 0);
  EXPECT_EQ(foreign.out, "UNAVAILABLE\n");
  EXPECT_TRUE(Ping(r.port));
  EXPECT_EQ(Varneld("stop").exit_code, 0);
}

// The command-line program's client starts the real service and reaches it.
TEST_F(ProgramTest, ServiceClientStartsTheProgram) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home_.path().c_str(), 1);
  ::setenv("VARNELD_BIN_PATH", VARNELD_PATH, 1);
  auto config = std::make_shared<clients::Config>();
  config->UserID = "u1";
  config->UserToken = "s3cr3t-token";
  config->StorePath = (home_ / "store").string();
  auto client = clients::NewClient(config);
  ::unsetenv("VARNELD_BIN_PATH");
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(client) << client.error().Message();
  auto r = ReadStateFile();
  ASSERT_TRUE(r);
  seen_.push_back(static_cast<pid_t>(r->pid));
  EXPECT_TRUE(Ping(r->port));
  // The detached service got the token in its environment, not its arguments.
  EXPECT_EQ(testutil::ReadFileOrDie(fmt::format("/proc/{}/cmdline", r->pid)).find("s3cr3t"), std::string::npos);
  EXPECT_NE(testutil::ReadFileOrDie(fmt::format("/proc/{}/environ", r->pid))
                .find(std::string("VARNELD_USER_TOKEN=s3cr3t-token") + '\0'),
            std::string::npos);
  EXPECT_EQ(Varneld("stop").exit_code, 0);
}

TEST_F(ProgramTest, CommandLine) {
  struct Case {
    std::string args;
    int exit_code;
    std::string out_starts;  // standard output and error
  } cases[] = {
      {"--version", 0, fmt::format("varneld version {}\n", VARNEL_VERSION)},
      {"stop -v", 0, fmt::format("varneld version {}\n", VARNEL_VERSION)},
      {"", 0, "the varnel daemon\nUsage: varneld"},
      {"start --bogus", 1, "Error: "},
      {"stop", 0, ""},
  };
  for (const auto& c : cases) {
    auto res = Varneld(c.args + " 2>&1");
    EXPECT_EQ(res.exit_code, c.exit_code) << c.args;
    EXPECT_TRUE(res.out.starts_with(c.out_starts)) << c.args << ": " << res.out;
    if (c.exit_code != 0) {
      EXPECT_EQ(res.out.find("Usage"), std::string::npos) << c.args;
    }
  }
  auto log = testutil::ReadFileOrDie(Dir() / "logs/varneld.log");
  EXPECT_NE(log.find("failed running command: varneld start --bogus\n"), std::string::npos) << log;
}

TEST(DetachedArgsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"varneld", "start", "-d"}, {"start", "--no-lock"}},
      {{"varneld", "start", "-d", "--detach", "--no-lock", "-p", "1"}, {"start", "-p", "1", "--no-lock"}},
      {{"varneld", "start", "--detach=true"}, {"start", "--detach=true", "--no-lock"}},
      {{"varneld", "start", "--user-token", "tok", "-d"}, {"start", "--user-token", "", "--no-lock"}},
      {{"varneld", "start", "--user-token=tok"}, {"start", "--user-token=", "--no-lock"}},
  };
  for (const auto& c : cases) EXPECT_EQ(DetachedArgs(c.args), c.want);
}

TEST(GetFreePortTest, SkipsBusyAndGivesUp) {
  auto first = GetFreePort("127.0.0.1", 70000);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "couldn't find an open port");
  // A port in use is passed over.
  int port = testutil::FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto found = GetFreePort("127.0.0.1", port);
  ASSERT_TRUE(found);
  EXPECT_GT(*found, port);
  ::close(fd);
}

// The XD plug-in's requests and saves through the real program: a stand-in
// plug-in (python3-websockets) registers for a working-copy file, is
// answered, and each write of the editing copy, in place or by rename, is
// saved into the project's working tree.
TEST_F(ProgramTest, AnXDPlugInIsAnsweredAndItsSavesAreRecorded) {
  const base::Context bg = base::Context::Background();
  const fs::path store_path = home_ / "store", remotes = home_ / "remotes";
  auto store = zub::NewStoreWithRemoteURL(store_path.string(), "file://" + remotes.string());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  (*store)->User = store::User{"u1", "Una", "una@example.com", ""};
  const std::string project_id = base::NewUUID(), file_id = base::NewUUID();
  auto project = (*store)->CreateProject(project_id);
  ASSERT_TRUE(project.has_value()) << project.error().Message();
  const fs::path repo = (*project)->RepoDir();
  auto git = [&](const std::string& command) {
    return testutil::MustRun("export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A "
                             "GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; " +
                                 command,
                             repo);
  };
  const fs::path corpus = testutil::SharedDir() / "corpus/xd";
  auto read = files::registry::NewPathReader(corpus / "pylodon--mockup.xd")->Read(bg);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  (*read)->SetID(file_id).SetName("Mockup");
  ASSERT_FALSE(files::registry::WriteToPath(bg, *read, repo / (file_id + ".varnel"), false));
  git("git add -A && git commit -qm 'store Mockup' && git init -q --bare '" + (remotes / project_id).string() +
      "' && git push -q '" + (remotes / project_id).string() + "' master");
  auto service = desktopapi::files::NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr);
  auto d = service->ResolveDescriptor(bg, *store, project_id, {"com.adobe.xd"},
                                      {.BranchID = "master", .SHA = "WorkingCopySHA", .SkipNetworkOps = true});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  auto made = service->CreateEditingFile(bg, **d, file_id, "Proj", false, false);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const fs::path copy = *made;

  // The application that the desktop opens .xd documents with: a bundle
  // beside XD's that claims the extension and records what it is given.
  const fs::path opener = home_ / "Applications/Opener.app/Contents", opened = home_ / "opened";
  fs::create_directories(opener / "MacOS");
  testutil::WriteFileOrDie(opener / "Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>com.example.opener</string>"
                           "<key>CFBundleExecutable</key><string>run</string>"
                           "<key>CFBundleDocumentTypes</key><array><dict><key>CFBundleTypeExtensions</key>"
                           "<array><string>xd</string></array></dict></array></dict></plist>");
  testutil::WriteFileOrDie(opener / "MacOS/run", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.string() + "'\n");
  fs::permissions(opener / "MacOS/run", fs::perms(0755));
  pid_t xd = RunXD();
  auto started = Varneld(StartArgs() + " --remote-url 'file://" + remotes.string() + "'");
  ASSERT_EQ(started.exit_code, 0) << started.out;
  Record r = Parse(started.out);
  seen_.push_back(static_cast<pid_t>(r.pid));

  const fs::path requests = home_ / "requests", replies = home_ / "replies", hold = home_ / "hold";
  testutil::WriteFileOrDie(requests, R"({"_identifier":"d","_type":"server-ping","_skipResponse":true}
{"_identifier":"a","_type":"server-ping"}
{"_identifier":"c","_type":"open-file-path"}
{"_identifier":"e","_type":"list-libraries","projectId":")" + project_id + R"(","branchId":"master","sha":"HEAD"}
{"_identifier":"f","_type":"open-file","projectId":")" + project_id + R"(","branchId":"master","fileId":")" + file_id +
                                            R"(","sha":"WorkingCopySHA","projectName":"Proj"}
)");
  const std::string key = "p:" + project_id + ",b:master,f:" + file_id + ",s:WorkingCopySHA";
  testutil::MustRun(fmt::format("/usr/bin/python3 '{}' {} '{}' '{}' '{}' > '{}' 2>&1 &",
                                (testutil::SourceDir() / "varneld/plugin/dispatcher/testdata/xd_plugin.py").string(),
                                r.port, key, requests.string(), hold.string(), replies.string()));
  auto replied = [&] { return fs::exists(replies) ? testutil::ReadFileOrDie(replies) : std::string(); };
  (void)testutil::Eventually([&] {
    const std::string text = replied();
    return text.find("holding") != std::string::npos || text.find("Error") != std::string::npos;
  });
  ASSERT_NE(replied().find("holding"), std::string::npos)
      << replied() << testutil::ReadFileOrDie(Dir() / "logs/varneld.log") << "\ncopy: " << copy;
  std::map<std::string, std::string> by_id;
  for (const std::string& line : testutil::Lines(replied())) {
    auto at = line.find(R"("_identifier": ")");
    if (at != std::string::npos) by_id[line.substr(at + 16, 1)] = line;
  }
  EXPECT_EQ(by_id.count("d"), 0u) << replied();
  EXPECT_NE(by_id["a"].find(R"("_type": "finished:server-ping", "pong": "pong")"), std::string::npos) << by_id["a"];
  EXPECT_NE(by_id["c"].find(R"("error": "type open-file-path not supported")"), std::string::npos) << by_id["c"];
  EXPECT_NE(by_id["c"].find(R"("_type": "finished:open-file-path")"), std::string::npos) << by_id["c"];
  EXPECT_NE(by_id["e"].find(R"("libraries": [])"), std::string::npos) << by_id["e"];
  // The copy is opened, then the request is answered with the file id.
  EXPECT_TRUE(testutil::Eventually([&] { return fs::exists(opened); }));
  EXPECT_EQ(testutil::ReadFileOrDie(opened), "file://" + copy.parent_path().string() + "/Mockup%20%28Master%29.xd\n");
  EXPECT_NE(by_id["f"].find(R"("_type": "finished:open-file", "fileId": ")" + file_id), std::string::npos) << by_id["f"];

  auto status = [&] { return git("git status --porcelain --untracked-files=all"); };
  // Changes once a save has ended: no folder of a save in progress left.
  auto saved = [&] {
    auto run = testutil::Run("git status --porcelain --untracked-files=all", repo);
    return run.exit_code == 0 && !run.out.empty() && run.out.find(".tmp/") == std::string::npos;
  };
  ASSERT_EQ(status(), "");
  // A write in place.
  testutil::MustRun("cat '" + (corpus / "CollinsDictionary--prototype.xd").string() + "' > '" + copy.string() + "'");
  EXPECT_TRUE(testutil::Eventually(saved));
  for (const std::string& line : testutil::Lines(status())) EXPECT_NE(line.find(file_id + ".varnel/"), std::string::npos) << line;
  // A save by rename: the new package, with its attributes, replaces the copy.
  git("git checkout -q -- . && git clean -fdq");
  ASSERT_EQ(status(), "");
  const fs::path tmp = copy.parent_path() / "save.tmp";
  fs::copy_file(corpus / "Ui-Design-Kits--Wallet_Mobile_App_UI.xd", tmp);
  testutil::MustRun("getfattr -d -m user. --absolute-names '" + copy.string() + "' | sed 's|^# file: .*|# file: " +
                    tmp.string() + "|' | setfattr --restore=-");
  fs::rename(tmp, copy);
  EXPECT_TRUE(testutil::Eventually(saved));

  // The working tree's changeset, as varnel-cli prints it for the project.
  testutil::WriteFileOrDie(requests, R"({"_identifier":"g","_type":"project-changeset","projectId":")" + project_id +
                                         "\"}\n");
  const fs::path reply = home_ / "changeset.reply", printed = home_ / "changeset.cli";
  testutil::MustRun(fmt::format("/usr/bin/python3 '{}' {} '{}' '{}' > '{}'",
                                (testutil::SourceDir() / "varneld/plugin/dispatcher/testdata/xd_plugin.py").string(),
                                r.port, "p:" + project_id + ",b:master,f:" + file_id + ",s:HEAD", requests.string(),
                                reply.string()));
  testutil::MustRun(fmt::format("HOME='{}' RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= '{}' --store '{}' --user-id u1 "
                                "--remote-url 'file://{}' projects changeset {} > '{}'",
                                home_.path().string(), (fs::path(VARNELD_PATH).parent_path() / "varnel-cli").string(),
                                store_path.string(), remotes.string(), project_id, printed.string()));
  // Equal but for "updatedAt", which dates working-tree objects at the time
  // of the request.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c 'import json,sys\n"
                              "def strip(v):\n"
                              "    if isinstance(v, dict): return {k: strip(x) for k, x in v.items() if k != \"updatedAt\"}\n"
                              "    if isinstance(v, list): return [strip(x) for x in v]\n"
                              "    return v\n"
                              "r = json.load(open(sys.argv[1]))\n"
                              "c = json.load(open(sys.argv[2]))\n"
                              "print(r[\"_type\"], len(c[\"changeset\"][\"changes\"]) > 0, strip(r[\"response\"]) == strip(c))' '" +
                              reply.string() + "' '" + printed.string() + "'"),
            "finished:project-changeset True True\n")
      << testutil::ReadFileOrDie(reply) << testutil::ReadFileOrDie(printed);

  testutil::WriteFileOrDie(hold, "");
  EXPECT_EQ(Varneld("stop").exit_code, 0);
  EXPECT_TRUE(testutil::Eventually([&] { return !Alive(static_cast<pid_t>(r.pid)); }));
  const std::string log = testutil::ReadFileOrDie(Dir() / "logs/varneld.log");
  EXPECT_NE(log.find("[fwatcher] watching for file events"), std::string::npos) << log;
  EXPECT_NE(log.find("[fwatcher] file Watcher stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not save file"), std::string::npos) << log;
  ::kill(xd, SIGKILL);
  WaitStatus(xd);
}

}  // namespace
}  // namespace varneld::cmd
