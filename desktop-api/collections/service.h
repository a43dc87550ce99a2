// The collection operations: reading a project's collections of layers from
// the web API, with the file, page and layer views of their layers read from
// the local repository.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/service_frame.h"
#include "foundation/api/api.h"

namespace desktopapi::collections {

// Of Get: the id given is empty, or the web API's answer holds no collection.
inline const base::Error ErrCollectionIDRequired = base::Error::New("collection id is required");
inline const base::Error ErrCollectionNotFound = base::Error::New("collection not found");

// The layers that List loads per collection.
inline constexpr int64_t kListLimit = 4;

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

  // The collection with the views of all its layers. Failures of the web API
  // come back unwrapped; an answer without a collection fails with
  // ErrCollectionNotFound naming the id.
  virtual base::Result<foundation::api::CollectionsResponse> Get(const base::Context& ctx,
                                                                 const Descriptor& descriptor,
                                                                 std::string_view collection_id) = 0;
  // The collections of the descriptor's branch, in the web API's order, with
  // the views of at most `limit` layers of each (0: all of them), appended
  // collection by collection.
  virtual base::Result<foundation::api::CollectionsResponse> ListWithLimit(const base::Context& ctx,
                                                                           const Descriptor& descriptor,
                                                                           int64_t limit) = 0;
  base::Result<foundation::api::CollectionsResponse> List(const base::Context& ctx, const Descriptor& descriptor) {
    return ListWithLimit(ctx, descriptor, kListLimit);
  }
};

// Logs tagged "[collections api]".
std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts = {});

}  // namespace desktopapi::collections
