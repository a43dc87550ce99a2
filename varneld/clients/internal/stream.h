// The call-and-read procedure that every streaming wrapper shares.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/progress.h"
#include "foundation/tracing/rpc.h"
#include "varneld/clients/errors.h"
#include "varneld/proto/common.pb.h"

namespace varneld::clients::internal {

using desktopapi::apiutil::OnEntityFunc;
using desktopapi::apiutil::OnProgressFunc;

void reportFetchProgress(const varneld::FetchProgress& progress, const OnProgressFunc& on_progress);
void reportFetchedEntity(const varneld::FetchedEntities& entities, const OnEntityFunc& on_entity);

// The caller's deadline and cancellation, on the call; released before the
// call's context goes.
base::Context::Registration Bind(const base::Context& ctx, grpc::ClientContext& call);

// Takes no progress records.
struct NoProgress {};

// False for an empty std::function; a lambda always has a target.
template <class Fn>
bool HasTarget(const Fn& fn) {
  if constexpr (requires { static_cast<bool>(fn); }) return static_cast<bool>(fn);
  return true;
}

// The fields that a request takes from its wrapper's options wherever both
// have them: the configuration, the project and the branch.
template <class Request, class Options>
void SetScope(Request& request, const Options& options) {
  if (options.Config != nullptr) *request.mutable_config() = *options.Config;
  if constexpr (requires { request.set_project_id(options.ProjectID); }) request.set_project_id(options.ProjectID);
  if constexpr (requires { request.set_branch_id(options.BranchID); }) request.set_branch_id(options.BranchID);
}

// The final record of a stream of Response elements.
template <class Response>
using FinalOf = std::remove_cvref_t<decltype(std::declval<const Response&>().final_response())>;

// Hands a fetch progress, fetched entities or (where the stream has them)
// progress element to its callback; an element with no alternative is skipped.
template <class Response, class OnRecord>
void HandOn(const Response& element, const OnProgressFunc& on_progress, const OnEntityFunc& on_entity,
            const OnRecord& on_record) {
  switch (element.type_case()) {
    case Response::kFetchProgress:
      reportFetchProgress(element.fetch_progress(), on_progress);
      break;
    case Response::kFetchedEntity:
      reportFetchedEntity(element.fetched_entity(), on_entity);
      break;
    default:
      if constexpr (!std::is_same_v<OnRecord, NoProgress>) {
        if (element.type_case() == Response::kProgress && HasTarget(on_record)) on_record(element.progress());
      }
      break;
  }
}

// The end of a stream that brought no final record: ErrServerExitedWithNoResponse
// after a good end, StatusError otherwise.
template <class Reader>
base::Error Unfinished(Reader& reader) {
  grpc::Status status = reader.Finish();
  if (status.ok()) return ErrServerExitedWithNoResponse;
  return StatusError(status);
}

// Starts the call, hands fetch progress, entities and (where the stream has
// them) progress records to the callbacks in stream order, and returns the
// final record at once, cancelling the rest of the stream. An element with no
// alternative is skipped. A good end before the final record is
// ErrServerExitedWithNoResponse; a failed status comes back as StatusError.
template <class Final, class Stub, class Request, class Response, class OnRecord = NoProgress>
base::Result<Final> Stream(const base::Context& ctx, Stub& stub,
                           std::unique_ptr<grpc::ClientReader<Response>> (Stub::*method)(grpc::ClientContext*,
                                                                                         const Request&),
                           const Request& request, const OnProgressFunc& on_progress, const OnEntityFunc& on_entity,
                           const OnRecord& on_record = {}) {
  grpc::ClientContext call;
  base::Context::Registration bound = Bind(ctx, call);
  std::unique_ptr<grpc::ClientReader<Response>> reader;
  {
    foundation::tracing::RpcCallerScope caller(ctx);
    reader = (stub.*method)(&call, request);
  }
  Response element;
  while (reader->Read(&element)) {
    if (element.type_case() == Response::kFinalResponse) {
      Final final_response = std::move(*element.mutable_final_response());
      // Whatever the service sends after it is not read.
      call.TryCancel();
      (void)reader->Finish();
      return final_response;
    }
    HandOn(element, on_progress, on_entity, on_record);
  }
  return std::unexpected(Unfinished(*reader));
}

// The bytes of an element that holds only its final record (field
// `final_field`), as a buffer sharing the element's slices; nothing when the
// element holds anything else.
std::optional<grpc::ByteBuffer> FinalRecordBytes(grpc::ByteBuffer& element, int final_field);

// Like Stream, for a final record too large to hold parsed: the elements are
// read as bytes, and the final record's bytes go to `on_final` once the call
// is over, whose result is the call's. `method` is the method's full name.
template <class Response, class Request>
base::Error StreamFinalBytes(const base::Context& ctx, const std::shared_ptr<grpc::Channel>& channel,
                             const char* method, const Request& request, const OnProgressFunc& on_progress,
                             const OnEntityFunc& on_entity,
                             const std::function<base::Error(grpc::ByteBuffer&)>& on_final) {
  grpc::ClientContext call;
  base::Context::Registration bound = Bind(ctx, call);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader;
  {
    foundation::tracing::RpcCallerScope caller(ctx);
    reader.reset(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
        channel.get(), grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::SERVER_STREAMING, channel),
        &call, request));
  }
  grpc::ByteBuffer element;
  while (reader->Read(&element)) {
    std::optional<grpc::ByteBuffer> final_bytes = FinalRecordBytes(element, Response::kFinalResponseFieldNumber);
    if (!final_bytes) {
      // Anything but a lone final record is parsed whole, as Stream reads it.
      Response parsed;
      grpc::ProtoBufferReader in(&element);
      if (!parsed.ParseFromZeroCopyStream(&in)) break;
      if (parsed.type_case() != Response::kFinalResponse) {
        HandOn(parsed, on_progress, on_entity, NoProgress{});
        continue;
      }
      grpc::Slice whole(parsed.final_response().SerializeAsString());
      final_bytes.emplace(&whole, 1);
    }
    call.TryCancel();
    (void)reader->Finish();
    return on_final(*final_bytes);
  }
  return Unfinished(*reader);
}

