/*
 * Holds the library list and reads the packages behind it. A library enters either step by step,
 * through NewUserAssetLibrary, its setters and AppendUserLibrary, or in one synchronous call to
 * AddAssetLibraryAtURL. The list's lock is taken before a library's own, as when snapshots are
 * collected, and library code must never reach back for the list's lock.
 */
#include "VarnelSketchPlugin/host/libraries.h"

#include <algorithm>

#include "VarnelSketchPlugin/host/runtime.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "files/sketch/package.h"

namespace sketchplugin::host {
namespace {

constexpr std::string_view kLibraryClass = "MSUserAssetLibrary";

// Keeps its whole state in one snapshot_, so a reader gets a consistent copy under a single lock.
// Loading calls shared_from_this, so an instance must be owned by a shared_ptr. The class table
// and dispatch are held by reference and must outlive it.
class StandInUserAssetLibrary : public hostapi::UserAssetLibrary,
                                public std::enable_shared_from_this<StandInUserAssetLibrary> {
 public:
  StandInUserAssetLibrary(std::filesystem::path url, const ClassTable& classes, hostapi::Dispatch& dispatch)
      : classes_(classes), dispatch_(dispatch) {
    snapshot_.location_on_disk = std::move(url);
  }

  std::filesystem::path LocationOnDisk() const override {
    std::lock_guard lock(mu_);
    return snapshot_.location_on_disk;
  }
  void SetName(std::string name) override {
    std::lock_guard lock(mu_);
    snapshot_.name = std::move(name);
  }
  void SetLibraryID(std::string id) override {
    std::lock_guard lock(mu_);
    snapshot_.library_id = std::move(id);
  }
  // The delegate itself is not kept; only the fact that the library is watched is recorded.
  void SetDelegate(hostapi::LibrariesController&) override {
    std::lock_guard lock(mu_);
    snapshot_.watched = true;
  }
  void ClearFileMonitor() override {
    std::lock_guard lock(mu_);
    snapshot_.watched = false;
  }
  bool RespondsTo(std::string_view selector) const override {
    auto cls = classes_.Find(kLibraryClass);
    // The table is asked on each call, and a class it lacks responds to nothing.
    return cls && cls->RespondsTo(selector);
  }
  void LoadAsyncWithDispatchGroup(std::function<void()> completion) override { Load(std::move(completion)); }
  void LoadAsyncWithCompletion(std::function<void()> completion) override { Load(std::move(completion)); }
  hostapi::AssetLibrary Snapshot() const override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }

  // Reads the package now; false when it is no readable .sketch.
  bool Read() {
    // The visitor accepts each entry, so only the outcome of the visit counts. It runs before the
    // lock is taken because LocationOnDisk locks the same non-recursive mutex.
    auto err = files::sketch::VisitPackage(LocationOnDisk(), [](files::sketch::PackageEntry&) { return base::Error(); });
    std::lock_guard lock(mu_);
    // A failed later read also clears loaded again.
    snapshot_.loaded = !err;
    return !err;
  }

 private:
  void Load(std::function<void()> completion) {
    // The captured self keeps the library alive until the read is over, even if it leaves the list
    // meanwhile.
    dispatch_.GlobalQueue().Async([self = shared_from_this(), completion = std::move(completion)] {
      self->Read();
      // Runs on the global queue whether or not the read succeeded; the caller learns the outcome
      // from loaded in the snapshot.
      if (completion) completion();
    });
  }

  const ClassTable& classes_;
  hostapi::Dispatch& dispatch_;
  mutable std::mutex mu_;  // guards snapshot_
  hostapi::AssetLibrary snapshot_;
};

}  // namespace

StandInLibraries::StandInLibraries(const ClassTable& classes, hostapi::Dispatch& dispatch)
    : classes_(classes), dispatch_(dispatch) {}

// Gives null when the class table has no such class. The new library is neither listed nor loaded
// yet.
std::shared_ptr<hostapi::UserAssetLibrary> StandInLibraries::NewUserAssetLibrary(const std::filesystem::path& url) {
  if (!classes_.Find(kLibraryClass)) return nullptr;
  return std::make_shared<StandInUserAssetLibrary>(url, classes_, dispatch_);
}

// Ignores null. Announcing the change is a separate step, NotifyLibraryChange.
void StandInLibraries::AppendUserLibrary(std::shared_ptr<hostapi::UserAssetLibrary> library) {
  if (!library) return;
  std::lock_guard lock(mu_);
  libraries_.push_back(std::move(library));
}

void StandInLibraries::NotifyLibraryChange() {
  std::lock_guard lock(mu_);
  ++notices_;
}

int StandInLibraries::LibraryChangeNotices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

base::Result<hostapi::AssetLibrary> StandInLibraries::AddAssetLibraryAtURL(const std::filesystem::path& url) {
  {
    std::lock_guard lock(mu_);
    for (const auto& library : libraries_) {
      // A listed location returns its present state without a new read or notice, so adding one
      // path twice leaves one entry and one notice. Paths are compared as given, without resolving
      // links.
      if (library->LocationOnDisk() == url) return library->Snapshot();
    }
  }
  auto library = std::make_shared<StandInUserAssetLibrary>(url, classes_, dispatch_);
  library->SetName(url.stem().string());
  std::string id;
  auto err = files::sketch::VisitPackage(url, [&](files::sketch::PackageEntry& entry) -> base::Error {
    // The id comes from the document entry alone; other entries are passed over.
    if (entry.kind != files::sketch::PackageEntry::Kind::kDocument) return {};
    if (const auto* value = entry.object.Find("do_objectID"); value && value->IsText()) id = value->AsText();
    return {};
  });
  // An unreadable package leaves both the list and the notice count untouched.
  if (err) return std::unexpected(err);
  library->SetLibraryID(id);
  library->Read();
  std::lock_guard lock(mu_);
  libraries_.push_back(library);
  ++notices_;
  return library->Snapshot();
}

std::vector<hostapi::AssetLibrary> StandInLibraries::Libraries() const {
  std::lock_guard lock(mu_);
  std::vector<hostapi::AssetLibrary> out;
  out.reserve(libraries_.size());
  for (const auto& library : libraries_) out.push_back(library->Snapshot());
  return out;
}

// Returns whether anything was removed; the notice count stays as it is.
bool StandInLibraries::RemoveAssetLibraryAtURL(const std::filesystem::path& url) {
  std::lock_guard lock(mu_);
  return std::erase_if(libraries_, [&](const auto& library) { return library->LocationOnDisk() == url; }) > 0;
}

}  // namespace sketchplugin::host
