// The generated protocol checked against the real tools: protoc reads the
// schema files, python3's protobuf and grpc generate their own code from the
// same files and answer the C++ stubs.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "varneld/proto/assets_service.grpc.pb.h"
#include "varneld/proto/branches_service.grpc.pb.h"
#include "varneld/proto/commits_service.grpc.pb.h"
#include "varneld/proto/files_service.grpc.pb.h"
#include "varneld/proto/meta_service.grpc.pb.h"
#include "varneld/proto/projects_service.grpc.pb.h"
#include "varneld/proto/registry.h"
#include "varneld/proto/trace_service.grpc.pb.h"

namespace varneld::proto {
namespace {

namespace pb = google::protobuf;

// This folder is the import root given to protoc, so the schema files are known by bare names such
// as common.proto.
std::filesystem::path ProtoDir() { return testutil::SourceDir() / "varneld/proto"; }

// The schema files in the order in which they import each other.
const char* const kSchemaFiles =
    "varnel.proto common.proto zub.proto meta_service.proto branches_service.proto "
    "trace_service.proto commits_service.proto assets_service.proto projects_service.proto "
    "files_service.proto";

// Python code generated once from the schema files, for the whole suite.
class ProtocolSchema : public ::testing::Test {
 protected:
  // Registration comes first because the tests look up files and records by name in the generated
  // pool. The Python code is generated with the temporary folder as the working directory, so that
  // --python_out=. and --grpc_python_out=. put the modules there; the first makes the _pb2 modules
  // and the second the _pb2_grpc ones that the server imports.
  static void SetUpTestSuite() {
    varneld::proto::RegisterSchemaFiles();
    py_ = new testutil::TempDir();
    testutil::MustRun("/usr/bin/python3 -m grpc_tools.protoc -I '" + ProtoDir().string() +
                          "' --python_out=. --grpc_python_out=. " + kSchemaFiles,
                      py_->path());
  }
  // Deletes the folder with the generated modules and whatever the tests wrote there. Clearing the
  // pointer lets a repeated run of the suite start afresh.
  static void TearDownTestSuite() {
    delete py_;
    py_ = nullptr;
  }

  // Runs a python program in the folder of the generated code.
  static std::string Python(const std::string& name, const std::string& program,
                            const std::string& args = "") {
    // The program is written beside the generated modules because Python looks for imports in the
    // script's own folder; files that the tests put there can be opened by bare name as well. The
    // program's output is returned for comparison.
    testutil::WriteFileOrDie(*py_ / name, program);
    return testutil::MustRun("/usr/bin/python3 " + name + " " + args, py_->path());
  }

