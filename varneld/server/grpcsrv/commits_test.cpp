// The Commits service through the generated stubs, a python3 grpcio client
// and varnel-cli, against git's view of the repository.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varneld/proto/service_convert.h"
#include "varneld/server/grpcsrv/internal/fixture_test.h"

namespace varneld::server::grpcsrv {
namespace {

// A repository whose master has three commits: the one the base fixture leaves, then one that adds
// the file "one" and one that adds "two". The tests lean on this shape: master~1 is the commit of
// "one", and its parent is first_.
class CommitsServiceTest : public internal::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Read before the loop adds its commits, so first_ stays the oldest of the three, whose tree
    // has neither "one" nor "two".
    first_ = Trimmed("git rev-parse master");
    for (const char* file : {"one", "two"}) {
      GitCommit(std::string("echo ") + file + " > " + file + " && git add " + file);
    }
    stub_ = varneld::CommitsService::NewStub(channel_);
  }
  std::unique_ptr<varneld::CommitsService::Stub> stub_;
  std::string first_;
};

TEST_F(CommitsServiceTest, ListPassesTheLimitAndEndsWithOneFinalMessage) {
  // One full hash a line, newest first, which is the order the listing has to have.
  const std::string log = Git("git log --format=%H master");
  struct Case {
    int limit;
    size_t commits;
  };
  // A limit of -1 and one of 0 both give the whole history of three; 2 keeps the newest two.
  for (const Case& c : {Case{-1, 3}, Case{0, 3}, Case{2, 2}}) {
    SCOPED_TRACE(c.limit);
    varneld::CommitsListRequest request;
    request.set_project_id(project_->ID());
    request.set_branch_id("master");
    request.set_commits_limit(c.limit);
    auto [messages, status] =
        internal::ReadAll<varneld::CommitsListResponse>(*stub_, &varneld::CommitsService::Stub::List, request);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(messages.size(), 1u);
    const auto& final = messages[0].final_response();
    EXPECT_EQ(final.branch().id(), "master");
    ASSERT_EQ(static_cast<size_t>(final.commits_size()), c.commits);
    std::string shas;
    for (const auto& commit : final.commits()) shas += commit.sha() + "\n";
    // The listed hashes have to be the start of git's log: with limit 2 its first two lines, and
    // with no limit all of it, as the count was checked above.
    EXPECT_EQ(shas, log.substr(0, shas.size()));
  }

  // No branch: the operation's own refusal, as a status.
  varneld::CommitsListRequest none;
  none.set_project_id(project_->ID());
  auto [nothing, refused] =
      internal::ReadAll<varneld::CommitsListResponse>(*stub_, &varneld::CommitsService::Stub::List, none);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << refused.error_message();
  EXPECT_EQ(refused.error_message(), "no branch provided");
  EXPECT_TRUE(nothing.empty());
}

// The service keeps listings between calls; each step moves the branch as
// another program would, and every listing after it, first or repeated, with
// a limit or without, is git's history of the branch as it now stands.
TEST_F(CommitsServiceTest, KeptListingsFollowTheBranch) {
  // A failed call returns its error text in place of hashes, so the comparison with git fails and
  // shows the reason.
  auto listed = [&](int limit) {
    varneld::CommitsListRequest request;
    request.set_project_id(project_->ID());
    request.set_branch_id("master");
    request.set_commits_limit(limit);
    auto [messages, status] =
        internal::ReadAll<varneld::CommitsListResponse>(*stub_, &varneld::CommitsService::Stub::List, request);
    std::string shas = status.ok() ? "" : status.error_message();
    for (const auto& message : messages) {
      for (const auto& commit : message.final_response().commits()) shas += commit.sha() + "\n";
    }
    return shas;
  };
  struct Step {
    const char* what;
    std::string git;
  };
  // Each step starts from where the last one left master. After the first commit the history
  // reads: one two, one two three, one, one two three, one two four. The last is as long as the
  // one before it and differs only in its head, so a kept listing cannot pass by its length alone.
  for (const Step& step : {Step{"as made", "true"},
                           Step{"a new commit", "git commit -q --allow-empty -m three"},
                           Step{"reset to an older commit", "git reset -q --hard master~2"},
                           Step{"back to the newer head", "git reset -q --hard ORIG_HEAD"},
                           Step{"another commit on the older line", "git reset -q --hard master~1 && "
                                                                    "git commit -q --allow-empty -m four"}}) {
    SCOPED_TRACE(step.what);
    Git(step.git);
    // The whole listing is asked for again after the limited one, so a kept listing cut down to
    // two commits would show.
    for (int limit : {0, 2, 0}) {
      SCOPED_TRACE(limit);
      EXPECT_EQ(listed(limit), Git("git log --first-parent --format=%H" +
                                   (limit > 0 ? " -" + std::to_string(limit) : std::string()) + " master"));
    }
  }
}

