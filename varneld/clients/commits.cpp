/*
 * Turns option structs into requests to the commits service and returns the final records. Get,
 * Restore and Changeset hand their request to internal::Call. ListInto instead takes the final
 * record as bytes, and DecodeListing walks them twice to give the sink the branch first and then
 * one commit after another. List is built on ListInto with a sink that gathers everything into one
 * message.
 */
#include "varneld/clients/commits.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "varneld/clients/internal/stream.h"
#include "varneld/proto/commits_service.grpc.pb.h"

namespace varneld::clients {

namespace {

using google::protobuf::internal::WireFormatLite;
using Final = varneld::CommitsListFinalResponse;

const base::Error ErrMalformedListing = base::Error::New("the service's listing could not be decoded");

// Visits the fields of a serialized record: `visit` reads the field of the
// tag it is given, or skips it.
template <class Visit>
base::Error EachField(grpc::ByteBuffer& bytes, Visit&& visit) {
  // A new reader starts at the first byte and leaves the buffer intact, which is what lets
  // DecodeListing go over the same bytes twice.
  grpc::ProtoBufferReader reader(&bytes);
  google::protobuf::io::CodedInputStream in(&reader);
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (!visit(in, tag)) return ErrMalformedListing;
  }
  // ReadTag gives 0 both at the end and on a bad tag; this check tells them apart.
  return in.ConsumedEntireMessage() ? base::Error{} : ErrMalformedListing;
}

// Merges the length-delimited message at the reader into `message`.
bool ReadMessage(google::protobuf::io::CodedInputStream& in, google::protobuf::Message& message) {
  uint32_t length = 0;
  if (!in.ReadVarint32(&length)) return false;
  // The limit keeps the merge inside this message: with a length of 5 it stops after five bytes,
  // and the fields that follow stay for EachField. It is lifted again even when the merge failed.
  const auto limit = in.PushLimit(static_cast<int>(length));
  const bool read = message.MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage();
  in.PopLimit(limit);
  return read;
}

// The field number shifted left by three bits, plus wire type 2: field 1 gives 10, field 2 gives
// 18. A field with the right number but another wire type does not match and is skipped.
constexpr uint32_t MessageTag(int field) {
  return WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
}

// The final record read from its bytes in two passes, so that the branch
// goes first wherever the record has it, and one commit is held at a time.
base::Error DecodeListing(grpc::ByteBuffer& bytes, const CommitsListSink& sink) {
  varneld::Branch branch;
  bool has_branch = false;
  // This pass covers the whole record, so broken framing or a broken branch is reported before the
  // sink is called. Commits are only skipped over here, so a broken one shows up in the second
  // pass, when the sink may already hold earlier ones.
  RETURN_IF_ERROR(EachField(bytes, [&](google::protobuf::io::CodedInputStream& in, uint32_t tag) {
    if (tag != MessageTag(Final::kBranchFieldNumber)) return WireFormatLite::SkipField(&in, tag);
    has_branch = true;
    return ReadMessage(in, branch);
  }));
  RETURN_IF_ERROR(sink.OnBranch(has_branch ? &branch : nullptr));
  varneld::Commit commit;
  base::Error handed;
  base::Error read = EachField(bytes, [&](google::protobuf::io::CodedInputStream& in, uint32_t tag) {
    if (tag != MessageTag(Final::kCommitsFieldNumber)) return WireFormatLite::SkipField(&in, tag);
    // One message is reused for all commits and ReadMessage merges, so without this a commit would
    // keep fields of the one before. The sink must copy what it wants to keep.
    commit.Clear();
    if (!ReadMessage(in, commit)) return false;
    handed = sink.OnCommit(commit);
    // False is the only way to stop EachField early, and it then reports a malformed listing. The
    // sink's own error is therefore kept in handed and returned in preference.
    return !handed;
  });
  if (handed) return handed;
  return read;
}

}  // namespace

// Holds the channel beside the generated stub because ListInto calls through the channel directly.
struct CommitsClient::Stub {
  std::shared_ptr<grpc::Channel> conn;
  std::unique_ptr<varneld::CommitsService::Stub> stub;
};

CommitsClient::CommitsClient(std::shared_ptr<grpc::Channel> conn)
    : stub_(new Stub{conn, varneld::CommitsService::NewStub(conn)}) {}

// Defined in this file because Stub is a complete type only here.
CommitsClient::~CommitsClient() = default;

std::unique_ptr<CommitsClient> NewCommitsClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_unique<CommitsClient>(std::move(conn));
}

base::Result<varneld::CommitsListFinalResponse> CommitsClient::List(const base::Context& ctx,
                                                                    const CommitsListOptions& options) {
  Final listed;
  RETURN_IF_ERROR(ListInto(ctx, options,
                           {.OnBranch =
                                [&](const varneld::Branch* branch) {
                                  // Without a branch the field stays unset, so the caller can
                                  // still tell a missing branch from an empty one.
                                  if (branch != nullptr) *listed.mutable_branch() = *branch;
                                  return base::Error{};
                                },
                            .OnCommit =
                                [&](const varneld::Commit& commit) {
                                  *listed.add_commits() = commit;
                                  return base::Error{};
                                }}));
  return listed;
}

base::Error CommitsClient::ListInto(const base::Context& ctx, const CommitsListOptions& options,
                                    const CommitsListSink& sink) {
  varneld::CommitsListRequest request;
  request.set_file_id(options.FileID);
  request.set_start_sha(options.StartSHA);
  request.set_end_sha(options.EndSHA);
  request.set_commits_limit(options.CommitsLimit);
  request.set_layer_id(options.LayerID);
  internal::SetScope(request, options);
  // The method is named by its path since the call bypasses the generated stub, whose typed
  // response would hold all commits at once. The sink runs during this call.
  return internal::StreamFinalBytes<varneld::CommitsListResponse>(
      ctx, stub_->conn, "/varneld.CommitsService/List", request, options.OnProgress, options.OnEntity,
      [&](grpc::ByteBuffer& bytes) { return DecodeListing(bytes, sink); });
}

base::Result<varneld::CommitsGetFinalResponse> CommitsClient::Get(const base::Context& ctx,
                                                                  const CommitsGetOptions& options) {
  varneld::CommitsGetRequest request;
  request.set_sha(options.SHA);
  // Options go along with the request as a whole; unlike ListInto, this method does not call
  // SetScope itself.
  return internal::Call(ctx, *stub_->stub, &varneld::CommitsService::Stub::Get, request, options);
}

base::Result<varneld::CommitsRestoreFinalResponse> CommitsClient::Restore(const base::Context& ctx,
                                                                          const CommitsRestoreOptions& options) {
  varneld::CommitsRestoreRequest request;
  request.set_sha_to_restore(options.SHAToRestore);
  request.set_commit_message(options.CommitMessage);
  return internal::Call(ctx, *stub_->stub, &varneld::CommitsService::Stub::Restore, request, options);
}

base::Result<varneld::CommitsChangesetFinalResponse> CommitsClient::Changeset(const base::Context& ctx,
                                                                              const CommitsChangesetOptions& options) {
  varneld::CommitsChangesetRequest request;
  request.set_sha(options.SHA);
  // The member pointer selects the remote method, so it must match the request type built above.
  return internal::Call(ctx, *stub_->stub, &varneld::CommitsService::Stub::Changeset, request, options);
}

}  // namespace varneld::clients
