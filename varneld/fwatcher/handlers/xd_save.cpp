/*
 * Saves an XD editing copy back into its project after a write to it. The copy's metadata names
 * project, branch, SHA and file, its path gives the bundle id, both together resolve a descriptor,
 * and the files service saves the copy under that. A step that fails ends the run with its own
 * error, so no save starts from a half-known target. Nothing is kept between calls.
 */
#include "varneld/fwatcher/handlers/xd_save.h"

#include <filesystem>
#include <vector>

#include "desktop-api/files/descriptor.h"
#include "desktop-api/files/service.h"
#include "files/xd/metadata.h"
#include "foundation/tracing/tracing.h"
#include "zub/store.h"

namespace varneld::fwatcher::handlers {

inline const base::Error ErrNoMetadata = base::Error::New("file has no metadata");
inline const base::Error ErrNoBundleID = base::Error::New("failed to extract bundle id");

std::string BundleIDFromPath(std::string_view path) {
  // Searching the parent folder keeps the file name out of the match: "/s/Documents/D.xd" leaves
  // "Documents", which has no slash after it and gives "".
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const size_t at = folder.rfind("Documents");
  if (at == std::string::npos) return "";
  std::string_view rest = std::string_view(folder).substr(at);
  // rest: "Documents/<bundle id>/..."; the second element.
  const size_t first = rest.find('/');
  if (first == std::string_view::npos) return "";
  rest.remove_prefix(first + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

base::Error OnXDChange(const std::shared_ptr<zub::Store>& store, const std::string& path) {
  auto [span, ctx] =
      foundation::tracing::StartSpan(base::Context::Background(), "varneld.fwatcher.handlers.XDSaveHandler.OnChange");
  foundation::tracing::FinishOnExit finish(span);
  auto metadata = files::xd::ReadMetadata(ctx, path);
  if (!metadata) return base::Wrap(metadata.error(), "could not read XD Metadata");
  if (*metadata == nullptr) return ErrNoMetadata;
  const auto& md = **metadata;
  // Tested before the path is looked at, so a read-only copy outside a "Documents" folder still
  // ends in success.
  if (md.ReadOnly()) return {};
  const std::string bundle_id = BundleIDFromPath(path);
  if (bundle_id.empty()) return ErrNoBundleID;
  auto files = desktopapi::files::NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr);
  auto descriptor = files->ResolveDescriptor(ctx, store, md.ProjectID(), {bundle_id},
                                             {.BranchID = md.BranchID(), .SHA = md.SHA()});
  if (!descriptor) return base::Wrap(descriptor.error(), "could not resolve descriptor");
  return base::Wrap(files->Save(ctx, **descriptor, path, md.FileID(), md.Name(), true), "could not save file");
}

Handler XDSaveHandler() { return Handler{{".xd"}, OnXDChange}; }

}  // namespace varneld::fwatcher::handlers