// A change's metadata is a google.protobuf.Struct, a class of the protocol
// buffer library: a changeset answer holding some, empty or not, is written
// by gRPC's own serialisation as long as it was measured and reads back as
// it was made.
TEST(CommitsChangesetMessage, MetadataGoesOutAsMeasured) {
  using base::json::Value;
  zub::json::jsonv2::ChangesetResponse changeset;
  changeset.Changeset.ID = "cs";
  // Changes with an even index carry empty metadata and those with an odd one a single entry, so
  // both kinds stand side by side in one message.
  for (int i = 0; i < 40; ++i) {
    zub::json::jsonv2::ChangesetChange change;
    change.Type = "layer";
    change.LayerID = "layer " + std::to_string(i);
    change.Meta = i % 2 == 0 ? zub::json::jsonv2::MetaChanges{}
                             : zub::json::jsonv2::MetaChanges{{"name", {Value("old"), Value("new " + std::to_string(i))}}};
    changeset.Changeset.Changes.push_back(std::move(change));
  }
  varneld::CommitsChangesetResponse response;
  *response.mutable_final_response()->mutable_changeset() = proto::NewChangesetResponse(changeset);
  grpc::ByteBuffer wire;
  bool own = false;
  // These are the traits gRPC itself applies to a call's messages, so the test needs no server to
  // see the bytes that would be sent.
  ASSERT_TRUE(grpc::SerializationTraits<varneld::CommitsChangesetResponse>::Serialize(response, &wire, &own).ok());
  EXPECT_EQ(wire.Length(), response.ByteSizeLong());
  varneld::CommitsChangesetResponse read;
  ASSERT_TRUE(grpc::SerializationTraits<varneld::CommitsChangesetResponse>::Deserialize(&wire, &read).ok());
  const auto& changes = read.final_response().changeset().changeset().changes();
  ASSERT_EQ(changes.size(), 40);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes[i].layer_id(), "layer " + std::to_string(i));
    // Empty metadata has to come back as present and empty, not as absent.
    ASSERT_TRUE(changes[i].has_meta());
    const auto& fields = changes[i].meta().fields();
    if (i % 2 == 0) {
      EXPECT_TRUE(fields.empty());
      continue;
    }
    ASSERT_EQ(fields.size(), 1u);
    // The old and the new value travel as a list of two, in that order: change 7 reads back as
    // "old" and "new 7".
    const auto& values = fields.at("name").list_value().values();
    ASSERT_EQ(values.size(), 2);
    EXPECT_EQ(values[0].string_value(), "old");
    EXPECT_EQ(values[1].string_value(), "new " + std::to_string(i));
  }
}