  // Owned by the suite and shared by its tests, so it is valid only between SetUpTestSuite and
  // TearDownTestSuite. The tests write into one folder and have to use different file names.
  static testutil::TempDir* py_;
};
testutil::TempDir* ProtocolSchema::py_ = nullptr;

// Looks up each schema file by name in the pool, together with protobuf's own struct.proto, then
// some records and an enum.
TEST_F(ProtocolSchema, GeneratedPoolHoldsEveryFileAndTheRecordsNoMethodCarries) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  std::string files = std::string(kSchemaFiles) + " google/protobuf/struct.proto";
  for (size_t at = 0; at < files.size();) {
    // For the last name find() returns npos, which min() cuts to the length of the string. With
    // "a.proto b.proto" the first name ends at 7 and the second starts at 8 and ends at 15; the
    // next start, 16, is past the end and stops the loop.
    size_t end = std::min(files.find(' ', at), files.size());
    std::string name = files.substr(at, end - at);
    const pb::FileDescriptor* file = pool->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    // struct.proto belongs to protobuf and has a package of its own, so only the protocol's files
    // are held to this package and syntax.
    if (name.find("google/") != 0) {
      EXPECT_EQ(file->package(), "varneld") << name;
      EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << name;
    }
    at = end + 1;
  }
  // Nothing in this program names these records; only their file's
  // registration puts them in the pool.
  for (const char* name : {"varneld.ZubBranch", "varneld.ZubBranchMeta", "varneld.TraceBatchSpanRequest",
                           "varneld.ProjectsRepackCommitResponse"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  const pb::EnumDescriptor* impl = pool->FindEnumTypeByName("varneld.StoreImpl");
  ASSERT_NE(impl, nullptr);
  // 0 is what an unset enum field reads as in proto3, so the name at this number decides what a
  // message without a store setting means.
  EXPECT_EQ(impl->FindValueByNumber(0)->name(), "G2G");
  EXPECT_NE(impl->FindValueByNumber(1), nullptr);
}

// What python3's protobuf reads from protoc's descriptor set: every method at
// its path with its kind (U unary, S server-streaming), and the records of
// the files whose order is fixed.
TEST_F(ProtocolSchema, DescriptorSetAsPythonReadsIt) {
  // With --include_imports the set also holds struct.proto, which is why 11 files are expected
  // below for the 10 named in kSchemaFiles.
  testutil::MustRun("protoc -I '" + ProtoDir().string() + "' --include_imports --descriptor_set_out='" +
                    (*py_ / "set.pb").string() + "' " + kSchemaFiles);
  // Prints the number of files, then one line for each service with its methods, then the record
  // names of three files in the order of their declaration. The assertion in the program fails the
  // run if a method streams from the client.
  std::string got = Python("services.py", R"(
import sys
from google.protobuf import descriptor_pb2
fds = descriptor_pb2.FileDescriptorSet()
fds.ParseFromString(open('set.pb', 'rb').read())
print(len(fds.file), 'files')
for f in fds.file:
    for s in f.service:
        kinds = []
        for m in s.method:
            assert not m.client_streaming
            kinds.append('/%s.%s/%s %s' % (f.package, s.name, m.name, 'S' if m.server_streaming else 'U'))
        print(' '.join(kinds))
for f in fds.file:
    if f.name in ('commits_service.proto', 'assets_service.proto', 'projects_service.proto'):
        print(f.name, ' '.join(m.name for m in f.message_type))
)");
  // Three methods are unary: Ping, Span and PartialRepack. A method that is added, renamed or
  // moved, or a record that changes place in one of the three listed files, has to be changed here
  // too.
  EXPECT_EQ(got,
            "11 files\n"
            "/varneld.MetaService/Ping U\n"
            "/varneld.BranchesService/NotifyUpdate S\n"
            "/varneld.TraceService/Span U\n"
            "/varneld.CommitsService/List S /varneld.CommitsService/Get S /varneld.CommitsService/Restore S "
            "/varneld.CommitsService/Changeset S\n"
            "/varneld.AssetsService/ExportChanged S /varneld.AssetsService/Export S "
            "/varneld.AssetsService/Download S /varneld.AssetsService/HasChanges S\n"
            "/varneld.ProjectsService/NotifyHasChanges S /varneld.ProjectsService/NotifyCommit S "
            "/varneld.ProjectsService/Clone S /varneld.ProjectsService/Fetch S /varneld.ProjectsService/Push S "
            "/varneld.ProjectsService/Pull S /varneld.ProjectsService/Remove S "
            "/varneld.ProjectsService/HasChanges S /varneld.ProjectsService/Repack S "
            "/varneld.ProjectsService/PartialRepack U /varneld.ProjectsService/Cleanup S\n"
            "/varneld.FilesService/Open S /varneld.FilesService/Close S /varneld.FilesService/Save S "
            "/varneld.FilesService/Discard S /varneld.FilesService/Upgrade S /varneld.FilesService/Meta S "
            "/varneld.FilesService/Import S /varneld.FilesService/Export S "
            "/varneld.FilesService/GeneratePreviews S /varneld.FilesService/RemoveEditingFile S "
            "/varneld.FilesService/CreateEditingFile S /varneld.FilesService/Create S "
            "/varneld.FilesService/AddLibraries S /varneld.FilesService/RemoveLibraries S "
            "/varneld.FilesService/Commit S /varneld.FilesService/Replace S /varneld.FilesService/Remove S "
            "/varneld.FilesService/Rename S /varneld.FilesService/Restore S\n"
            "commits_service.proto CommitsListRequest CommitsListFinalResponse CommitsListResponse "
            "CommitsGetRequest CommitsGetFinalResponse CommitsGetResponse CommitsRestoreRequest "
            "CommitsRestoreFinalResponse CommitsRestoreResponse CommitsChangesetRequest "
            "CommitsChangesetFinalResponse CommitsChangesetResponse\n"
            "assets_service.proto AssetsExportChangedRequest AssetsExportChangedFinalResponse "
            "AssetsExportChangedProgressResponse AssetsExportChangedResponse AssetsExportRequest "
            "AssetsExportFinalResponse AssetsExportProgressResponse AssetsExportResponse AssetsDownloadRequest "
            "AssetsDownloadFinalResponse AssetsDownloadResponse AssetsHasChangesRequest "
            "AssetsHasChangesFinalResponse AssetsHasChangesResponse\n"
            "projects_service.proto ProjectsNotifyHasChangesRequest ProjectsNotifyHasChangesFinalResponse "
            "ProjectsNotifyHasChangesResponse ProjectsNotifyCommitRequest ProjectsNotifyCommitFinalResponse "
            "ProjectsNotifyCommitResponse ProjectsCloneRequest ProjectsCloneFinalResponse ProjectsCloneResponse "
            "ProjectsFetchRequest ProjectsFetchFinalResponse ProjectsFetchResponse ProjectsPushRequest "
            "ProjectsPushError ProjectsPushProgressResponse ProjectsPushFinalResponse ProjectsPushResponse "
            "ProjectsPullRequest ProjectsPullFinalResponse ProjectsPullResponse ProjectsRemoveRequest "
            "ProjectsRemoveFinalResponse ProjectsRemoveResponse ProjectsHasChangesRequest "
            "ProjectsHasChangesFinalResponse ProjectsHasChangesResponse ProjectsRepackRequest "
            "ProjectsRepackFinalResponse ProjectsRepackResponse ProjectsPartialRepackRequest "
            "ProjectsPartialRepackFinalResponse ProjectsRepackCommitResponse ProjectsCleanupRequest "
            "ProjectsCleanupFinalResponse ProjectsCleanupResponse\n");
}

// protoc's own reading of records encoded by the C++ code.
TEST_F(ProtocolSchema, FieldNumbersUnderDecodeRaw) {
  // One record and its expected dump. --decode_raw reads the bytes without a schema and prints
  // bare field numbers, so the numbers themselves are tested and not the names.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<pb::Message>()> make;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"layer_id after commits_limit",
       [] {
         // The config is field 1 and prints as a nested block, in which the store path is field 6.
         auto m = std::make_unique<CommitsListRequest>();
         m->mutable_config()->set_store_path("s");
         m->set_file_id("f");
         m->set_commits_limit(7);
         m->set_layer_id("L");
         return m;
       },
       "1 {\n  6: \"s\"\n}\n4: \"f\"\n7: 7\n8: \"L\"\n"},
      {"file names before urls",
       [] {
         // The URL is added before the file name but comes out after it, as the fields are written
         // in the order of their numbers: 2, then 3. A true bool prints as 1.
         auto m = std::make_unique<AssetsDownloadRequest>();
         m->add_urls("https://u/1");
         m->add_file_names("a.png");
         m->set_expand(true);
         return m;
       },
       "2: \"a.png\"\n3: \"https://u/1\"\n5: 1\n"},
      {"sha after file_id in an export",
       [] {
         // The SHA is set first here as well, and still follows the file ID because its number is
         // 5 against 4.
         auto m = std::make_unique<AssetsExportRequest>();
         m->set_sha("HEAD");
         m->set_file_id("f");
         m->set_with_concurrency(true);
         return m;
       },
       "4: \"f\"\n5: \"HEAD\"\n6: 1\n"},
      {"nothing at 6 in an open request",
       [] {
         // Sets the fields from 2 to 11 that the request has, so the dump must go from 5 straight
         // to 7.
         auto m = std::make_unique<FilesOpenRequest>();
         m->set_project_id("p");
         m->set_branch_id("b");
         m->set_sha("WorkingCopySHA");
         m->set_file_id("f");
         m->set_project_name("n");
         m->set_focused_object_id("o");
         m->set_commit_only(true);
         m->set_with_concurrency(true);
         m->set_master_to_main(true);
         return m;
       },
       "2: \"p\"\n3: \"b\"\n4: \"WorkingCopySHA\"\n5: \"f\"\n7: \"n\"\n8: \"o\"\n9: 1\n10: 1\n11: 1\n"},
      {"push errors as map entries",
       [] {
         // On the wire a map is a repeated record with the key at 1 and the value at 2. The outer
         // 2 is the map field, the inner 2 the push error, whose own fields are 1, 2 and 3.
         auto m = std::make_unique<ProjectsPushFinalResponse>();
         m->add_pushed("a");
         ProjectsPushError& e = (*m->mutable_errors())["b"];
         e.set_branch_id("b");
         e.set_message("rejected");
         e.set_code(2);
         return m;
       },
       "1: \"a\"\n2 {\n  1: \"b\"\n  2 {\n    1: \"b\"\n    2: \"rejected\"\n    3: 2\n  }\n}\n"},
      {"an empty final record is still member 3",
       [] {
         // Calling the mutable accessor is enough to choose this member of the oneof. The record
         // inside is empty but is still written with length zero, which lets a receiver recognise
         // the end of the work.
         auto m = std::make_unique<BranchesNotifyUpdateResponse>();
         m->mutable_final_response();
         return m;
       },
       "3: \"\"\n"},
      {"the zero step of an upgrade is not written",
       [] {
         // UPGRADING is the enum's zero value, and proto3 does not write a plain field that holds
         // its default. Only the file ID reaches the wire, and a reader gets UPGRADING back as the
         // default.
         auto m = std::make_unique<FilesUpgradeProgressResponse>();
         m->set_type(FilesUpgradeProgressResponse::UPGRADING);
         m->set_file_id("f");
         return m;
       },
       "2: \"f\"\n"},
  };
  // A folder of its own, as these cases need nothing from the generated Python code.
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, which protoc then reads through the shell's redirection.
    testutil::WriteFileOrDie(dir / "msg.bin", c.make()->SerializeAsString());
    EXPECT_EQ(testutil::MustRun("protoc --decode_raw < msg.bin", dir.path()), c.want);
  }
}

