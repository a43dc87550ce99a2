/*
 * Runs the RPC server end to end and checks statuses, streamed messages and what is left on disk.
 * Most tests use a fixture that builds a core on a temporary store, starts the server, and hands
 * it loopback connections through a test listener, so that calls travel over real stubs. The tests
 * of callers who give up measure how long Shutdown takes, since it returns only once the handlers
 * have. The stream tests register a small service of their own to put concurrent sends, cancelled
 * calls and panics through the same call wrapper. The trace test calls its handler directly and
 * decodes the datagram that arrives on a local socket.
 */
#include "varneld/server/grpcsrv/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "plugin/client/internal/test_peer.h"
#include "plugin/manager/manager.h"
#include "testutil/http_server.h"
#include "testutil/loopback.h"
#include "testutil/testutil.h"
#include "varneld/server/grpcsrv/internal/test_server.h"
#include "zub/store.h"

namespace varneld::server::grpcsrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::ReadAll;

// A well-formed id, which the checks on file ids accept; one test also uses it as a project id.
constexpr std::string_view kFileID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Makes a fresh core on its own store folder, so tests that use different folders share no
// projects.
std::shared_ptr<core::Core> NewCore(const fs::path& store_path) {
  auto core = std::make_shared<core::Core>();
  core->DefaultStore = *zub::NewStoreWithUser(store_path.string(), "u1", "u@example.com", "User", "token");
  core->Version = "DEV";
  return core;
}

// The server on a loopback port, called through the generated stubs.
class ServerTest : public ::testing::Test {
 protected:
  // HOME must point into the temporary folder before the core and the server are made, so that
  // paths under the home folder, such as the plug-in sockets, are looked up there and not in the
  // real home.
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    core_ = NewCore(dir_ / "store");
    // The member was default-constructed and is still empty, so this move assignment replaces no
    // running server.
    server_ = NewServer(core_);
    // The server opens no port itself, so this listener accepts the connections and passes them
    // on. A port picked at run time lets test processes run side by side.
    listener_ = std::make_unique<internal::TestListener>(server_);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(listener_->port()),
                                   grpc::InsecureChannelCredentials());
  }
  // Ends the calls first, while the listener still exists, and drops the listener after. A test
  // may already have shut the server down itself, so Shutdown has to bear a second call.
  void TearDown() override {
    server_.Shutdown();
    listener_.reset();
  }

  // Declared first and so destroyed last: the folder outlives the core and the server that work in
  // it.
  testutil::TempDir dir_;
  std::shared_ptr<core::Core> core_;
  Server server_;
  std::unique_ptr<internal::TestListener> listener_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The probe's first output line must name the reflection service and all seven service records, so
// a record that is no longer registered fails here even if no other test calls it.
TEST_F(ServerTest, PingWithoutConfigAndReflection) {
  auto meta = varneld::MetaService::NewStub(channel_);
  grpc::ClientContext ctx;
  varneld::MetaPingResponse pong;
  ASSERT_TRUE(meta->Ping(&ctx, {}, &pong).ok());
  EXPECT_TRUE(pong.pong());

  // A client of the framework's own protocols, from their published schemas.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 '" +
                                  (testutil::SourceDir() / "varneld/server/grpcsrv/testdata/reflection_probe.py").string() +
                                  "' " + std::to_string(listener_->port()),
                              dir_.path()),
            "grpc.reflection.v1alpha.ServerReflection,varneld.AssetsService,varneld.BranchesService,"
            "varneld.CommitsService,varneld.FilesService,varneld.MetaService,varneld.ProjectsService,"
            "varneld.TraceService\nfiles_service.proto\nUNIMPLEMENTED\n");
}

// A connection handed over by the listener answers without Nagle's delay,
// as one that gRPC accepted itself would.
TEST_F(ServerTest, HandedConnectionsSendWithoutDelay) {
  // The lambda hands the descriptor straight to the server, without the fixture's listener, so any
  // socket option that the check sees was set by ServeConnection and not by the test's own accept
  // code.
  EXPECT_TRUE(testutil::ServedWithoutDelay([&](int fd) { server_.ServeConnection(fd); }));
}

TEST_F(ServerTest, UnusableConfigAndLibgit2Refusals) {
  auto projects = varneld::ProjectsService::NewStub(channel_);
  varneld::ProjectsCloneRequest clone;
  clone.set_project_id("p1");
  // The cast puts a number into the request that the server does not accept; the error text must
  // repeat it, so that the caller sees which value was wrong.
  clone.mutable_config()->set_store_impl(static_cast<varneld::StoreImpl>(7));
  // ReadAll drains the stream and returns its messages together with the final status, so a
  // refusal can be told from an empty success.
  auto [none, status] = ReadAll<varneld::ProjectsCloneResponse>(*projects, &varneld::ProjectsService::Stub::Clone, clone);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "invalid git implementation 7");
  EXPECT_TRUE(none.empty());

  clone.mutable_config()->set_store_impl(varneld::G2G);
  auto [cloned, refused] = ReadAll<varneld::ProjectsCloneResponse>(*projects, &varneld::ProjectsService::Stub::Clone, clone);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(cloned.empty());
  // The refusal has to come before any work in the store; a folder left here would look like a
  // project later.
  EXPECT_FALSE(fs::exists(dir_ / "store/repos/p1"));

  // This request carries no configuration at all and must be refused like the explicit G2G one,
  // not run with some other store.
  varneld::ProjectsFetchRequest fetch;
  fetch.set_project_id("p1");
  auto [fetched, fetch_status] = ReadAll<varneld::ProjectsFetchResponse>(*projects, &varneld::ProjectsService::Stub::Fetch, fetch);
  EXPECT_EQ(fetch_status.error_code(), grpc::StatusCode::UNIMPLEMENTED);

}