TEST_F(CommitsServiceTest, GetChangesetAndRestoreAsAPythonClientReadsThem) {
  // Taken before the script runs, as its Restore adds a commit and master~1 would then name
  // another one.
  const std::string second = Trimmed("git rev-parse master~1");
  const std::string out = PythonClient(R"(
import commits_service_pb2 as pb, commits_service_pb2_grpc as rpc
stub = rpc.CommitsServiceStub(channel)
def kinds(stream):
    msgs = list(stream)
    return [m.WhichOneof('type') for m in msgs], msgs[-1].final_response
k, got = kinds(stub.Get(pb.CommitsGetRequest(project_id=')" + project_->ID() + R"(', sha=')" +
                                       second + R"(')))
print(k, got.commit.sha, got.commit.title.strip(), list(got.commit.parents))
k, changed = kinds(stub.Changeset(pb.CommitsChangesetRequest(project_id=')" + project_->ID() + R"(', sha=')" +
                                       second + R"(')))
print(k, changed.HasField('changeset'))
k, restored = kinds(stub.Restore(pb.CommitsRestoreRequest(project_id=')" + project_->ID() +
                                       R"(', branch_id='master', sha_to_restore=')" + first_ + R"(',
                                       commit_message='Back')))
print(k, restored.commit.title, restored.commit.DESCRIPTOR.fields_by_name['type'].enum_type.values_by_number[restored.commit.type].name)
try:
    list(stub.Get(pb.CommitsGetRequest(project_id=')" + project_->ID() + R"(', sha='HEAD')))
except grpc.RpcError as e:
    print(e.code().name, e.details())
)");
  // Restore has moved master by now, so this is the commit it made.
  const std::string made = Trimmed("git rev-parse master");
  EXPECT_EQ(out, "['final_response'] " + second + " edit ['" + first_ + "']\n['final_response'] True\n"
                 "['final_response'] Back RESTORE\n"
                 "UNKNOWN cannot get the HEAD sha without a branch\n");
  // The restoring commit has the given message and a single parent, the former head: history is
  // added to, not rewound.
  EXPECT_EQ(Git("git log -1 --format=%s%n%P master"), "Back\n" + Trimmed("git rev-parse master~1") + "\n");
  EXPECT_EQ(Git("git ls-tree --name-only " + made), Git("git ls-tree --name-only " + first_));
  // The file "one" is not in the restored tree, so git cannot resolve the path and its output
  // starts with "fatal". The redirection brings that message into the output, and "|| true" hides
  // the exit code.
  EXPECT_EQ(Git("git rev-parse " + made + ":one 2>&1 || true").find("fatal"), 0u);
}

// Each reading command runs twice, directly and through the service, and both have to print the
// same bytes.
TEST_F(CommitsServiceTest, TheCommandLineProgramPrintsTheSameThroughTheService) {
  const std::string sha = Trimmed("git rev-parse master~1");
  const std::vector<std::vector<std::string>> kCommands = {
      {"commits", "list", "--branch-id", "main", "--project-id", project_->ID()},
      {"commits", "get", sha, "--project-id", project_->ID()},
      {"commits", "changeset", sha, "--project-id", project_->ID()},
  };
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command[1]);
    testutil::CommandResult direct = Cli(command);
    ASSERT_EQ(direct.exit_code, 0) << direct.out;
    std::vector<std::string> through_args = command;
    through_args.insert(through_args.begin(), "--varneld");
    testutil::CommandResult through = Cli(through_args);
    ASSERT_EQ(through.exit_code, 0) << through.out;
    EXPECT_EQ(through.out, direct.out);
  }
  // Three lines, as many as the commands in the loop. This is read before the restore below, which
  // is a further run with --varneld.
  EXPECT_EQ(start_->Read("runs"), "run\nrun\nrun\n");

  testutil::CommandResult restored = Cli({"--varneld", "commits", "restore", first_, "Again", "--project-id",
                                          project_->ID(), "--branch-id", "master"});
  ASSERT_EQ(restored.exit_code, 0) << restored.out;
  const std::string made = Trimmed("git rev-parse master");
  EXPECT_EQ(restored.out.find("{\"success\":true,\"data\":{\"sha\":\"" + made + "\""), 0u) << restored.out;
  testutil::CommandResult got = Cli({"commits", "get", made, "--project-id", project_->ID()});
  // The restore prints its commit inside an envelope, and get prints the same commit under
  // "commit". The envelope's opening is 23 characters and its closing brace and newline are 2
  // more, so the commit's own text starts at 23 and is 25 shorter than the whole output.
  EXPECT_EQ(got.out, "{\"commit\":" + restored.out.substr(std::string("{\"success\":true,\"data\":").size(),
                                                          restored.out.size() - 25) +
                         "}\n");
}

}  // namespace
}  // namespace varneld::server::grpcsrv