// The first byte of a field is its number times 8 plus the wire type, 2 for a string: 6 * 8 + 2 =
// 0x32 and 2 * 8 + 2 = 0x12. Each is followed by the length 1 and one character. Field 6 comes
// first, so the parser has to get past it to reach the project ID.
TEST_F(ProtocolSchema, UnassignedNumberSixIsKeptAsUnknown) {
  // Field 6 as a string "x", then field 2.
  const std::string wire = std::string("\x32\x01x\x12\x01p", 6);
  FilesOpenRequest open;
  ASSERT_TRUE(open.ParseFromString(wire));
  EXPECT_EQ(open.project_id(), "p");
  EXPECT_EQ(open.GetReflection()->GetUnknownFields(open).field_count(), 1);
  // The same bytes serve for both requests, as each has its project ID at 2 and nothing at 6. The
  // unknown field is counted to show that it was kept and not dropped.
  FilesRemoveEditingFileRequest remove;
  ASSERT_TRUE(remove.ParseFromString(wire));
  EXPECT_EQ(remove.project_id(), "p");
  EXPECT_EQ(remove.GetReflection()->GetUnknownFields(remove).field_count(), 1);
}

// python3's json_format on records encoded by the C++ code.
TEST_F(ProtocolSchema, JsonNamesAsPythonPrintsThem) {
  SharedItem item;
  item.set_project_id("p");
  item.set_id("i");
  item.set_version(3);
  item.set_library_id("lib");
  item.set_library_name("Icons");
  testutil::WriteFileOrDie(*py_ / "item.bin", item.SerializeAsString());
  // By reflection: this program names nothing of zub.proto, so that the
  // pool test above sees the file registered on its own.
  const pb::Descriptor* meta_type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("varneld.ZubBranchMeta");
  ASSERT_NE(meta_type, nullptr);
  // Declared before the message because the factory owns the type data that the message uses;
  // locals are destroyed in reverse order, so the message goes first.
  pb::DynamicMessageFactory factory;
  std::unique_ptr<pb::Message> meta(factory.GetPrototype(meta_type)->New());
  // Reflection wants the field's name exactly as the schema spells it, here in camel case.
  meta->GetReflection()->SetString(meta.get(), meta_type->FindFieldByName("startedAtSha"), "abc");
  // The enum is set by number since no generated constant is named here; 6 must come out as
  // "merged".
  meta->GetReflection()->SetEnumValue(meta.get(), meta_type->FindFieldByName("status"), 6);
  testutil::WriteFileOrDie(*py_ / "meta.bin", meta->SerializeAsString());
  // Only three fields are set, and the JSON below holds just these, because json_format leaves out
  // fields at their default.
  Config config;
  config.add_bundle_ids("com.bohemiancoding.sketch3");
  config.set_store_impl(TOLVEN);
  config.set_skip_network_read_ops(true);
  testutil::WriteFileOrDie(*py_ / "config.bin", config.SerializeAsString());

  // The JSON is loaded again and dumped with sorted keys, so the comparison does not depend on the
  // field order or the line layout of json_format.
  std::string got = Python("print_json.py", R"(
import json, sys
from google.protobuf import json_format
import common_pb2, zub_pb2
for module, name, path in [(common_pb2, 'SharedItem', 'item.bin'), (zub_pb2, 'ZubBranchMeta', 'meta.bin'),
                           (common_pb2, 'Config', 'config.bin')]:
    m = getattr(module, name)()
    m.ParseFromString(open(path, 'rb').read())
    print(json.dumps(json.loads(json_format.MessageToJson(m)), sort_keys=True))
)");
  // "LibraryId" and "LibraryName" begin with a capital, unlike "projectId", and so sort before the
  // lower-case keys. Enum values print as their names.
  EXPECT_EQ(got,
            "{\"LibraryId\": \"lib\", \"LibraryName\": \"Icons\", \"id\": \"i\", \"projectId\": \"p\", "
            "\"version\": 3}\n"
            "{\"startedAtSha\": \"abc\", \"status\": \"merged\"}\n"
            "{\"bundleIds\": [\"com.bohemiancoding.sketch3\"], \"skipNetworkReadOps\": true, "
            "\"storeImpl\": \"TOLVEN\"}\n");
}

