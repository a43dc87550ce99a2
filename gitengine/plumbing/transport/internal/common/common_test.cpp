/*
 * Runs fetch and push sessions from NewClient against real git programs, a git daemon, shell
 * scripts and an in-memory command, and checks what arrives, what is sent and how failures are
 * reported. A commander builds a command for each session; the session takes its pipes, starts it,
 * reads the advertisement, exchanges a request and closes it. Fetch tests store the received pack
 * in memory and compare it with what git itself lists, while push tests inspect the server
 * repository afterwards. Many calls return a base::Error that is true on failure, so EXPECT_FALSE
 * around such a call asserts success.
 */
#include "gitengine/plumbing/transport/internal/common/common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "gitengine/plumbing/format/packfile/encoder.h"
#include "gitengine/plumbing/format/packfile/internal/object_fixture.h"
#include "gitengine/plumbing/format/packfile/parser.h"
#include "gitengine/plumbing/format/pktline/pktline.h"
#include "gitengine/plumbing/protocol/packp/advrefs.h"
#include "gitengine/plumbing/protocol/packp/sideband/demux.h"
#include "gitengine/plumbing/protocol/packp/wire_test.h"
#include "gitengine/plumbing/protocol/packp/ulreq.h"
#include "gitengine/plumbing/protocol/packp/updreq.h"
#include "gitengine/plumbing/protocol/packp/uppackresp.h"
#include "gitengine/plumbing/revlist/revlist.h"
#include "gitengine/storage/memory/object_storage.h"
#include "testutil/git_daemon.h"
#include "testutil/testutil.h"

// Handed to posix_spawnp so that the child gets this process's environment, including the settings
// git reads from it.
extern char** environ;

namespace gitengine::plumbing::transport::internal::common {
namespace {

namespace packp = protocol::packp;

// The write end of a pipe or socket; closing it twice is harmless.
class FileWriter : public base::WriteCloser {
 public:
  // With close_file false, Close reports success and leaves the file open, for a file that is also
  // being read through another handle.
  explicit FileWriter(std::shared_ptr<base::File> f, bool close_file = true) : f_(std::move(f)), close_(close_file) {}
  base::Result<size_t> Write(std::span<const std::byte> src) override { return f_->Write(src); }
  // The open check matters because ProcessCommand keeps the same File and may have closed it
  // already, or may close it after this writer did.
  base::Error Close() override { return close_ && f_->IsOpen() ? f_->Close() : base::Error(); }

 private:
  std::shared_ptr<base::File> f_;
  bool close_;
};

// Runs a program with its standard streams on pipes: the real git services,
// or a shell script standing in for a server. Without an error pipe the
// program's error output goes to the test's.
class ProcessCommand : public Command, public CommandKiller {
 public:
  ProcessCommand(std::vector<std::string> argv, bool with_stderr) : argv_(std::move(argv)), with_stderr_(with_stderr) {}
  // A session dropped without Close must not leave a child behind, so the destructor kills it and,
  // through Close, also reaps it. After an earlier Close pid_ is 0 and this does nothing.
  ~ProcessCommand() override { (void)Kill(); }

