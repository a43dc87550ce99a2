// The collection operations: reading a project's collections of layers from
// the web API.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/service_frame.h"
#include "foundation/api/api.h"

namespace desktopapi::collections {

// Each member is optional and takes its default.
struct ServiceOpts {
  std::shared_ptr<foundation::logger::Manager> Logger{};
  std::shared_ptr<zubapi::Service> ZubAPI{};
};

// The target of one operation, with the web-API client given at resolution.
class Descriptor : public apiutil::EmbeddedDescriptor {
 public:
  Descriptor(std::shared_ptr<apiutil::Descriptor> resolved, foundation::api::Client api_client)
      : EmbeddedDescriptor(std::move(resolved)), api_client_(std::move(api_client)) {}
  const foundation::api::Client& APIClient() const { return api_client_; }

 private:
  foundation::api::Client api_client_;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                                     std::string_view project_id,
                                                     const foundation::api::Client& api_client,
                                                     apiutil::ResolveDescriptorOpts opts) = 0;
};

// Logs tagged "[collections api]".
std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts = {});

}  // namespace desktopapi::collections