// A server made by python3's grpc from the same files: every streaming method
// answers with a progress record that echoes the request's store path, then
// the empty final record.
class PythonServer {
 public:
  // Writes the server program beside the generated modules in dir, starts it and waits for its
  // first line, which carries its process ID and port. Binding to port 0 lets the system choose a
  // free one, so parallel runs do not collide. The line is printed after server.start(), so a
  // client can connect as soon as it has been read, and it is flushed because output to a pipe
  // would otherwise stay in Python's buffer and leave fgets() waiting.
  explicit PythonServer(const std::filesystem::path& dir) {
    testutil::WriteFileOrDie(dir / "server.py", R"(
import importlib, os, sys, grpc
from concurrent import futures

FILES = ['meta_service', 'branches_service', 'trace_service', 'commits_service', 'assets_service',
         'projects_service', 'files_service']

def record(md):
    return getattr(importlib.import_module(md.file.name[:-len('.proto')] + '_pb2'), md.name)

def handler(method):
    out = record(method.output_type)
    if method.server_streaming:
        def call(self, request, context):
            first = out()
            first.fetch_progress.current_item_source = request.config.store_path
            yield first
            last = out()
            last.final_response.SetInParent()
            yield last
    else:
        def call(self, request, context):
            answer = out()
            if method.name == 'Ping':
                answer.pong = True
            return answer
    return call

server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
for name in FILES:
    messages = importlib.import_module(name + '_pb2')
    stubs = importlib.import_module(name + '_pb2_grpc')
    for service in messages.DESCRIPTOR.services_by_name.values():
        base = getattr(stubs, service.name + 'Servicer')
        servicer = type(service.name, (base,), {m.name: handler(m) for m in service.methods})
        getattr(stubs, 'add_%sServicer_to_server' % service.name)(servicer(), server)
port = server.add_insecure_port('127.0.0.1:0')
server.start()
print(os.getpid(), port, flush=True)
server.wait_for_termination(300)
)");
    // exec puts Python in the shell's place, so that pclose() later waits for the server itself
    // and not for a shell around it.
    out_ = ::popen(("cd '" + dir.string() + "' && exec /usr/bin/python3 server.py").c_str(), "r");
    char line[64] = {};
    // If the program cannot be started or ends without printing, both numbers stay 0, which the
    // destructor and the test check.
    if (out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr) {
      std::sscanf(line, "%d %d", &pid_, &port_);
    }
  }
  // The signal has to come before pclose(), which waits for the process to end and could otherwise
  // block until the server's own limit of 300 seconds. The check on the ID matters because kill()
  // with 0 would signal the whole process group of the test.
  ~PythonServer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (out_ != nullptr) ::pclose(out_);
  }
  int port() const { return port_; }

 private:
  // The reading end of the server's output, kept open while the server runs and closed by the
  // destructor.
  FILE* out_ = nullptr;
  int pid_ = 0;
  // 0 means that the server never reported a port.
  int port_ = 0;
};