  base::Result<std::shared_ptr<base::WriteCloser>> StdinPipe() override {
    ASSIGN_OR_RETURN(auto p, base::OsPipe());
    child_in_ = std::move(p.first);
    // The write end is shared between the returned writer and this command, so Close can end the
    // child's input even while the session still holds the writer.
    stdin_ = std::make_shared<base::File>(std::move(p.second));
    return std::make_shared<FileWriter>(stdin_);
  }
  base::Result<std::shared_ptr<base::Reader>> StdoutPipe() override {
    ASSIGN_OR_RETURN(auto p, base::OsPipe());
    child_out_ = std::move(p.second);
    return std::make_shared<base::File>(std::move(p.first));
  }
  base::Result<std::shared_ptr<base::Reader>> StderrPipe() override {
    // A null reader is a successful result here: it tells the session that there is no error
    // stream to read.
    if (!with_stderr_) return nullptr;
    ASSIGN_OR_RETURN(auto p, base::OsPipe());
    child_err_ = std::move(p.second);
    return std::make_shared<base::File>(std::move(p.first));
  }
  // StdinPipe and StdoutPipe must have been called first, since their child ends become
  // descriptors 0 and 1. The error pipe is optional; without it the child inherits descriptor 2.
  base::Error Start() override {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child_in_.fd(), 0);
    posix_spawn_file_actions_adddup2(&fa, child_out_.fd(), 1);
    if (child_err_.IsOpen()) posix_spawn_file_actions_adddup2(&fa, child_err_.fd(), 2);
    std::vector<char*> argv;
    // The pointers refer to the strings held in argv_, which stay in place during the spawn. The
    // list must end with a null pointer.
    for (auto& a : argv_) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    // The parent's copies of the child's ends are closed from here on, whether or not the spawn
    // worked. If the parent kept a write end of the output or error pipe, its own reader would
    // never see the end of the stream.
    posix_spawn_file_actions_destroy(&fa);
    (void)child_in_.Close();
    (void)child_out_.Close();
    if (child_err_.IsOpen()) (void)child_err_.Close();
    // posix_spawnp returns the error number instead of setting errno, so rc is what goes into the
    // error.
    if (rc != 0) return base::ErrnoError("spawn", rc);
    return {};
  }
  base::Error Close() override {
    // Covers a command that was never started as well as one already reaped, which makes a
    // repeated Close a no-op. It also guards stdin_, which is null until StdinPipe has been
    // called.
    if (pid_ <= 0) return {};
    // Input has to end before the wait: a child such as "cat > file" exits only at end of input,
    // and waitpid would otherwise block forever.
    if (stdin_->IsOpen()) (void)stdin_->Close();
    int status = 0;
    waitpid(pid_, &status, 0);
    // Clearing the pid keeps a later Kill from signalling an unrelated process that has been given
    // the same number.
    pid_ = 0;
    return {};  // an exit status counts as success
  }
  base::Error Kill() override {
    // The signal comes before Close because Close waits for the child, and a child that ignores
    // the end of its input would hold that wait up. Close then reaps it.
    if (pid_ > 0) kill(pid_, SIGKILL);
    return Close();
  }

 private:
  std::vector<std::string> argv_;
  bool with_stderr_;
  // The child's ends of the pipes, held from the pipe calls until Start has passed them on and
  // closed them here.
  base::File child_in_, child_out_, child_err_;
  std::shared_ptr<base::File> stdin_;
  pid_t pid_ = 0;
};

// Runs `git <service without "git-"> <path>`, or a script given in its place.
class ProcessCommander : public Commander {
 public:
  // An empty script selects the real git program. The flag decides whether the commands get an
  // error pipe.
  explicit ProcessCommander(std::string script = {}, bool with_stderr = true)
      : script_(std::move(script)), with_stderr_(with_stderr) {}
  base::Result<std::unique_ptr<common::Command>> Command(std::string_view service, const Endpoint& ep,
                                                         std::shared_ptr<AuthMethod>) override {
    // substr(4) cuts "git-", so "git-upload-pack" becomes the arguments "git", "upload-pack" and
    // the path. A script ignores both service and endpoint, which is why tests using one can pass
    // a path like "/x" that need not exist.
    std::vector<std::string> argv = script_.empty()
                                        ? std::vector<std::string>{"git", std::string(service.substr(4)), ep.Path}
                                        : std::vector<std::string>{"sh", "-c", script_};
    return std::make_unique<ProcessCommand>(std::move(argv), with_stderr_);
  }

 private:
  std::string script_;
  bool with_stderr_;
};

// Connects to the loopback interface whatever host the endpoint names; port and address are
// converted to network byte order as the socket call requires.
base::Result<base::File> Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::ErrnoError("socket", errno));
  base::File f(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(base::ErrnoError("connect", errno));
  }
  return f;
}

