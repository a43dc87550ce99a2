// The Branches service: a branch's new name, announced to the plug-ins.
#include "plugin/api/api.h"
#include "plugin/message/climsg/climsg.h"
#include "varneld/server/grpcsrv/internal/handler.h"
#include "varneld/server/grpcsrv/server.h"

namespace varneld::server::grpcsrv {

// Checks the config, passes the new name to the plug-ins and then closes the stream with a final
// message; the branch itself is not changed here.
grpc::Status BranchesServer::NotifyUpdate(grpc::ServerContext* call,
                                          const varneld::BranchesNotifyUpdateRequest* request,
                                          grpc::ServerWriter<varneld::BranchesNotifyUpdateResponse>* writer) {
  using Response = varneld::BranchesNotifyUpdateResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.BranchesService/NotifyUpdate", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // The store is built only for its failure: a config that cannot yield one is refused
        // before a plug-in hears anything.
        RETURN_IF_ERROR(FailureOf(StoreFor(*Core, internal::ConfigOf(*request))));
        // Shared, because the callback below keeps its own pointer and sends the same message to
        // whichever client it is given.
        auto msg = std::make_shared<plugin::message::climsg::NotifyBranchesUpdate>();
        msg->ProjectID = request->project_id();
        msg->BranchID = request->branch_id();
        msg->BranchName = request->branch_name();
        RETURN_IF_ERROR(internal::NotifyPlugins(
            ctx, internal::ConfigOf(*request),
            [msg](const base::Context& ctx, plugin::client::Client& client) {
              // Of the plug-in's answer only the error counts.
              return plugin::api::NotifyBranchesUpdate(ctx, client, msg).err;
            },
            [&] {
              return base::json::Map{{"project_id", base::json::Value(request->project_id())},
                                     {"branch_id", base::json::Value(request->branch_id())},
                                     {"branch_name", base::json::Value(request->branch_name())}};
            }));
        // Sent once the notification has returned without an error, so the final message confirms
        // it.
        return internal::SendFinal(stream);
      });
}

}  // namespace varneld::server::grpcsrv