// A ClientContext serves a single call and cannot be copied, so each call gets a new one on the
// heap. The deadline turns a server that does not answer into a failed status after a minute
// instead of a test that hangs.
std::unique_ptr<grpc::ClientContext> CallContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  return ctx;
}

// Makes one server-streaming call and checks the two records that PythonServer sends. Request and
// Response are deduced from the stub's method, so a method with the wrong record types does not
// compile. The path goes out as the store path and must come back in the progress record, which
// ties the answer to this very request.
template <class Stub, class Request, class Response>
void ExpectStream(Stub& stub,
                  std::unique_ptr<grpc::ClientReader<Response>> (Stub::*call)(grpc::ClientContext*, const Request&),
                  const std::string& path) {
  SCOPED_TRACE(path);
  Request request;
  request.mutable_config()->set_store_path(path);
  auto ctx = CallContext();
  auto reader = (stub.*call)(ctx.get(), request);
  std::vector<Response> got;
  // Read() returns false at the end of the stream, be it a normal end or an error; only Finish()
  // afterwards tells which.
  for (Response r; reader->Read(&r); r.Clear()) got.push_back(r);
  grpc::Status status = reader->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Must be an ASSERT, as both records are indexed below. It leaves only this function, so the
  // calls for the remaining methods still run.
  ASSERT_EQ(got.size(), 2u);
  // The type_case() checks show which member of the oneof arrived. For the final record this is
  // the only trace, since the record itself is empty.
  EXPECT_EQ(got[0].type_case(), Response::kFetchProgress);
  EXPECT_EQ(got[0].fetch_progress().current_item_source(), path);
  EXPECT_EQ(got[1].type_case(), Response::kFinalResponse);
}