// Talks to a git daemon: one request line, then the protocol on the socket;
// there is no error stream.
class DaemonCommand : public Command {
 public:
  DaemonCommand(base::File conn, std::string service, Endpoint ep)
      : conn_(std::make_shared<base::File>(std::move(conn))), service_(std::move(service)), ep_(std::move(ep)) {}
  base::Result<std::shared_ptr<base::WriteCloser>> StdinPipe() override {
    // The socket also carries the answer, so closing the writer must leave it open. The connection
    // ends in Close below.
    return std::make_shared<FileWriter>(conn_, false);
  }
  base::Result<std::shared_ptr<base::Reader>> StdoutPipe() override { return conn_; }
  base::Result<std::shared_ptr<base::Reader>> StderrPipe() override { return nullptr; }
  // Sends the daemon's request as one pkt-line. For service "git-upload-pack", path "/r", host "h"
  // and port 9418 the text is 18 bytes, a NUL, 11 bytes and a NUL, 31 in all; with the 4 length
  // digits that makes 35, written as "0023".
  base::Error Start() override {
    std::string line = fmt::format("{} {}", service_, ep_.Path);
    // Added as a character because a string literal would end at the NUL and append nothing.
    line += '\0';
    line += fmt::format("host={}:{}", ep_.Host, ep_.Port);
    line += '\0';
    return format::pktline::Encoder(conn_.get()).EncodeString(line);
  }
  base::Error Close() override { return conn_->IsOpen() ? conn_->Close() : base::Error(); }

 private:
  std::shared_ptr<base::File> conn_;
  std::string service_;
  Endpoint ep_;
};

// The connection is made while the command is being created, before any pipe is taken, so a
// refused connection fails in Command and not in Start.
class DaemonCommander : public Commander {
 public:
  base::Result<std::unique_ptr<common::Command>> Command(std::string_view service, const Endpoint& ep,
                                                         std::shared_ptr<AuthMethod>) override {
    ASSIGN_OR_RETURN(base::File conn, Dial(ep.Port));
    return std::make_unique<DaemonCommand>(std::move(conn), std::string(service), ep);
  }
};

// Fetches `wants` (having `haves`) through `session` into `storage`.
std::shared_ptr<packp::UploadPackResponse> FetchInto(UploadPackSession& session, std::vector<Hash> wants,
                                                     std::vector<Hash> haves, int depth,
                                                     storage::memory::ObjectStorage* storage) {
  // The advertisement comes first because the request's capabilities are derived from it. On
  // failure the expectation is recorded and null returned, so callers that use the response must
  // check it.
  auto ar = session.AdvertisedReferences();
  EXPECT_TRUE(ar) << ar.error().Message();
  if (!ar) return nullptr;
  auto req = packp::NewUploadPackRequestFromCapabilities((*ar)->Capabilities);
  req.Wants = std::move(wants);
  req.Haves = std::move(haves);
  // Callers pass 0 for a fetch without a depth limit; 1 asks for the wanted commits without their
  // parents.
  req.Depth = packp::DepthCommits{depth};
  auto resp = session.UploadPack({}, req);
  EXPECT_TRUE(resp) << resp.error().Message();
  if (!resp) return nullptr;
  // The pack is expected inside side-band-64k packets, so it has to be unwrapped before parsing.
  // Reading the response directly would give the parser the packet headers too.
  packp::sideband::Demuxer demux(packp::sideband::Type::kSideband64k, resp->get());
  base::Error stored = format::packfile::UpdateObjectStorage(storage, &demux, nullptr);
  EXPECT_FALSE(stored) << stored.Message();
  // Closing comes after the pack has been consumed, since the demultiplexer reads from this
  // response. Its decoded fields, such as Shallows, can still be used by the caller.
  EXPECT_FALSE((*resp)->Close());
  return *resp;
}

// Every object id `git rev-list --objects <args>` lists is stored.
void ExpectObjects(const testutil::TempRepo& repo, const std::string& args, storage::memory::ObjectStorage& storage) {
  // Git's own listing is the reference. A line is an object id, followed for trees and blobs by a
  // path, so the first 40 characters are the id.
  std::istringstream listed(repo.Git("git rev-list --objects " + args));
  std::string line;
  int n = 0;
  while (std::getline(listed, line)) {
    ++n;
    EXPECT_FALSE(storage.HasEncodedObject(NewHash(line.substr(0, 40)))) << "missing " << line;
  }
  // Guards against passing on an empty listing, for which the loop would check nothing.
  EXPECT_GT(n, 0);
}

