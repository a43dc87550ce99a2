// The layer operations: listing and inspecting the top-level layers of a file
// at one commit, and finding the commit in which a layer last changed or last
// existed. They only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/service_frame.h"
#include "zub/json/jsonv1/inspect_data.h"
#include "zub/json/jsonv1/views.h"

namespace desktopapi::layers {

// The service's refusals are the API's own, so that every caller types them.
inline const base::Error& ErrNoMatchingFile = apiutil::ErrNoMatchingLayerFile;
inline const base::Error& ErrNoMatchingLayer = apiutil::ErrNoMatchingLayer;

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

struct ListParams {
  int64_t Limit = 0;   // 0: no limit
  int64_t Offset = 0;
  std::string PageID{};  // empty: every page
  // "", "include", "exclude" or "only": how layers of library pages count.
  std::string FromLibraries{};
};

struct InfoResponse {
  zub::json::jsonv1::File File;
  zub::json::jsonv1::Page Page;
  zub::json::jsonv1::Layer Layer;
};
constexpr auto JSONFields(const InfoResponse*) {
  using base::json::Field;
  return base::json::Fields(Field{"file", &InfoResponse::File}, Field{"page", &InfoResponse::Page},
                            Field{"layer", &InfoResponse::Layer});
}

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                                     std::string_view project_id,
                                                     apiutil::ResolveDescriptorOpts opts) = 0;
  // The file's top-level layers, page by page (a Sketch page's last-stored
  // first), each with the commit of its last change.
  virtual base::Result<std::vector<zub::json::jsonv1::Layer>> List(const base::Context& ctx,
                                                                   const Descriptor& descriptor,
                                                                   std::string_view file_id,
                                                                   const ListParams& params) = 0;
  virtual base::Result<InfoResponse> Info(const base::Context& ctx, const Descriptor& descriptor,
                                          std::string_view file_id, std::string_view layer_id) = 0;
  // `url` is the web API's base URL, from which fill images are linked.
  virtual base::Result<zub::json::jsonv1::InspectData> Inspect(const base::Context& ctx,
                                                               const Descriptor& descriptor,
                                                               std::string_view file_id, std::string_view layer_id,
                                                               std::string_view url) = 0;
  // The commit of the layer's last change; for a layer absent at the
  // descriptor's commit (or the branch head), the last commit that had it, or
  // with `include_deleted` the commit that removed it.
  virtual base::Result<std::shared_ptr<zub::Commit>> LatestCommit(const base::Context& ctx,
                                                                  const Descriptor& descriptor,
                                                                  std::string_view file_id,
                                                                  std::string_view layer_id,
                                                                  bool include_deleted) = 0;
};

// Logs tagged "[layers api]".
std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts = {});

}  // namespace desktopapi::layers