// The streamed call of a wrapper: `request` holds the call's own fields, the
// options its scope (see SetScope) and callbacks; `on_record` takes the
// stream's progress records (an empty std::function none).
template <class Stub, class Request, class Response, class Options, class OnRecord = NoProgress>
base::Result<FinalOf<Response>> Call(const base::Context& ctx, Stub& stub,
                                     std::unique_ptr<grpc::ClientReader<Response>> (Stub::*method)(grpc::ClientContext*,
                                                                                                   const Request&),
                                     Request& request, const Options& options, const OnRecord& on_record = {}) {
  SetScope(request, options);
  return Stream<FinalOf<Response>>(ctx, stub, method, request, options.OnProgress, options.OnEntity, on_record);
}

// A unary call: the response, or the failed status as StatusError.
template <class Response, class Stub, class Request>
base::Result<Response> Unary(const base::Context& ctx, Stub& stub,
                             grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                             const Request& request) {
  grpc::ClientContext call;
  base::Context::Registration bound = Bind(ctx, call);
  Response response;
  grpc::Status status;
  {
    foundation::tracing::RpcCallerScope caller(ctx);
    status = (stub.*method)(&call, request, &response);
  }
  if (!status.ok()) return std::unexpected(StatusError(status));
  return response;
}

// The unary call of a wrapper: `request` holds the call's own fields, the
// options its scope (see SetScope).
template <class Stub, class Request, class Response, class Options>
base::Result<Response> UnaryCall(const base::Context& ctx, Stub& stub,
                                 grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                                 Request& request, const Options& options) {
  SetScope(request, options);
  return Unary<Response>(ctx, stub, method, request);
}

}  // namespace varneld::clients::internal