// Three commits on main, a branch and an annotated tag.
struct Source {
  // The commits form one line: one is HEAD~2, the branch side stays at HEAD~1, and tip is HEAD.
  Source() {
    repo.Git("echo a > a && git add a && git commit -qm one && mkdir d && echo b > d/b && git add d && git commit -qm two");
    repo.Git("git branch side && echo c > a && git commit -qam three && git tag -a v1 -m t");
    one = NewHash(repo.Git("git rev-parse HEAD~2"));
    tip = NewHash(repo.Git("git rev-parse HEAD"));
    // For an annotated tag this is the id of the tag object, not of the commit it points to, so
    // tag and tip are distinct wants.
    tag = NewHash(repo.Git("git rev-parse v1"));
  }
  testutil::TempRepo repo;
  Hash one, tip, tag;
};

TEST(CommandSessionTest, FetchesThroughUploadPack) {
  Source src;
  auto client = NewClient(std::make_shared<ProcessCommander>());
  Endpoint ep = *NewEndpoint(src.repo.path().string());

  // Wants with a have: only what the have lacks comes.
  {
    auto session = client->NewUploadPackSession(ep, nullptr).value();
    auto ar = session->AdvertisedReferences().value();
    // Git's upload-pack announces both of these, so their absence shows that the session removes
    // them before a request can be built from the list.
    EXPECT_FALSE(ar->Capabilities.Supports(protocol::packp::capability::kMultiACKDetailed));
    EXPECT_FALSE(ar->Capabilities.Supports(protocol::packp::capability::kThinPack));
    // Compares pointers: the second call must hand back the same object, as the server sends its
    // advertisement once.
    EXPECT_EQ(session->AdvertisedReferences().value(), ar) << "read once";
    storage::memory::ObjectStorage storage;
    auto resp = FetchInto(*session, {src.tip, src.tag}, {src.one}, 0, &storage);
    ExpectObjects(src.repo, "v1 HEAD --not HEAD~2", storage);
    // HasEncodedObject returns an error when the object is absent, so true here means that commit
    // one did not come over.
    EXPECT_TRUE(storage.HasEncodedObject(src.one)) << "the have was sent";
  }
  // A shallow fetch of depth 1.
  {
    auto session = client->NewUploadPackSession(ep, nullptr).value();
    storage::memory::ObjectStorage storage;
    auto resp = FetchInto(*session, {src.tip}, {}, 1, &storage);
    ASSERT_TRUE(resp);
    // With depth 1 the tip is the boundary of the history, so the server names it as shallow. Its
    // parent must then be missing from the storage, which the last check confirms.
    EXPECT_EQ(resp->Shallows, std::vector<Hash>{src.tip});
    ExpectObjects(src.repo, "-n 1 HEAD", storage);
    EXPECT_TRUE(storage.HasEncodedObject(NewHash(src.repo.Git("git rev-parse HEAD~1"))));
  }
}

TEST(CommandSessionTest, FetchesFromGitDaemon) {
  Source src;
  // The daemon serves the folder above the repository, so the URL carries just the repository's
  // folder name.
  testutil::GitDaemon daemon(src.repo.path().parent_path());
  auto client = NewClient(std::make_shared<DaemonCommander>());
  Endpoint ep = *NewEndpoint(daemon.URL(src.repo.path().filename().string()));
  auto session = client->NewUploadPackSession(ep, nullptr).value();
  auto ar = session->AdvertisedReferences().value();
  std::vector<Hash> wants;
  for (const auto& [name, id] : ar->References) wants.push_back(id);
  storage::memory::ObjectStorage storage;
  FetchInto(*session, wants, {}, 0, &storage);
  ExpectObjects(src.repo, "--all", storage);

  Endpoint missing = ep;
  missing.Path = "/no-such-repo";
  // Opening the session succeeds, because the connection and request line work for any path. The
  // daemon's refusal shows up on reading the advertisement, and with no error stream it has to be
  // recognised from the output.
  auto none = client->NewUploadPackSession(missing, nullptr).value();
  EXPECT_TRUE(base::Is(none->AdvertisedReferences().error(), ErrRepositoryNotFound));
  EXPECT_FALSE(none->Close());
}