TEST_F(ServerTest, AProjectWithoutMasterIsFetchedPulledAndCheckedEmpty) {
  const std::string project(kFileID);
  const fs::path repo = dir_ / "store/repos" / project;
  fs::create_directories(repo);
  // The only branch is called unpushed and there is no remote, so the repository has neither a
  // master nor anything to fetch. The identity is given on the command line because HOME is a
  // temporary folder without git settings.
  testutil::MustRun("git init -q -b unpushed . && git -c user.name=U -c user.email=u@example.com commit -q "
                    "--allow-empty -m one",
                    repo);
  // Taken before the four calls and compared after the last, so a reference that any of them
  // moves, adds or deletes shows up.
  const std::string refs = testutil::MustRun("git for-each-ref", repo);
  auto projects = varneld::ProjectsService::NewStub(channel_);
  varneld::Config config;
  // The calls below need a store implementation that serves them, because a request without a
  // configuration is refused as unimplemented.
  config.set_store_impl(varneld::TOLVEN);

  varneld::ProjectsFetchRequest fetch;
  *fetch.mutable_config() = config;
  fetch.set_project_id(project);
  auto [fetched, fetch_status] =
      ReadAll<varneld::ProjectsFetchResponse>(*projects, &varneld::ProjectsService::Stub::Fetch, fetch);
  ASSERT_TRUE(fetch_status.ok()) << fetch_status.error_message();
  // Exactly one message means that no progress was reported, as there was nothing to transfer. The
  // assertion also guards the indexing on the next line.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_TRUE(fetched[0].has_final_response());

  varneld::ProjectsPullRequest pull;
  *pull.mutable_config() = config;
  pull.set_project_id(project);
  auto [pulled, pull_status] = ReadAll<varneld::ProjectsPullResponse>(*projects, &varneld::ProjectsService::Stub::Pull, pull);
  ASSERT_TRUE(pull_status.ok()) << pull_status.error_message();
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_EQ(pulled[0].final_response().branches_size(), 0);

  varneld::ProjectsHasChangesRequest changes;
  *changes.mutable_config() = config;
  changes.set_project_id(project);
  changes.set_file_id("f1");
  auto [checked, check_status] =
      ReadAll<varneld::ProjectsHasChangesResponse>(*projects, &varneld::ProjectsService::Stub::HasChanges, changes);
  ASSERT_TRUE(check_status.ok()) << check_status.error_message();
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].final_response().project_id(), project);
  EXPECT_EQ(checked[0].final_response().file_id(), "f1");
  // The request named no branch, and the answer gives an empty one back instead of inventing a
  // master.
  EXPECT_EQ(checked[0].final_response().branch_id(), "");
  EXPECT_FALSE(checked[0].final_response().has_changes());

  // Its one branch was never pushed: cleanup keeps the project and the branch.
  varneld::ProjectsCleanupRequest cleanup;
  *cleanup.mutable_config() = config;
  auto [cleaned, cleanup_status] =
      ReadAll<varneld::ProjectsCleanupResponse>(*projects, &varneld::ProjectsService::Stub::Cleanup, cleanup);
  ASSERT_TRUE(cleanup_status.ok()) << cleanup_status.error_message();
  ASSERT_EQ(cleaned.size(), 1u);
  ASSERT_TRUE(cleaned[0].has_final_response());
  // Cleanup may list a project from which it removed nothing, so the loop forbids removals and not
  // entries.
  for (const auto& removed : cleaned[0].final_response().removed()) {
    EXPECT_FALSE(removed.project_removed()) << removed.project_id();
    EXPECT_EQ(removed.branches_removed_size(), 0) << removed.project_id();
  }
  EXPECT_TRUE(fs::exists(repo / ".git"));

  // Nothing was fetched or moved.
  EXPECT_EQ(testutil::MustRun("git for-each-ref", repo), refs);
}

// A caller whose deadline passes ends the handler's work: the status walk of
// a working tree whose index vouches for no file (40,000 files to hash, far
// longer than the deadline) stops instead of running to its end. The handler
// has returned once the server's shutdown does; it reached the status read
// when it took the project's lock (whose file it made), and it stopped when
// the index it would have refreshed at the end is the file it was.
TEST_F(ServerTest, HasChangesStopsWhenTheCallersDeadlinePasses) {
  const std::string project = "6f1c1a52-0000-4000-8000-00000000dead";
  // The store makes the repository folder itself, which the git commands below need as their
  // working directory.
  ASSERT_TRUE(core_->DefaultStore->CreateProject(project).has_value());
  const fs::path repo = dir_ / "store/repos" / project;
  // The lock lies beside the repository and not in it, so it changes neither the working tree nor
  // the index that this test compares.
  const fs::path lock = dir_ / "store/repos" / ("." + project + ".write-lock");
  // Writes 200 folders of 200 files. The closing git read-tree HEAD rebuilds the index from the
  // commit without file times or sizes, so git can trust no entry and has to hash each file to
  // learn its state.
  testutil::MustRun("/usr/bin/python3 -c \"import os\nfor d in range(200):\n os.makedirs('f.varnel/%d' % d)\n"
                    " for i in range(200): open('f.varnel/%d/%d' % (d, i), 'w').write(str(i))\" && git add -A && "
                    "git -c user.name=U -c user.email=u@example.com commit -qm files && git read-tree HEAD",
                    repo);
  // A status read that ran to its end would refresh the index and so change this sum; an equal sum
  // afterwards shows that it stopped early.
  const std::string index = testutil::MustRun("sha1sum .git/index", repo);
  auto projects = varneld::ProjectsService::NewStub(channel_);
  varneld::ProjectsHasChangesRequest request;
  request.set_project_id(project);
  grpc::Status status;
  // The shortest deadline that lets the call reach the status read.
  for (auto deadline = 200ms; deadline <= 1600ms && !fs::exists(lock); deadline *= 2) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + deadline);
    auto reader = projects->HasChanges(&call, request);
    varneld::ProjectsHasChangesResponse response;
    while (reader->Read(&response)) {
    }
    status = reader->Finish();
    // Asserted on each try: a call that finished in time would have refreshed the index and made
    // the comparison below meaningless.
    ASSERT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  }
  // Waits until the handler has returned. Without this the index could still be written after it
  // was compared.
  server_.Shutdown();
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(testutil::MustRun("sha1sum .git/index", repo), index);
  // An entry with time 0:0 is one that was never refreshed. The path names a single file, so grep
  // counts one line, and the check also proves that read-tree really left the entries without
  // times.
  EXPECT_EQ(testutil::MustRun("git ls-files --debug f.varnel/0/0 | grep -c 'mtime: 0:0'", repo), "1\n");
}