// Starts the server once and calls the unary methods one by one, then the streaming ones through
// ExpectStream.
TEST_F(ProtocolSchema, PythonServerAnswersEveryMethodOfTheCppStubs) {
  PythonServer server(py_->path());
  ASSERT_GT(server.port(), 0);
  // The stubs below share this one channel.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()),
                                     grpc::InsecureChannelCredentials());

  {
    auto stub = MetaService::NewStub(channel);
    MetaPingResponse pong;
    auto ctx = CallContext();
    // The server sets pong only for a method named Ping, so the flag shows that the call reached
    // the right handler. The other two unary calls get an empty record, and only their status is
    // checked.
    ASSERT_TRUE(stub->Ping(ctx.get(), MetaPingRequest(), &pong).ok());
    EXPECT_TRUE(pong.pong());
  }
  {
    auto stub = TraceService::NewStub(channel);
    TraceSpanRequest request;
    request.mutable_span()->set_operation_name("op");
    TraceSpanResponse response;
    auto ctx = CallContext();
    EXPECT_TRUE(stub->Span(ctx.get(), request, &response).ok());
  }
  {
    auto stub = ProjectsService::NewStub(channel);
    // PartialRepack answers with its final record directly, without the oneof around it that the
    // streaming methods use.
    ProjectsPartialRepackFinalResponse response;
    auto ctx = CallContext();
    EXPECT_TRUE(stub->PartialRepack(ctx.get(), ProjectsPartialRepackRequest(), &response).ok());
  }

  // The names of these variables are the service's name with an underscore, because the macro
  // below builds them that way.
  auto BranchesService_ = BranchesService::NewStub(channel);
  auto CommitsService_ = CommitsService::NewStub(channel);
  auto AssetsService_ = AssetsService::NewStub(channel);
  auto ProjectsService_ = ProjectsService::NewStub(channel);
  auto FilesService_ = FilesService::NewStub(channel);