TEST(CommandSessionTest, PushesThroughReceivePackAndReadsTheReport) {
  Source src;
  testutil::TempRepo server(true);
  server.Git("git config receive.denyNonFastForwards true");
  // Both server branches start at the second commit: HEAD~1 and side are the same one. The server
  // therefore already holds commit one, and main can move forward by one commit.
  src.repo.Git("git push -q '" + server.path().string() + "' HEAD~1:refs/heads/main side:refs/heads/other");

  auto client = NewClient(std::make_shared<ProcessCommander>());
  auto session = client->NewReceivePackSession(*NewEndpoint(server.path().string()), nullptr).value();
  auto ar = session->AdvertisedReferences().value();
  Hash main_old = ar->References.at(ReferenceName("refs/heads/main"));
  Hash other_old = ar->References.at(ReferenceName("refs/heads/other"));

  auto req = packp::NewReferenceUpdateRequestFromCapabilities(ar->Capabilities);
  ASSERT_TRUE(req.Capabilities.Supports(protocol::packp::capability::kReportStatus));
  // With this capability the report comes back inside side-band packets, so the session has to
  // unwrap it before decoding. The progress writer is held by address and must outlive the
  // ReceivePack call.
  ASSERT_FALSE(req.Capabilities.Add(protocol::packp::capability::kSideband64k));
  base::StringWriter progress;
  req.Progress = &progress;
  // main moves forward to the tip; other is rewound to the first commit, which the server refuses.
  req.Commands = {{ReferenceName("refs/heads/main"), main_old, src.tip},
                  {ReferenceName("refs/heads/other"), other_old, src.one}};
  // Packs what HEAD reaches and HEAD~1 does not. That suffices because the server has the second
  // commit, and commit one for the refused update is there too.
  std::string pack = src.repo.Git("printf '%s\\n' HEAD ^HEAD~1 | git pack-objects -q --stdout --revs");

  req.Packfile = std::make_shared<packp::testing::BytesStream>(pack);

  auto result = session->ReceivePack({}, req);
  ASSERT_TRUE(result.Report);
  EXPECT_EQ(result.Report->UnpackStatus, "ok");
  ASSERT_EQ(result.Report->CommandStatuses.size(), 2u);
  EXPECT_EQ(result.Report->CommandStatuses[0].Status, "ok");
  EXPECT_EQ(result.Report->CommandStatuses[1].ReferenceName.String(), "refs/heads/other");
  EXPECT_NE(result.Report->CommandStatuses[1].Status, "ok");
  // One refused command makes the result an error although the other succeeded. Report and Err are
  // both set, so a caller can tell which references moved.
  EXPECT_EQ(result.Err.Message(), "command error on refs/heads/other: " + result.Report->CommandStatuses[1].Status);
  EXPECT_FALSE(session->Close());

  // Without "report-status" the server sends no report.
  auto quiet = client->NewReceivePackSession(*NewEndpoint(server.path().string()), nullptr).value();
  ASSERT_TRUE(quiet->AdvertisedReferences());
  packp::ReferenceUpdateRequest create;
  // A zero old id asks for the reference to be created. The server already holds commit one, so
  // the pack can be a valid one with no objects.
  create.Commands = {{ReferenceName("refs/heads/created"), ZeroHash, src.one}};
  create.Packfile = std::make_shared<packp::testing::BytesStream>(src.repo.Git("git pack-objects -q --stdout < /dev/null"));
  auto created = quiet->ReceivePack({}, create);
  // With neither report nor error, the result says nothing about the outcome; the reference is
  // therefore read from the server below.
  EXPECT_FALSE(created.Report);
  EXPECT_FALSE(created.Err) << created.Err.Message();
  EXPECT_FALSE(quiet->Close());
  EXPECT_EQ(NewHash(server.Git("git rev-parse refs/heads/created")), src.one);

  EXPECT_EQ(NewHash(server.Git("git rev-parse refs/heads/main")), src.tip);
  EXPECT_EQ(NewHash(server.Git("git rev-parse refs/heads/other")), other_old);
  testutil::MustRun("git fsck --strict", server.path());
}