// Reads of a caller who gave up stop: each call runs once to its end to
// learn what it costs on this machine, then again with a deadline of an
// eighth of that (less when it still ends in time), after which the server's shutdown (which waits for the
// handler) must end within half of it, long before the work would have.
// The document: the corpus document whose first page holds 4,000 more
// top-level layers.
TEST_F(ServerTest, ReadsStopWhenTheCallersDeadlinePasses) {
  const std::string project = "6f1c1a52-0000-4000-8000-00000000beef";
  const std::string file_id = "3F2504E0-4F89-11D3-9A0C-0305E82CBEEF";
  ASSERT_TRUE(core_->DefaultStore->CreateProject(project).has_value());
  const fs::path package = dir_ / "wide.sketch";
  // The script copies the first page's smallest layer, measured by its JSON text, as often as
  // asked. Each copy gets new ids derived from the old id and the copy's number, and a string that
  // equals one of those ids is replaced everywhere in the copy, so references within a layer still
  // match and no id occurs twice.
  testutil::WriteFileOrDie(dir_ / "grow.py", R"py(
import json, os, re, shutil, subprocess, sys, uuid, zipfile
src, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
work = out + '.d'
with zipfile.ZipFile(src) as z: z.extractall(work)
doc = json.load(open(os.path.join(work, 'document.json')))
ref = doc['pages'][0]['_ref']
page = json.load(open(os.path.join(work, ref + '.json')))
layer = min(page['layers'], key=lambda l: len(json.dumps(l)))
text, found = json.dumps(layer), []
def ids(o):
    if isinstance(o, dict):
        if isinstance(o.get('do_objectID'), str): found.append(o['do_objectID'])
        for v in o.values(): ids(v)
    elif isinstance(o, list):
        for v in o: ids(v)
ids(layer)
word = re.compile(r'"([^"\\]+)"')
def renamed(k):
    names = {i: str(uuid.uuid5(uuid.NAMESPACE_OID, '%s/%d' % (i, k))).upper() for i in found}
    return json.loads(word.sub(lambda m: '"%s"' % names.get(m.group(1), m.group(1)), text))
page['layers'] += [renamed(k) for k in range(count)]
json.dump(page, open(os.path.join(work, ref + '.json'), 'w'))
subprocess.run(['sh', '-c', 'cd "%s" && zip -q -r -1 -X -D "%s" .' % (work, out)], check=True)
shutil.rmtree(work)
)py");
  testutil::MustRun("/usr/bin/python3 grow.py '" +
                        (testutil::SharedDir() / "corpus/sketch/vault--Design-428c04a.sketch").string() + "' '" +
                        package.string() + "' 4000",
                    dir_.path());
  auto files = varneld::FilesService::NewStub(channel_);
  // Saving and then committing puts the large document into the store, from which the exports and
  // the changeset below read it.
  varneld::FilesSaveRequest save;
  save.set_project_id(project);
  save.set_branch_id("master");
  save.set_file_path(package.string());
  save.set_file_id(file_id);
  save.set_file_name("Wide");
  auto [saved, save_status] = ReadAll<varneld::FilesSaveResponse>(*files, &varneld::FilesService::Stub::Save, save);
  ASSERT_TRUE(save_status.ok()) << save_status.error_message();
  varneld::FilesCommitRequest commit;
  commit.set_project_id(project);
  commit.set_branch_id("master");
  commit.set_message("wide");
  auto [committed, commit_status] =
      ReadAll<varneld::FilesCommitResponse>(*files, &varneld::FilesService::Stub::Commit, commit);
  ASSERT_TRUE(commit_status.ok()) << commit_status.error_message();
  // The final response is the last message, so the sha is taken from the back of the list; earlier
  // messages may be progress.
  const std::string sha = committed.back().final_response().commit().sha();
  // With the source package gone, the calls below can take the document only from the store.
  fs::remove(package);

  const fs::path out = dir_ / "out.sketch";
  struct Case {
    std::string name;
    // Starts the call on `channel` with `call`; its status.
    std::function<grpc::Status(grpc::Channel&, grpc::ClientContext&)> run;
    // Before the call that gives up: what the first call left that would
    // answer it at once.
    std::function<void()> forget = [] {};
  };
  // The inner lambda copies the flag, because the outer one's parameter is gone by the time a case
  // runs. The other captures are references to locals that live until the test ends.
  const auto files_call = [&](bool concurrent) {
    return [&, concurrent](grpc::Channel& channel, grpc::ClientContext& call) {
      varneld::FilesExportRequest request;
      request.set_project_id(project);
      request.set_branch_id("master");
      request.set_sha("HEAD");
      request.set_file_id(file_id);
      request.set_output_file_path(out.string());
      request.set_with_concurrency(concurrent);
      // The stub wants a shared pointer, but the loop below owns the channel; the empty deleter
      // keeps the stub from destroying it. The stub must therefore not outlive the call.
      auto stub = varneld::FilesService::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](auto*) {}));
      auto reader = stub->Export(&call, request);
      varneld::FilesExportResponse response;
      // The messages themselves do not matter here, but the stream has to be read to its end
      // before Finish can give the status.
      while (reader->Read(&response)) {
      }
      return reader->Finish();
    };
  };
  // Only the changeset leaves derived data that would answer the second call at once, so only it
  // has something to forget. What an export leaves is its output file, which the loop removes for
  // each try.
  const Case kCases[] = {
      {"export", files_call(false)},
      {"export with concurrency", files_call(true)},
      {"changeset",
       [&](grpc::Channel& channel, grpc::ClientContext& call) {
         varneld::CommitsChangesetRequest request;
         request.set_project_id(project);
         request.set_sha(sha);
         auto stub = varneld::CommitsService::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](auto*) {}));
         auto reader = stub->Changeset(&call, request);
         varneld::CommitsChangesetResponse response;
         while (reader->Read(&response)) {
         }
         return reader->Finish();
       },
       [&] { fs::remove_all(dir_ / "store/DerivedData" / project); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case shuts its server down to time it, so each needs a new one. They all share the
    // fixture's core and with it the committed document.
    Server server = NewServer(core_);
    auto listener = std::make_unique<internal::TestListener>(server);
    grpc::ChannelArguments args;
    // The value -1 lifts the limit on received messages, which gRPC sets to 4 MB by default; the
    // call would otherwise fail at the client.
    args.SetMaxReceiveMessageSize(-1);  // the changeset of thousands of added layers
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(listener->port()),
                                             grpc::InsecureChannelCredentials(), args);
    const auto start = std::chrono::steady_clock::now();
    {
      grpc::ClientContext call;
      grpc::Status status = c.run(*channel, call);
      ASSERT_TRUE(status.ok()) << status.error_message();
    }
    // The measured time sets every later limit. If the whole call takes 8 seconds, the first
    // deadline is 1 second and the shutdown must end within 4.
    const auto whole = std::chrono::steady_clock::now() - start;
    grpc::Status status;
    // A call that still ends within its deadline (the machine's load slowed
    // the first more than eight times) proves nothing: again with half.
    auto deadline = whole / 8;
    // Up to four tries, each with half the deadline before it: an eighth, a sixteenth, a
    // thirty-second and a sixty-fourth of the whole time.
    for (int tries = 0; tries < 4; ++tries, deadline /= 2) {
      // The measuring call, or a try that ended in time, has written the output file. It must go
      // first, or the check below would find a file that the stopped export did not write.
      fs::remove(out);
      c.forget();
      grpc::ClientContext call;
      call.set_deadline(std::chrono::system_clock::now() + deadline);
      status = c.run(*channel, call);
      if (!status.ok()) break;
    }
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
    // The clock starts once the client has its status; from here on, the handler's remaining work
    // is all that Shutdown waits for.
    const auto given_up = std::chrono::steady_clock::now();
    server.Shutdown();
    const auto after = std::chrono::steady_clock::now() - given_up;
    // Half of the whole time is a loose bound for a busy machine, yet a handler that ran on to its
    // end would still need about seven eighths.
    EXPECT_LT(after, whole / 2);
    listener.reset();
    // An export stopped midway leaves neither the file nor its unfinished copy.
    EXPECT_FALSE(fs::exists(out));
    // Looks for the name anywhere in a file name, so a temporary copy with something added before
    // or after it is found too.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      EXPECT_EQ(entry.path().filename().string().find("out.sketch"), std::string::npos) << entry.path();
    }
  }
}