// STREAM(CommitsService, List) becomes ExpectStream(*CommitsService_, &CommitsService::Stub::List,
// "/varneld.CommitsService/List"). The last argument is used as the store path to echo and as the
// trace in a failure message; gRPC takes the real path from the stub.
#define STREAM(service, method) ExpectStream(*service##_, &service::Stub::method, "/varneld." #service "/" #method)
  // The list is kept by hand: 38 streaming methods, which with the three unary calls above make up
  // the methods expected in DescriptorSetAsPythonReadsIt. A new streaming method needs a line
  // here.
  STREAM(BranchesService, NotifyUpdate);
  STREAM(CommitsService, List);
  STREAM(CommitsService, Get);
  STREAM(CommitsService, Restore);
  STREAM(CommitsService, Changeset);
  STREAM(AssetsService, ExportChanged);
  STREAM(AssetsService, Export);
  STREAM(AssetsService, Download);
  STREAM(AssetsService, HasChanges);
  // PartialRepack is not in this group because it is unary and does not fit ExpectStream's
  // parameter type.
  STREAM(ProjectsService, NotifyHasChanges);
  STREAM(ProjectsService, NotifyCommit);
  STREAM(ProjectsService, Clone);
  STREAM(ProjectsService, Fetch);
  STREAM(ProjectsService, Push);
  STREAM(ProjectsService, Pull);
  STREAM(ProjectsService, Remove);
  STREAM(ProjectsService, HasChanges);
  STREAM(ProjectsService, Repack);
  STREAM(ProjectsService, Cleanup);
  STREAM(FilesService, Open);
  STREAM(FilesService, Close);
  STREAM(FilesService, Save);
  STREAM(FilesService, Discard);
  STREAM(FilesService, Upgrade);
  STREAM(FilesService, Meta);
  STREAM(FilesService, Import);
  STREAM(FilesService, Export);
  STREAM(FilesService, GeneratePreviews);
  STREAM(FilesService, RemoveEditingFile);
  STREAM(FilesService, CreateEditingFile);
  STREAM(FilesService, Create);
  STREAM(FilesService, AddLibraries);
  STREAM(FilesService, RemoveLibraries);
  STREAM(FilesService, Commit);
  STREAM(FilesService, Replace);
  STREAM(FilesService, Remove);
  STREAM(FilesService, Rename);
  STREAM(FilesService, Restore);
#undef STREAM
}

}  // namespace
}  // namespace varneld::proto
