// The pieces that the streaming handlers share: the request's configuration,
// the final message, the callbacks that stream what resolution reports, and
// the forwarding of a notice to the design applications' plug-ins.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "desktop-api/apiutil/progress.h"
#include "varneld/proto/common.pb.h"
#include "varneld/proto/service_convert.h"
#include "varneld/server/grpcsrv/call.h"

namespace plugin::client {
class Client;
}

namespace varneld::server::grpcsrv::internal {

// Null when the request has none.
template <class Request>
const varneld::Config* ConfigOf(const Request& request) {
  return request.has_config() ? &request.config() : nullptr;
}

template <class Request>
bool SkipNetwork(const Request& request) {
  return request.has_config() && request.config().skip_network_read_ops();
}

// One empty final message.
template <class Response>
base::Error SendFinal(const StreamPtr<Response>& stream) {
  Response response;
  response.mutable_final_response();
  return stream->Send(response);
}
// One final message.
template <class Response, class Final>
base::Error SendFinal(const StreamPtr<Response>& stream, Final final) {
  Response response;
  *response.mutable_final_response() = std::move(final);
  return stream->Send(response);
}

// Fetch progress and fetched entities as stream messages; failed sends are
// ignored.
template <class Response>
desktopapi::apiutil::OnProgressFunc ProgressTo(const StreamPtr<Response>& stream) {
  return [stream](const desktopapi::apiutil::EntityBeingFetched& entity, int64_t total) {
    Response response;
    *response.mutable_fetch_progress() = proto::NewFetchProgress(entity, total);
    (void)stream->Send(response);
  };
}
template <class Response>
desktopapi::apiutil::OnEntityFunc EntitiesTo(const StreamPtr<Response>& stream) {
  return [stream](const std::vector<zub::json::jsonv1::Project>& projects,
                  const std::vector<zub::json::jsonv1::Branch>& branches) {
    Response response;
    *response.mutable_fetched_entity() = proto::NewFetchedEntities(projects, branches);
    (void)stream->Send(response);
  };
}

// Sends the notice to one application's plug-ins.
using PluginSend = std::function<base::Error(const base::Context& ctx, plugin::client::Client& client)>;

// The notice to the XD application's plug-ins, then to Sketch's, always
// both; the first failure is reported with the extras and returned. The
// extras are made only for such a report.
base::Error NotifyPlugins(const base::Context& ctx, const varneld::Config* config, const PluginSend& send,
                          const std::function<base::json::Map()>& extras);

}  // namespace varneld::server::grpcsrv::internal