// Transfers of a caller who gave up stop: a clone and a fetch from a peer
// that sends its packs slowly (git http-backend, 16 KiB every 20 ms, so
// that the pack of 6 MB of random bytes takes seconds), and downloads of an
// asset sent as slowly. Each caller gives up once the transfer runs, by its
// deadline or by its process being killed (its connection closes), two
// seconds in; the server's shutdown, which waits for the handler, then
// ends long before the five seconds that the transfer had left (a tenth of
// a second on a quiet machine), and nothing is left half-done: no project
// or clone folder, the project's references and objects as they were, no
// downloaded file.
TEST_F(ServerTest, TransfersStopWhenTheCallerGivesUp) {
  // Two projects, because a fetch needs one that already exists in the store while a clone needs
  // one that does not.
  const std::string fetched = "6f1c1a52-0000-4000-8000-0000000fe7c4";
  const std::string cloned = "6f1c1a52-0000-4000-8000-00000000c10e";
  const fs::path remote = dir_ / "remote";
  fs::create_directories(remote);
  const std::string git = "git -c user.name=U -c user.email=u@example.com ";
  // The first commit is tiny, so the clone that prepares the project for the fetch cases ends
  // quickly even from the slow peer.
  testutil::MustRun("git init -q --bare -b master " + fetched + " && git init -q -b master src && cd src && "
                        "echo doc > document.json && git add -A && " + git + "commit -qm small && "
                        "git push -q ../" + fetched + " master",
                    remote);
  // The handler runs git to its end first and slows down only the sending, so callers give up
  // during the transfer itself. At 16,384 bytes every 20 ms it sends about 800 KB a second, so 6
  // MB take a little over 7 seconds.
  const std::string handler = "root = '" + remote.string() + "'\n" + R"py(
import os, subprocess, time
def slowly(body):
    for i in range(0, len(body), 16384):
        time.sleep(0.02)
        yield body[i:i + 16384]
def handle(req):
    if req.path == '/asset.png':
        body = b'\x89PNG' + os.urandom(6000000)
        return 200, [('Content-Length', str(len(body)))], slowly(body)
    if req.method != 'POST':
        return None
    env = dict(os.environ, GIT_PROJECT_ROOT=root, GIT_HTTP_EXPORT_ALL='1', PATH_INFO=req.path,
               QUERY_STRING=req.query, REQUEST_METHOD='POST', REMOTE_ADDR='127.0.0.1',
               CONTENT_TYPE=req.headers.get('Content-Type', ''), CONTENT_LENGTH=str(len(req.body)),
               GIT_CONFIG_NOSYSTEM='1')
    out = subprocess.run(['git', 'http-backend'], input=req.body, env=env, capture_output=True).stdout
    head, _, body = out.partition(b'\r\n\r\n' if b'\r\n\r\n' in out else b'\n\n')
    headers = [tuple(part.strip() for part in line.split(':', 1)) for line in head.decode().splitlines()
               if ':' in line and line.split(':')[0].lower() not in ('status', 'content-length')]
    return 200, headers + [('Content-Length', str(len(body)))], slowly(body)
)py";
  testutil::HttpServer peer({.git_root = remote, .handler = handler});
  varneld::Config config;
  config.set_store_impl(varneld::TOLVEN);
  config.set_remote_url(peer.URL());
  config.set_dqn_url(peer.URL());
  auto projects = varneld::ProjectsService::NewStub(channel_);
  {
    // Gives the fetch cases their project while the remote is still small. It must come before the
    // large commit, or nothing would be left to fetch.
    varneld::ProjectsCloneRequest clone;
    *clone.mutable_config() = config;
    clone.set_project_id(fetched);
    auto [messages, status] =
        ReadAll<varneld::ProjectsCloneResponse>(*projects, &varneld::ProjectsService::Stub::Clone, clone);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  // Random bytes do not compress, so the pack stays near 6 MB and the transfer keeps its length.
  // The commit is pushed to the project to be fetched, and a bare copy of that remote then becomes
  // the one to be cloned.
  testutil::MustRun("head -c 6000000 /dev/urandom > big.bin && git add -A && " + git +
                        "commit -qm big && git push -q ../" + fetched + " master && cd .. && git clone -q --bare " +
                        fetched + " " + cloned,
                    remote / "src");
  const fs::path fetched_repo = dir_ / "store/repos" / fetched;
  // Lists the object files as well as the references, so objects left by a broken fetch are
  // noticed even if no reference points to them. Sorting makes the two listings comparable.
  const std::string refs = testutil::MustRun("git for-each-ref && find .git/objects -type f | sort", fetched_repo);

  varneld::ProjectsCloneRequest clone;
  *clone.mutable_config() = config;
  clone.set_project_id(cloned);
  varneld::ProjectsFetchRequest fetch;
  *fetch.mutable_config() = config;
  fetch.set_project_id(fetched);
  varneld::AssetsDownloadRequest download;
  *download.mutable_config() = config;
  download.add_urls(peer.URL() + "/asset.png");
  download.add_file_names("asset.png");
  download.set_output((dir_ / "assets").string());
  // Copied before expand is set on the next line, so this request keeps the flag unset and asks
  // for the archive, while the other asks for separate files.
  varneld::AssetsDownloadRequest archive = download;
  download.set_expand(true);
  archive.set_output((dir_ / "assets.zip").string());
  struct Case {
    std::string name;
    std::string method;
    // A reference to the requests above, which outlive the table. The base type lets requests of
    // different services share one table, since only their bytes are needed.
    const google::protobuf::Message& request;
    bool kill = false;  // the caller's process is killed, else its deadline passes
  };
  const Case kCases[] = {
      {"clone", "/varneld.ProjectsService/Clone", clone},
      {"clone, caller killed", "/varneld.ProjectsService/Clone", clone, true},
      {"fetch", "/varneld.ProjectsService/Fetch", fetch},
      {"fetch, caller killed", "/varneld.ProjectsService/Fetch", fetch, true},
      {"download as files", "/varneld.AssetsService/Download", download},
      {"download as archive", "/varneld.AssetsService/Download", archive},
  };
  // A caller of the framework's own making: the request's bytes to the
  // method, every answer read until it ends.
  testutil::WriteFileOrDie(dir_ / "caller.py", R"py(
import grpc, sys
channel = grpc.insecure_channel(sys.argv[1])
try:
    for _ in channel.unary_stream(sys.argv[2])(bytes.fromhex(sys.argv[3]), timeout=float(sys.argv[4])): pass
    print('OK')
except grpc.RpcError as e:
    print(e.code().name)
)py");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Server server = NewServer(core_);
    auto listener = std::make_unique<internal::TestListener>(server);
    std::string hex;
    // Hexadecimal carries the binary request safely through the shell's command line. The unsigned
    // type matters: byte 0xff must become ff, where a signed char would format as a negative
    // number.
    for (unsigned char b : c.request.SerializeAsString()) hex += fmt::format("{:02x}", b);
    // With exec the shell is replaced by python, so that killing the process hits the caller
    // itself and closes its connection, and not just a shell around it.
    const std::string command = "exec /usr/bin/python3 '" + (dir_ / "caller.py").string() + "' 127.0.0.1:" +
                                std::to_string(listener->port()) + " " + c.method + " " + hex + " ";
    if (c.kill) {
      // The timeout of 600 seconds keeps the deadline out of play. The child is ended when this
      // object goes out of scope at the end of the block, after the two seconds of sleep.
      plugin::client::internal::ChildProcess caller(command + "600");
      std::this_thread::sleep_for(2s);
    } else {
      // The caller prints the name of the status code it got, so this also proves that the
      // transfer was still running when its two seconds were over.
      EXPECT_EQ(testutil::MustRun(command + "2", dir_.path()), "DEADLINE_EXCEEDED\n");
    }
    const auto given_up = std::chrono::steady_clock::now();
    server.Shutdown();
    const auto after = std::chrono::steady_clock::now() - given_up;
    // About five seconds of sending remain at this point, so a handler that waited for the
    // transfer to finish would miss this limit clearly.
    EXPECT_LT(after, 2s);
    listener.reset();
    // Checked after the fetch and download cases as well, where it holds trivially; this keeps one
    // set of checks for the whole table.
    EXPECT_FALSE(fs::exists(dir_ / "store/repos" / cloned));
    // The folder itself has to exist, since is_empty throws on a missing path; only its contents
    // must be gone.
    EXPECT_TRUE(fs::is_empty(dir_ / "store/tmp"));
    EXPECT_EQ(testutil::MustRun("git for-each-ref && find .git/objects -type f | sort", fetched_repo), refs);
    EXPECT_FALSE(fs::exists(dir_ / "assets/asset.png"));
    EXPECT_FALSE(fs::exists(dir_ / "assets.zip"));
  }
  // Comparing file names does not show a damaged object, so git checks the contents once after all
  // the broken transfers.
  testutil::MustRun("git fsck --strict --no-progress", fetched_repo);
}

