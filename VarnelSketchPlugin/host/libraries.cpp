#include "VarnelSketchPlugin/host/libraries.h"

#include <algorithm>

#include "files/sketch/package.h"

namespace sketchplugin::host {

base::Result<hostapi::AssetLibrary> StandInLibraries::AddAssetLibraryAtURL(const std::filesystem::path& url) {
  {
    std::lock_guard lock(mu_);
    for (const auto& library : libraries_) {
      if (library.location_on_disk == url) return library;
    }
  }
  hostapi::AssetLibrary library{url, "", url.stem().string(), true};
  auto err = files::sketch::VisitPackage(url, [&](files::sketch::PackageEntry& entry) -> base::Error {
    if (entry.kind != files::sketch::PackageEntry::Kind::kDocument) return {};
    if (const auto* id = entry.object.Find("do_objectID"); id && id->IsText()) library.library_id = id->AsText();
    return {};
  });
  if (err) return std::unexpected(err);
  std::lock_guard lock(mu_);
  libraries_.push_back(library);
  return library;
}

std::vector<hostapi::AssetLibrary> StandInLibraries::Libraries() const {
  std::lock_guard lock(mu_);
  return libraries_;
}

bool StandInLibraries::RemoveAssetLibraryAtURL(const std::filesystem::path& url) {
  std::lock_guard lock(mu_);
  return std::erase_if(libraries_, [&](const auto& library) { return library.location_on_disk == url; }) > 0;
}

}  // namespace sketchplugin::host
