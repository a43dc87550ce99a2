// The asset operations: exporting the assets of a file or of what changed,
// uploading them to the object service and downloading assets.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/service_frame.h"

namespace foundation::native {
class AppManager;
}

namespace desktopapi::assets {

// Each member is optional and takes its default.
struct ServiceOpts {
  std::shared_ptr<foundation::logger::Manager> Logger{};
  std::shared_ptr<zubapi::Service> ZubAPI{};
  // Finds Sketch's command-line tool.
  std::shared_ptr<foundation::native::AppManager> AppManager{};
};

// The target of one operation.
class Descriptor : public apiutil::EmbeddedDescriptor {
 public:
  using EmbeddedDescriptor::EmbeddedDescriptor;
};

class Service {
 public:
  virtual ~Service() = default;
  // A descriptor may come back together with the context's error, when the
  // context ended once resolution was done.
  virtual std::pair<std::shared_ptr<Descriptor>, base::Error> ResolveDescriptor(
      const base::Context& ctx, const std::shared_ptr<zub::Store>& store, std::string_view project_id,
      apiutil::ResolveDescriptorOpts opts) = 0;
};

// Logs tagged "[assets api]"; the application manager defaults to the
// platform's.
std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts = {});

}  // namespace desktopapi::assets