TEST_F(ServerTest, NotificationsCheckIdsAndReachTheSketchPlugin) {
  // The socket lies under the fixture's HOME, where the notifier looks for the plug-in's socket.
  const fs::path socket = dir_ / ".varnel/com.bohemiancoding.sketch3/sketch.sock";
  const fs::path record = dir_ / "record";
  fs::create_directories(socket.parent_path());
  // Plays the plug-in: it listens on the socket, answers, and writes what it receives to the
  // record file that is checked at the end.
  plugin::client::internal::ChildProcess peer("exec python3 " +
                                              (testutil::SourceDir() / "plugin/client/testdata/peer.py").string() +
                                              " " + socket.string() + " answer " + record.string());
  // The notifications must not be sent before the peer listens, or they would find no plug-in to
  // reach.
  ASSERT_TRUE(plugin::client::internal::WaitForFile(socket, 15s));
  // As the service's start installs them: an application manager (here one
  // that finds Sketch running) and the notifier of plug-in requests.
  auto& manager = plugin::manager::SharedManager();
  // The manager is shared by the whole process, so what is installed here stays in place after
  // this test has ended.
  ASSERT_FALSE(manager.SetAppManager(std::make_shared<plugin::client::internal::StubApps>()));
  (void)manager.SetNotifier(std::make_shared<plugin::client::Notifier>());  // once per process

  auto projects = varneld::ProjectsService::NewStub(channel_);
  struct Case {
    std::vector<std::string> ids;
    grpc::StatusCode code;
    std::string message;
  };
  // The star stands only by itself: together with a valid id it is the star that the message names
  // as invalid. The two refused cases come first and must leave no trace in the record.
  const Case kCases[] = {
      {{"not-an-id"}, grpc::StatusCode::INVALID_ARGUMENT, "invalid file id: not-an-id"},
      {{"*", std::string(kFileID)}, grpc::StatusCode::INVALID_ARGUMENT, "invalid file id: *"},
      {{"*"}, grpc::StatusCode::OK, ""},
      {{std::string(kFileID)}, grpc::StatusCode::OK, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ids.front());
    varneld::ProjectsNotifyCommitRequest request;
    request.set_project_id("p1");
    request.set_branch_id("b1");
    request.set_status("done");
    for (const auto& id : c.ids) request.add_file_ids(id);
    auto [messages, status] =
        ReadAll<varneld::ProjectsNotifyCommitResponse>(*projects, &varneld::ProjectsService::Stub::NotifyCommit, request);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    // A refused call must send no message at all, while an accepted one sends just its final
    // response.
    EXPECT_EQ(messages.size(), c.code == grpc::StatusCode::OK ? 1u : 0u);
  }
  varneld::ProjectsNotifyHasChangesRequest changes;
  changes.set_project_id("p2");
  changes.set_has_changes(true);
  auto [sent, status] = ReadAll<varneld::ProjectsNotifyHasChangesResponse>(
      *projects, &varneld::ProjectsService::Stub::NotifyHasChanges, changes);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].has_final_response());

  // What the plug-in received, one JSON object a line.
  std::string lines;
  // The peer writes its record in its own time, so this polls for up to 10 seconds. The
  // has-changes notice was sent last, so its arrival marks the end of the wait.
  for (int i = 0; i < 100 && lines.find("notify-has-changes") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    lines = testutil::ReadFileOrDie(record);
  }
  // Skips the messages that are not notices, then prints one line for each notice and the number
  // of different identifiers. The length 36 is that of a UUID in text form, and the expected 3 at
  // the end means that no two notices share one.
  testutil::WriteFileOrDie(dir_ / "check.py", R"(
import json
seen = [json.loads(l) for l in open('record') if l.strip()]
notices = [m for m in seen if m.get('_type', '').startswith('notify-')]
for m in notices:
    print(m['_type'], m.get('projectId'), m.get('fileIds'), len(m['_identifier']) == 36)
print(len(set(m['_identifier'] for m in notices)))
)");
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 check.py", dir_.path()),
            "notify-commit p1 ['*'] True\n"
            "notify-commit p1 ['" + std::string(kFileID) + "'] True\n"
            "notify-has-changes p2 None True\n3\n");
}