TEST(CommandSessionTest, RecognisesWhatServersSayOnFailure) {
  struct Case {
    std::string_view name;
    std::string script;
    bool with_stderr;
    std::string err;
  };
  // The scripts run instead of a server, and err is the full expected message. In the last case
  // the length counts itself: 4 digits, "ERR ", 13 characters and a newline make 22, which is 16
  // in hexadecimal. "silence" ends its error stream at once and yields an end-of-file error,
  // whereas a missing error stream gives nothing to wait for but the time limit.
  const Case kCases[] = {
      {"not found on the error stream", "echo 'ERROR: Repository not found.' >&2", true, "repository not found"},
      {"not a repository", "echo \"fatal: '/x' does not appear to be a git repository\" >&2", true,
       "repository not found"},
      {"other message", "echo 'fatal: something' >&2", true, "unknown error: fatal: something"},
      {"silence", "true", true, "unexpected EOF"},
      {"no error stream", "true", false, "timeout exceeded"},
      {"not found as a pkt-line", "printf '0016ERR access denied\\n'", true, "repository not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the case without an error stream waits the limit out; the others
    // get a roomy one, so that a slow start of the child on a busy machine
    // is not taken for a silent server.
    const auto limit = c.with_stderr ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(1500);
    auto client = NewClient(std::make_shared<ProcessCommander>(c.script, c.with_stderr),
                            ClientOptions{.first_error_line_timeout = limit});
    auto session = client->NewUploadPackSession(*NewEndpoint("/x"), nullptr).value();
    EXPECT_EQ(session->AdvertisedReferences().error().Message(), c.err);
    // A session whose advertisement failed must still close without an error; the child's exit
    // status is not reported.
    EXPECT_FALSE(session->Close());
  }
  // The real program on a folder that is no repository.
  testutil::TempDir empty;
  auto client = NewClient(std::make_shared<ProcessCommander>());
  auto session = client->NewUploadPackSession(*NewEndpoint(empty.path().string()), nullptr).value();
  EXPECT_TRUE(base::Is(session->AdvertisedReferences().error(), ErrRepositoryNotFound));
}

TEST(CommandSessionTest, EndsTheConversationOnce) {
  testutil::TempDir dir;
  std::string input = (dir / "input").string();
  Source src;
  // A real advertisement is saved so that a script can replay it. The script then copies all it
  // receives into the input file, which shows exactly what the session sent.
  std::string adv = testutil::MustRun("git upload-pack --advertise-refs .", src.repo.path());
  testutil::WriteFileOrDie(dir / "adv", adv);
  std::string script = "cat '" + (dir / "adv").string() + "'; cat > '" + input + "'";
  auto client = NewClient(std::make_shared<ProcessCommander>(script));

  // Only the advertisement read: Close sends one flush-pkt, a second Close nothing.
  auto session = client->NewUploadPackSession(*NewEndpoint("/x"), nullptr).value();
  ASSERT_TRUE(session->AdvertisedReferences());
  EXPECT_FALSE(session->Close());
  EXPECT_FALSE(session->Close());
  // The file is complete at this point because Close waits for the child to exit.
  EXPECT_EQ(testutil::ReadFileOrDie(input), "0000");

  // A request whose wants are all haves is refused before anything is sent.
  auto again = client->NewUploadPackSession(*NewEndpoint("/x"), nullptr).value();
  packp::UploadPackRequest req;
  req.Wants = {src.tip};
  req.Haves = {src.tip};
  EXPECT_TRUE(base::Is(again->UploadPack({}, req).error(), ErrEmptyUploadPackRequest));
  EXPECT_FALSE(again->Close());
  // The second run of the script truncated the file, so these four characters come from this
  // session's Close and show that no part of the request was written.
  EXPECT_EQ(testutil::ReadFileOrDie(input), "0000");

  // A server that answers a request with nothing.
  auto mute = NewClient(std::make_shared<ProcessCommander>("cat '" + (dir / "adv").string() + "'; cat > /dev/null"));
  auto asked = mute->NewUploadPackSession(*NewEndpoint("/x"), nullptr).value();
  packp::UploadPackRequest some;
  some.Wants = {src.tip};
  EXPECT_TRUE(base::Is(asked->UploadPack({}, some).error(), ErrEmptyUploadPackRequest));
  EXPECT_FALSE(asked->Close());

  // A request under an ended context fails at its first write and stops the server.
  auto stalled = NewClient(std::make_shared<ProcessCommander>("cat '" + (dir / "adv").string() + "'; exec sleep 60"));
  // The script uses exec so that sleep takes over the shell's process and a kill reaches it
  // directly. It never reads its input, so ending that input alone would leave Close waiting out
  // the minute.
  auto late = stalled->NewUploadPackSession(*NewEndpoint("/x"), nullptr).value();
  auto [ctx, cancel] = base::WithCancel({});
  cancel();
  packp::UploadPackRequest wanted;
  wanted.Wants = {src.tip};
  // The whole chain of messages is compared, which pins the failure to the first want line: the
  // context is looked at before anything is written.
  EXPECT_EQ(late->UploadPack(ctx, wanted).error().Message(), "sending upload-req message: encoding first want line: context canceled");
  EXPECT_FALSE(late->Close());

  // An empty repository: a fetch says so, a push goes on with nothing advertised.
  testutil::TempRepo empty(true);
  auto real = NewClient(std::make_shared<ProcessCommander>());
  Endpoint ep = *NewEndpoint(empty.path().string());
  auto fetch = real->NewUploadPackSession(ep, nullptr).value();
  EXPECT_TRUE(base::Is(fetch->AdvertisedReferences().error(), ErrEmptyRemoteRepository));
  EXPECT_FALSE(fetch->Close());
  // A push is how an empty repository gets its first commit, so here the missing references must
  // give an empty advertisement and not the error the fetch gets.
  auto push = real->NewReceivePackSession(ep, nullptr).value();
  auto pushed = push->AdvertisedReferences();
  ASSERT_TRUE(pushed) << pushed.error().Message();
  EXPECT_TRUE((*pushed)->References.empty());
  EXPECT_FALSE(push->Close());
}

// A command whose error stream ends only a while after the command closed, as
// when a child of the server holds it open.
class LingeringErrorsCommand : public Command {
 public:
  // Shared by the test, the command and its error stream, so the outcome can still be read after
  // the session and its command are gone.
  struct State {
    std::mutex mu;  // guards closed
    std::condition_variable cv;
    bool closed = false;
    std::atomic<bool> stream_ended{false};
  };
  LingeringErrorsCommand(std::string advertisement, std::shared_ptr<State> state)
      : advertisement_(std::move(advertisement)), state_(std::move(state)) {}
  base::Result<std::shared_ptr<base::WriteCloser>> StdinPipe() override { return std::make_shared<base::StringWriter>(); }
  base::Result<std::shared_ptr<base::Reader>> StdoutPipe() override {
    return std::shared_ptr<base::Reader>(base::BytesReader::Owning(advertisement_));
  }
  base::Result<std::shared_ptr<base::Reader>> StderrPipe() override {
    return std::make_shared<ErrorStream>(state_);
  }
  base::Error Start() override { return {}; }
  // Returns without waiting for the error stream to end. Any waiting the test observes must
  // therefore be done by the session.
  base::Error Close() override {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
    return {};
  }

 private:
  class ErrorStream : public base::Reader {
   public:
    explicit ErrorStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    base::Result<size_t> Read(std::span<std::byte>) override {
      std::unique_lock lock(state_->mu);
      // Checking the flag under the lock means a Close that came before this read is not missed.
      state_->cv.wait(lock, [&] { return state_->closed; });
      // The lock is released before the pause so that Close and other holders are not delayed by
      // it.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Set before the end of stream is returned, so whoever has waited for the reader to finish
      // is sure to see it as true.
      state_->stream_ended = true;
      return std::unexpected(base::ErrEOF);
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::string advertisement_;
  std::shared_ptr<State> state_;
};

// Closing (or dropping) a session waits for the task that reads the error
// stream: a task left running can still be at work when the program exits and
// tears down the error values it uses.
TEST(CommandSessionTest, EndsOnlyAfterItsErrorStream) {
  Source src;
  const std::string adv = testutil::MustRun("git upload-pack --advertise-refs .", src.repo.path());
  class Cmdr : public Commander {
   public:
    Cmdr(std::string adv, std::shared_ptr<LingeringErrorsCommand::State> state)
        : adv_(std::move(adv)), state_(std::move(state)) {}
    base::Result<std::unique_ptr<common::Command>> Command(std::string_view, const Endpoint&,
                                                           std::shared_ptr<AuthMethod>) override {
      return std::make_unique<LingeringErrorsCommand>(adv_, state_);
    }
    std::string adv_;
    std::shared_ptr<LingeringErrorsCommand::State> state_;
  };
  // The explicit Close and the destructor are separate ways out of a session, and both must wait.
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "dropped");
    auto state = std::make_shared<LingeringErrorsCommand::State>();
    auto client = NewClient(std::make_shared<Cmdr>(adv, state));
    auto session = client->NewUploadPackSession(*NewEndpoint("/x"), nullptr).value();
    ASSERT_TRUE(session->AdvertisedReferences());
    if (close) {
      EXPECT_FALSE(session->Close());
    } else {
      session.reset();
    }
    // A session that did not wait would get here during the 200 millisecond pause and find the
    // flag still false.
    EXPECT_TRUE(state->stream_ended);
  }
}

TEST(CommandSessionTest, PushesAPackOfTheEngine) {
  Source src;
  testutil::TempRepo server(true);
  src.repo.Git("git push -q '" + server.path().string() + "' HEAD~2:refs/heads/main");
  // More versions of one file, so that the pack holds deltas.
  src.repo.Git("sh -c 'for i in 1 2 3 4; do seq 1 2000 | sed \"${i}0s/.*/v$i/\" > big && git add big && git commit -qm v$i; done'");
  const Hash head = NewHash(src.repo.Git("git rev-parse HEAD"));

  auto client = NewClient(std::make_shared<ProcessCommander>());
  auto session = client->NewReceivePackSession(*NewEndpoint(server.path().string()), nullptr).value();
  auto ar = session->AdvertisedReferences().value();
  // Deltas that refer to their base by offset may be sent only to a server that announced
  // ofs-delta, so this answer also decides the encoder's setting below.
  const bool ofs = ar->Capabilities.Supports(protocol::packp::capability::kOFSDelta);
  EXPECT_TRUE(ofs);

  // The objects to send: what the new tip reaches and nothing the server advertised.
  storage::memory::ObjectStorage storage;
  // Loads the complete source repository, including what the server has, because the walk needs
  // the advertised commits to know where to stop.
  format::packfile::testing::LoadObjects(src.repo.Git("git cat-file --batch-all-objects --batch"), storage);
  std::vector<Hash> advertised;
  for (const auto& [name, id] : ar->References) advertised.push_back(id);
  auto ids = revlist::Objects(&storage, {head}, advertised).value();
  base::StringWriter pack;
  format::packfile::Encoder enc(&pack, &storage, !ofs);
  ASSERT_TRUE(enc.Encode(ids, 10));

  auto req = packp::NewReferenceUpdateRequestFromCapabilities(ar->Capabilities);
  // The old id must be what the server's main holds now, which is commit one after the push above;
  // a different value would have the update refused.
  req.Commands = {{ReferenceName("refs/heads/main"), src.one, head}};
  req.Packfile = std::make_shared<packp::testing::BytesStream>(pack.Take());
  auto result = session->ReceivePack({}, req);
  EXPECT_FALSE(result.Err) << result.Err.Message();
  ASSERT_TRUE(result.Report);
  EXPECT_EQ(result.Report->UnpackStatus, "ok");
  EXPECT_FALSE(session->Close());
  EXPECT_EQ(NewHash(server.Git("git rev-parse refs/heads/main")), head);
  // A report of "ok" is not taken as proof: git checks the received objects, so a badly encoded
  // delta would show here.
  testutil::MustRun("git fsck --full --strict", server.path());
}

}  // namespace
}  // namespace gitengine::plumbing::transport::internal::common
