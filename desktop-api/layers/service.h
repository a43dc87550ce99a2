// The layer operations: listing and inspecting the layers of a file.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/service_frame.h"

namespace desktopapi::layers {

// Each member is optional and takes its default.
struct ServiceOpts {
  std::shared_ptr<foundation::logger::Manager> Logger{};
  std::shared_ptr<zubapi::Service> ZubAPI{};
};

// The target of one operation.
class Descriptor : public apiutil::EmbeddedDescriptor {
 public:
  using EmbeddedDescriptor::EmbeddedDescriptor;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                                     std::string_view project_id,
                                                     apiutil::ResolveDescriptorOpts opts) = 0;
};

// Logs tagged "[layers api]".
std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts = {});

}  // namespace desktopapi::layers