// A service whose operations report from tasks of their own, as the
// transfer operations do, and one that panics.
class ReportingService final : public varneld::ProjectsService::Service {
 public:
  explicit ReportingService(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  // Four tasks with 2,500 messages each give 10,000 progress messages a call, enough for sends
  // from different threads to overlap.
  static constexpr int kTasks = 4;
  static constexpr int kPerTask = 2500;

  grpc::Status Fetch(grpc::ServerContext* call, const varneld::ProjectsFetchRequest*,
                     grpc::ServerWriter<varneld::ProjectsFetchResponse>* writer) override {
    using Response = varneld::ProjectsFetchResponse;
    return calls_->Streaming<Response>(
        call, "/varneld.ProjectsService/Fetch", writer,
        [](const base::Context&, const StreamPtr<Response>& stream) -> base::Error {
          std::vector<std::jthread> tasks;
          for (int t = 0; t < kTasks; ++t) {
            // The stream pointer and the task number are captured by value: the thread shares
            // ownership of the stream, and the loop goes on changing its own t.
            tasks.emplace_back([stream, t] {
              for (int i = 0; i < kPerTask; ++i) {
                Response r;
                // Gives each message its own number from 0 to 9999, so a reader can spot a lost
                // one; task 2 sends 5003 for i = 3.
                r.mutable_fetch_progress()->set_current_item_number(t * kPerTask + i);
                (void)stream->Send(r);
              }
            });
          }
          // Destroying a jthread joins it, so all progress messages have been sent before the
          // final response is. Without this line the final response could overtake them.
          tasks.clear();
          Response last;
          last.mutable_final_response();
          return stream->Send(last);
        });
  }
  // Sends from a task of its own until a send fails, then reports how many
  // of its sends failed.
  grpc::Status Pull(grpc::ServerContext* call, const varneld::ProjectsPullRequest*,
                    grpc::ServerWriter<varneld::ProjectsPullResponse>* writer) override {
    using Response = varneld::ProjectsPullResponse;
    return calls_->Streaming<Response>(
        call, "/varneld.ProjectsService/Pull", writer,
        [this](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
          // Capturing by reference is fine here, since the task is joined before any of the
          // captured objects goes away.
          std::jthread task([&] {
            Response r;
            // One KiB a message soon fills the stream's flow-control window once the reader stops,
            // so a send is likely to be waiting when the caller leaves. This is the case in which
            // it must fail and not hang.
            r.mutable_fetch_progress()->set_current_item_source(std::string(1024, 'x'));
            while (!stream->Send(r)) {
            }
          });
          task.join();
          (void)ctx.Wait();  // the call's context ends too
          // Counted only after the send has failed and the context has ended, so the counter tells
          // the test that the handler got past both waits.
          ++pulls_ended;
          return ctx.Err();
        });
  }
  // Atomic because handlers run on the framework's threads while the test polls the counter from
  // its own.
  std::atomic<int> pulls_ended{0};

  grpc::Status Repack(grpc::ServerContext* call, const varneld::ProjectsRepackRequest*,
                      grpc::ServerWriter<varneld::ProjectsRepackResponse>* writer) override {
    using Response = varneld::ProjectsRepackResponse;
    return calls_->Streaming<Response>(call, "/varneld.ProjectsService/Repack", writer,
                                       [](const base::Context&, const StreamPtr<Response>&) -> base::Error {
                                         // Thrown and not returned as an error, to show that the
                                         // wrapper turns it into a status and keeps the process
                                         // alive.
                                         throw base::Panic("repack broke");
                                       });
  }

 private:
  std::shared_ptr<Calls> calls_;
};

TEST(Streams, ConcurrentCallersGetWholeStreamsAndPanicsBecomeInternal) {
  testutil::TempDir dir;
  auto core = NewCore(dir / "store");
  // Takes its interceptors from a real core, so the messages pass through the same chains as in
  // the full server.
  ReportingService service(std::make_shared<Calls>(core->UnaryInterceptors(), core->StreamInterceptors()));
  // Asking for port 0 lets the system choose a free one, which is filled in by the time
  // BuildAndStart returns. It stays 0 if the address could not be bound.
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(port, 0);
  auto stub = varneld::ProjectsService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  // Counts the callers whose stream was complete; a plain assertion in each thread would not stop
  // the test from there.
  std::atomic<int> whole{0};
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < 8; ++c) {
      callers.emplace_back([&] {
        grpc::ClientContext ctx;
        auto reader = stub->Fetch(&ctx, {});
        varneld::ProjectsFetchResponse r;
        // One flag for each of the 10,000 numbers, so progress counts different messages and a
        // repeated one cannot hide a missing one.
        std::vector<bool> seen(ReportingService::kTasks * ReportingService::kPerTask);
        int progress = 0, finals = 0;
        bool final_last = false;
        while (reader->Read(&r)) {
          // Overwritten for each message, so after the loop it tells whether the last one was the
          // final response.
          final_last = r.has_final_response();
          if (final_last) ++finals;
          else if (!seen[r.fetch_progress().current_item_number()]) {
            seen[r.fetch_progress().current_item_number()] = true;
            ++progress;
          }
        }
        if (reader->Finish().ok() && finals == 1 && final_last && progress == static_cast<int>(seen.size())) ++whole;
      });
    }
  }
  // Read after the block above has closed, where the destroyed threads were joined, so the count
  // no longer changes.
  EXPECT_EQ(whole.load(), 8);

  // Callers that leave: the sends fail instead of waiting, the call's
  // context ends and the handler returns; the first to leave does not take
  // the other's watch with it.
  {
    grpc::ClientContext first, second;
    auto pulling = stub->Pull(&first, {});
    auto other = stub->Pull(&second, {});
    varneld::ProjectsPullResponse p;
    // Ten messages from each stream prove that both handlers are running before one of the callers
    // leaves.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pulling->Read(&p) && other->Read(&p));
    first.TryCancel();
    // Waits up to 60 seconds, but ends as soon as the handler has returned. The check after it
    // wants exactly 1, so the second call must still be running.
    for (int i = 0; i < 600 && service.pulls_ended < 1; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(service.pulls_ended, 1);
    second.TryCancel();
    for (int i = 0; i < 600 && service.pulls_ended < 2; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(service.pulls_ended, 2);
    (void)pulling->Finish();
    (void)other->Finish();
  }

  grpc::ClientContext ctx;
  auto reader = stub->Repack(&ctx, {});
  varneld::ProjectsRepackResponse r;
  // The handler throws before it sends anything, so the very first read already finds the end of
  // the stream.
  EXPECT_FALSE(reader->Read(&r));
  grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "repack broke");

  // A call after the panic shows that the server still works: 10,000 progress messages and one
  // final response make 10,001.
  grpc::ClientContext again;
  auto next = stub->Fetch(&again, {});
  int count = 0;
  varneld::ProjectsFetchResponse m;
  while (next->Read(&m)) ++count;
  EXPECT_TRUE(next->Finish().ok());
  EXPECT_EQ(count, ReportingService::kTasks * ReportingService::kPerTask + 1);
  server->Shutdown();
}

