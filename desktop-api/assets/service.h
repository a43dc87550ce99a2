// The asset operations: exporting the assets of a file or of what changed,
// uploading them to the object service and downloading assets.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/service_frame.h"
#include "desktop-api/assets/progress/progress.h"
#include "foundation/api/api.h"
#include "zub/assets/assetapi/assetapi.h"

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

// `objects` is the object service's client, `web` the web API's; `bundle_ids`
// the caller's Sketch bundle identifiers, of which one variant's tool renders.
class Service {
 public:
  virtual ~Service() = default;
  // A descriptor may come back together with the context's error, when the
  // context ended once resolution was done.
  virtual std::pair<std::shared_ptr<Descriptor>, base::Error> ResolveDescriptor(
      const base::Context& ctx, const std::shared_ptr<zub::Store>& store, std::string_view project_id,
      apiutil::ResolveDescriptorOpts opts) = 0;
  // Every asset of one file at the descriptor's commit; a file of a type
  // without assets is no error.
  [[nodiscard]] virtual base::Error Export(const base::Context& ctx, const Descriptor& descriptor,
                                           std::string_view file_id, const foundation::api::Client& objects,
                                           const foundation::api::Client& web, bool concurrent,
                                           const std::vector<std::string>& bundle_ids,
                                           const progress::Export& on_progress) = 0;
  // The assets of what the descriptor's commit added or changed.
  [[nodiscard]] virtual base::Error ExportChanged(const base::Context& ctx, const Descriptor& descriptor,
                                                  const foundation::api::Client& objects,
                                                  const foundation::api::Client& web, bool concurrent,
                                                  const std::vector<std::string>& bundle_ids,
                                                  const progress::Export& on_progress) = 0;
  // Each asset to the object service, or its export error to the web API.
  [[nodiscard]] virtual base::Error Upload(const base::Context& ctx, const Descriptor& descriptor,
                                           const std::vector<zub::assets::assetapi::Asset>& assets,
                                           const foundation::api::Client& objects,
                                           const foundation::api::Client& web,
                                           const progress::Export& on_progress) = 0;
  virtual base::Result<bool> HasChanges(const base::Context& ctx, const Descriptor& descriptor) = 0;
  // Url i into the folder as file name i, with its separators and full stops
  // (but the extension's) made underscores.
  [[nodiscard]] virtual base::Error DownloadAsFiles(const base::Context& ctx, const std::vector<std::string>& urls,
                                                    const std::vector<std::string>& file_names,
                                                    const std::filesystem::path& output,
                                                    const foundation::api::Client& client) = 0;
  // Every url into one zip archive, entry i named file name i; nothing is
  // written before every download succeeded. A name that would lead outside
  // the folder the archive is extracted to is refused before any download.
  [[nodiscard]] virtual base::Error DownloadAsArchive(const base::Context& ctx, const std::vector<std::string>& urls,
                                                      const std::vector<std::string>& file_names,
                                                      const std::filesystem::path& output,
                                                      const foundation::api::Client& client) = 0;
};

// Logs tagged "[assets api]"; the application manager defaults to the
// platform's.
std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts = {});

}  // namespace desktopapi::assets