// A stand-in of the tracing agent: one UDP socket on the loopback.
class Collector {
 public:
  // The port is left at 0 for the system to choose, and getsockname then reads back which one it
  // was.
  Collector() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Collector() { ::close(fd_); }
  int port() const { return port_; }
  // Waits at most the given number of milliseconds for one datagram. A timeout and a failed read
  // both give an empty string, so callers check for that before they decode.
  std::string Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return "";
    // Larger than the biggest UDP payload over IPv4, 65,507 bytes, so a datagram is never cut off.
    std::string buf(70000, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The spans of one datagram, decoded with python's thrift runtime from the
// agent's own definitions.
std::string Decode(const testutil::TempDir& dir, const std::string& datagram) {
  auto idl = testutil::SharedDir() / "idl/jaeger/thrift";
  // Generates the Python modules from the definitions on each call, so the decoder does not depend
  // on the C++ code under test.
  testutil::MustRun("mkdir -p gen && thrift -r --gen py -out gen '" + (idl / "agent.thrift").string() + "'", dir.path());
  testutil::WriteFileOrDie(dir / "packet", datagram);
  // Prints a line for each span. Thrift's 64-bit integers are signed, so the mask with 2**64-1
  // turns ids with the top bit set into plain hexadecimal and not negative numbers.
  testutil::WriteFileOrDie(dir / "decode.py", R"(
import sys
sys.path.insert(0, 'gen')
from agent import Agent
from thrift.protocol import TCompactProtocol
from thrift.transport import TTransport
p = TCompactProtocol.TCompactProtocol(TTransport.TMemoryBuffer(open('packet', 'rb').read()))
p.readMessageBegin()
args = Agent.emitBatch_args()
args.read(p)
b = args.batch
for s in b.spans:
    tags = {t.key: (t.vStr if t.vType == 0 else t.vDouble if t.vType == 1 else t.vBool if t.vType == 2 else t.vLong if t.vType == 3 else t.vBinary) for t in (s.tags or [])}
    refs = [(r.refType, '%x' % (r.traceIdLow & (2**64-1)), '%x' % (r.spanId & (2**64-1))) for r in (s.references or [])]
    logs = [(l.timestamp, [(f.key, f.vStr if f.vType == 0 else f.vLong) for f in l.fields]) for l in (s.logs or [])]
    print(b.process.serviceName, s.operationName, '%x' % (s.traceIdLow & (2**64-1)), '%x' % (s.spanId & (2**64-1)),
          '%x' % (s.parentSpanId & (2**64-1)), s.startTime, s.duration, refs, sorted(tags.items()), logs)
)");
  return testutil::MustRun("/usr/bin/python3 decode.py", dir.path());
}

TEST(Trace, SpansReachTheCollectorUnderTheCallersIds) {
  Collector collector;
  std::string agent = "127.0.0.1:" + std::to_string(collector.port());
  // Set before the first span, because the tracer for a service name is made on first use and has
  // to find the collector's address by then.
  setenv("JAEGER_AGENT_HOST", agent.c_str(), 1);
  testutil::TempDir dir;
  auto core = NewCore(dir / "store");
  TraceServer service(core, std::make_shared<Calls>(core->UnaryInterceptors(), core->StreamInterceptors()));

  // Calls the handler as a plain function with a context of its own, so no server or channel is
  // needed here.
  auto call = [&](const varneld::TraceSpanRequest& request) {
    grpc::ServerContext ctx;
    varneld::TraceSpanResponse response;
    return service.Span(&ctx, &request, &response);
  };
  varneld::TraceSpanRequest request;
  auto* span = request.mutable_span();
  span->set_service_name("desktop");
  // The ids are hexadecimal text and must come out of the collector unchanged, which ties the span
  // to the caller's trace.
  span->set_trace_id("abc123");
  span->set_span_id("5");
  span->set_parent_id("4");
  span->set_operation_name("app.Sync");
  span->mutable_start_time()->set_seconds(1700000000);
  // The 1.5 seconds are added to the whole seconds: 1700000000 s becomes 1700000001500000 in the
  // microseconds of the decoded span.
  span->mutable_start_time()->set_nanos(1500000000);  // carries into the seconds
  // Given in nanoseconds and sent in microseconds, so 2,000,000 arrives as 2000.
  span->set_duration(2000000);
  auto* follows = span->add_references();
  follows->set_ref_type(varneld::TraceSpanRef::FOLLOWS_FROM);
  follows->set_trace_id("abc123");
  follows->set_span_id("3");
  // Its trace id is not hexadecimal. The span must still go out, with this reference left out and
  // the valid one kept.
  auto* bad = span->add_references();
  bad->set_trace_id("zz");
  bad->set_span_id("1");
  auto* tag = span->add_tags();
  tag->set_key("count");
  tag->set_v_type(varneld::TraceTag::LONG);
  tag->set_v_long(3);
  auto* log = span->add_logs();
  // Log times are converted like the start time: 1700000001 seconds arrive as 1700000001000000
  // microseconds.
  log->mutable_timestamp()->set_seconds(1700000001);
  auto* field = log->add_fields();
  field->set_key("event");
  field->set_v_str("done");
  ASSERT_TRUE(call(request).ok());

  std::string packet = collector.Receive(10000);
  ASSERT_FALSE(packet.empty());
  // Besides the caller's count tag, the span carries two sampler tags and span.kind, which the
  // request did not contain.
  EXPECT_EQ(Decode(dir, packet),
            "desktop app.Sync abc123 5 4 1700000001500000 2000 [(1, 'abc123', '3')] "
            "[('count', 3), ('sampler.param', True), ('sampler.type', 'const'), ('span.kind', 'client')] "
            "[(1700000001000000, [('event', 'done')])]\n");

  // A trace id of 33 digits: fresh ids, no references; the same tracer.
  auto first = service.TracerFor("desktop");
  // One digit more than the 32 that a 128-bit trace id can have, so the id cannot be used and the
  // caller's references are dropped with it.
  span->set_trace_id(std::string(33, 'a'));
  ASSERT_TRUE(call(request).ok());
  EXPECT_EQ(service.TracerFor("desktop"), first);
  packet = collector.Receive(10000);
  ASSERT_FALSE(packet.empty());
  std::string decoded = Decode(dir, packet);
  EXPECT_EQ(decoded.find("abc123"), std::string::npos) << decoded;
  // The empty brackets just before the tags are the list of references, so this pattern matches
  // only when none was sent.
  EXPECT_NE(decoded.find(" [] [('count'"), std::string::npos) << decoded;

  // The times the span needs.
  varneld::TraceSpanRequest empty;
  // The request has no span at all, so the handler has to check for one before it reads any times.
  EXPECT_EQ(call(empty).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Clears only the start time and leaves the duration set, so the refusal that follows is due to
  // the missing start.
  span->clear_start_time();
  EXPECT_EQ(call(request).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The variable belongs to the whole process, so it is removed to keep later tests from sending
  // to a collector that is gone.
  unsetenv("JAEGER_AGENT_HOST");
}

}  // namespace
}  // namespace varneld::server::grpcsrv
