/*
 * Plays the host application in one process: documents are held as packages in memory and can be
 * opened, changed, saved and closed, while alerts, opened links and unarchiver calls are recorded
 * for later reading. A document reaches back to its application object for queues, classes,
 * injected failures and the current-document state. Both classes have a mu_ of their own; where
 * both are held, the application's is taken first, so a document releases its lock before it calls
 * the application. Completions go through the main queue, and notifications are posted with these
 * locks released.
 */
#include "VarnelSketchPlugin/host/sketch.h"

#include <algorithm>
#include <set>
#include <utility>

#include "VarnelSketchPlugin/hostapi/coder.h"
#include "base/base64.h"
#include "base/json/decode.h"
#include "base/fs.h"
#include "platform/apps/bundles.h"
#include "base/io.h"

namespace sketchplugin::host {

namespace {

// Builds the whole archive in memory first, so an error while packing leaves the file at url
// untouched.
base::Error WriteSketch(const files::sketch::Package& package, const std::filesystem::path& url) {
  base::StringWriter out;
  {
    // The inner scope ends the writer before the buffer is read, so anything it writes on
    // destruction is included.
    files::sketch::DefaultZipWriter zip(&out);
    if (auto err = files::sketch::WritePackage(package, zip)) return err;
  }
  return base::WriteFileByRename(url, out.str());
}

// The bundle whose executable this process runs (Name.app/Contents/MacOS/x),
// or Sketch's identifier without a path when it runs outside one.
hostapi::MainBundle FindMainBundle() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Three steps up: /x/Name.app/Contents/MacOS/run gives /x/Name.app. The checks below reject
    // programs that merely lie that deep.
    const auto app = exe.parent_path().parent_path().parent_path();
    if (exe.parent_path().filename() == "MacOS" && app.extension() == ".app") {
      if (auto bundle = platform::apps::ReadBundle(app)) {
        auto id = bundle->info.find("CFBundleIdentifier");
        if (id != bundle->info.end()) return {id->second, app};
      }
    }
  }
  // A failed link read, another folder layout, an unreadable bundle and a bundle without an
  // identifier all end here.
  return {"com.bohemiancoding.sketch3", {}};
}

// Null both for a missing key and for a value that is not a map.
const base::json::Map* MapAt(const base::json::Map& map, std::string_view key) {
  const auto* value = map.Find(key);
  return value ? value->IfMap() : nullptr;
}

// Missing keys and values of other types give empty text, so callers cannot tell them from text
// that is empty.
std::string TextAt(const base::json::Map& map, std::string_view key) {
  const auto* value = map.Find(key);
  return value && value->IsText() ? value->AsText() : std::string();
}

// Decoded image data ("MSImageData" with its digest and bytes) become
// references to "images/<digest>.png" entries, as the host writes them; an
// image without bytes keeps its reference and gets no entry.
void StoreImages(const base::json::Value& value, std::vector<files::sketch::ResourceEntry>& resources) {
  // Walks lists and maps to any depth and rewrites image maps in place. The const covers the
  // handle, not the content, so the caller's document changes; SetDocumentData passes a clone for
  // this reason.
  if (const auto* list = value.IfList()) {
    for (const auto& element : *list) StoreImages(element, resources);
    return;
  }
  const auto* map = value.IfMap();
  if (!map) return;
  if (TextAt(*map, "_class") != "MSImageData") {
    for (const auto& entry : *map) StoreImages(entry.value, resources);
    return;
  }
  std::string hex = TextAt(*map, "sha1");
  // The digest comes either as hex text or as a map with Base64 bytes under "$data$"; "Cv8=" there
  // stands for two bytes and becomes "0aff". If the bytes do not decode, hex stays empty and the
  // image is left as it is.
  if (const auto* digest = MapAt(*map, "sha1")) {
    auto bytes = base::Base64Decode(TextAt(*digest, "$data$"));
    if (bytes) hex = base::HexLower(*bytes);
  }
  auto name = hex + ".png";
  // The digest becomes part of an entry name, so a name refused by IsSafeSegment leaves the map
  // unconverted.
  if (hex.empty() || !files::sketch::IsSafeSegment(name)) return;
  if (const auto* data = MapAt(*map, "data")) {
    auto bytes = base::Base64Decode(TextAt(*data, "$data$"));
    // An image used in several places has the same digest and is stored once.
    bool known = std::ranges::any_of(resources, [&](const auto& r) { return r.name == name; });
    if (bytes && !known) resources.push_back({std::string(files::sketch::kImagesFolder), name, std::move(*bytes)});
  }
  // Cleared last, because the digest and the bytes were read from this same map.
  map->Clear();
  map->Set("_class", "MSJSONFileReference");
  map->Set("_ref_class", "MSImageData");
  map->Set("_ref", std::string(files::sketch::kImagesFolder) + "/" + name);
}

base::json::Map NewObject(std::string_view file_class) {
  return base::json::Map{{"_class", file_class}, {"do_objectID", NewObjectID()}};
}

// What a decoded model object holds when its archive left a value out, as
// the host's initialisers supply it.
void SetModelDefaults(std::string_view file_class, const base::json::Map& properties) {
  static const std::set<std::string_view> kLayers = {
      "page", "artboard", "group", "shapeGroup", "shapePath", "rectangle", "oval", "star", "polygon", "triangle",
      "text", "bitmap", "slice", "symbolMaster", "symbolInstance", "MSImmutableHotspotLayer"};
  if (!kLayers.contains(file_class)) return;
  // Takes a function instead of a value, so a default is built just when its key is missing;
  // decoded values are not overwritten.
  auto set_missing = [&](std::string_view key, const std::function<base::json::Value()>& value) {
    if (!properties.Contains(key)) properties.Set(key, value());
  };
  set_missing("exportOptions", [] {
    return base::json::Map{{"_class", "exportOptions"}, {"exportFormats", base::json::List()},
                           {"includedLayerIds", base::json::List()}, {"layerOptions", 0}, {"shouldTrim", false}};
  });
  set_missing("layerListExpandedType", [] { return 0; });
  // Other layers get the two defaults above and no more.
  if (file_class != "page") return;
  set_missing("frame", [] {
    return base::json::Map{{"_class", "rect"}, {"constrainProportions", true}, {"height", 0}, {"width", 0},
                           {"x", 0}, {"y", 0}};
  });
  set_missing("style", [] {
    static const auto kStyle = base::json::Decode(R"({"_class": "style", "endMarkerType": 0, "miterLimit": 10,
      "startMarkerType": 0, "windingRule": 1, "blur": {"_class": "blur", "isEnabled": false, "center": "{0.5, 0.5}",
      "motionAngle": 0, "radius": 10, "saturation": 1, "type": 0}, "borderOptions": {"_class": "borderOptions",
      "isEnabled": true, "dashPattern": [], "lineCapStyle": 0, "lineJoinStyle": 0}, "borders": [],
      "colorControls": {"_class": "colorControls", "isEnabled": false, "brightness": 0, "contrast": 1, "hue": 0,
      "saturation": 1}, "contextSettings": {"_class": "graphicsContextSettings", "blendMode": 0, "opacity": 1},
      "fills": [], "innerShadows": [], "shadows": []})");
    // The decoded style is shared by all calls, so each page gets a clone with an identifier of
    // its own; without it, pages would share one style object.
    auto style = kStyle->Clone();
    style.AsMap().Set("do_objectID", NewObjectID());
    return style;
  });
}

}  // namespace

// data_ keeps the address of package_, so later changes must assign into package_ and not put
// another object in its place. The first page becomes the current one when it has a text
// identifier.
StandInDocument::StandInDocument(StandInSketch& sketch, std::filesystem::path url, files::sketch::Package package)
    : sketch_(sketch),
      package_(std::move(package)),
      data_(std::make_shared<StandInDocumentData>(&package_)),
      url_(std::move(url)) {
  if (!package_.pages.empty()) {
    const auto* id = package_.pages.front().page.Find("do_objectID");
    if (id && id->IsText()) current_page_ = id->AsText();
  }
}

std::filesystem::path StandInDocument::FileURL() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::string StandInDocument::FileType() const { return std::string(hostapi::kSketchFileType); }

// "/a/Plan.sketch" shows as "Plan".
std::string StandInDocument::DisplayName() const {
  auto url = FileURL();
  return url.empty() ? "Untitled" : url.stem().string();
}

int64_t StandInDocument::ChangeCount() const {
  std::lock_guard lock(mu_);
  return change_count_;
}

void StandInDocument::UpdateChangeCount() {
  std::lock_guard lock(mu_);
  ++change_count_;
}

bool StandInDocument::HasWindow() const {
  std::lock_guard lock(mu_);
  return has_window_;
}

bool StandInDocument::IsCloudDoc() const {
  std::lock_guard lock(mu_);
  return cloud_;
}

bool StandInDocument::IsLocked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

std::shared_ptr<hostapi::DocumentData> StandInDocument::DocumentDataObject() const { return data_; }

std::shared_ptr<hostapi::ModelObject> StandInDocument::CurrentPage() const {
  std::string id;
  {
    std::lock_guard lock(mu_);
    // The identifier is copied so that the pages are walked without the lock.
    id = current_page_;
  }
  for (const auto& page : data_->Pages()) {
    if (page->ObjectID() == id) return page;
  }
  // Reached when no page has the identifier, since SetCurrentPage accepts any text without a
  // check.
  return nullptr;
}

void StandInDocument::SetCurrentPage(std::string_view page_id) {
  std::lock_guard lock(mu_);
  current_page_ = std::string(page_id);
}

std::vector<std::string> StandInDocument::SelectedLayerIDs() const {
  std::lock_guard lock(mu_);
  return selection_;
}

void StandInDocument::SetSelectedLayerIDs(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  selection_ = std::move(ids);
}

double StandInDocument::Zoom() const {
  std::lock_guard lock(mu_);
  return zoom_;
}

void StandInDocument::SetZoom(double zoom) {
  std::lock_guard lock(mu_);
  zoom_ = zoom;
}

// A closed document is not written. The file is written inside the coordinated section, and the
// outcome, good or bad, reaches the caller through the completion.
void StandInDocument::SaveToURL(const std::filesystem::path& url, std::string_view /*type*/,
                                hostapi::SaveOperation operation, hostapi::Completion completion) {
  base::Error err;
  if (IsClosed()) {
    err = ErrDocumentClosed;
  } else {
    err = sketch_.FileCoordination().CoordinateWriting(url, [&]() -> base::Error {
      // An injected failure comes before the write, so the file on disk stays as it was.
      if (auto injected = sketch_.SaveFailure(url)) return injected;
      return WriteSketch(package_, url);
    });
  }
  if (!err) {
    using Op = hostapi::SaveOperation;
    std::lock_guard lock(mu_);
    // These operations make the new file the document's own and reset its edited state; any other
    // leaves both alone, as for a copy written elsewhere.
    if (operation == Op::kSave || operation == Op::kSaveAs || operation == Op::kAutosaveInPlace) {
      url_ = url;
      change_count_ = 0;
    }
  }
  // Queued even when the caller is on the main thread, so the completion does not run inside this
  // call. An empty completion is skipped.
  if (completion) sketch_.Queues().MainQueue().Async([completion, err] { completion(err); });
}

// Renames the file without writing the document, so unsaved changes stay counted. If the rename
// fails, url_ keeps the old place.
void StandInDocument::MoveToURL(const std::filesystem::path& url, hostapi::Completion completion) {
  std::error_code ec;
  std::filesystem::rename(FileURL(), url, ec);
  base::Error err;
  if (ec) {
    err = base::Error::New("could not move the document: " + ec.message());
  } else {
    std::lock_guard lock(mu_);
    url_ = url;
  }
  if (completion) sketch_.Queues().MainQueue().Async([completion, err] { completion(err); });
}

void StandInDocument::Close() {
  {
    std::lock_guard lock(mu_);
    // A second Close ends here and posts nothing.
    if (closed_) return;
  }
  auto self = shared_from_this();  // observers may drop the last other reference
  // Posted unlocked and before closed_ is set, so an observer can still query and even save the
  // document.
  sketch_.DefaultCenter().Post(
      {std::string(hostapi::kDocumentWillCloseNotification), static_cast<const hostapi::Document*>(this), {}});
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Last, since this takes the document out of the lists that observers may have looked at.
  sketch_.Forget(*this);
}

// Turns one tree of document data into a package with separate page entries, references to them
// and image entries. The new package is built aside and put in place at the end, so an error
// return leaves the document unchanged.
base::Error StandInDocument::SetDocumentData(const std::shared_ptr<hostapi::ModelObject>& data) {
  if (!data) return base::Error::New("no document data");
  // The caller's object stays untouched by the edits below.
  auto document = data->Properties().Clone();
  if (TextAt(document, "_class") != "document") return base::Error::New("the data is not a document's");
  files::sketch::Package package;
  // Must run while the pages are still part of the document, so that images inside layers are
  // found too.
  StoreImages(document, package.resources);
  base::json::List refs;
  base::json::Map pages_and_artboards;
  if (const auto* pages = document.Find("pages"); pages && pages->IsList()) {
    for (const auto& page : pages->AsList()) {
      if (!page.IsMap()) continue;
      const std::string id = TextAt(page.AsMap(), "do_objectID");
      auto entry = files::sketch::PageEntryName(id);
      if (!entry) return entry.error();
      // The view values of a page are the user's, kept in user.json.
      page.AsMap().Erase("zoomValue");
      page.AsMap().Erase("scrollOrigin");
      package.pages.push_back({*entry, page.AsMap()});
      // The reference has no file suffix: a page with the identifier "A1" is referred to as
      // "pages/A1".
      refs.Append(base::json::Map{{"_class", "MSJSONFileReference"}, {"_ref_class", "MSImmutablePage"},
                                  {"_ref", "pages/" + id}});
      base::json::Map artboards;
      if (const auto* layers = page.AsMap().Find("layers"); layers && layers->IsList()) {
        for (const auto& layer : layers->AsList()) {
          if (!layer.IsMap()) continue;
          auto cls = TextAt(layer.AsMap(), "_class");
          // Looks at the direct children of the page; artboards deeper in the tree are not listed.
          if (cls != "artboard" && cls != "symbolMaster") continue;
          artboards.Set(TextAt(layer.AsMap(), "do_objectID"), base::json::Map{{"name", TextAt(layer.AsMap(), "name")}});
        }
      }
      pages_and_artboards.Set(id, base::json::Map{{"name", TextAt(page.AsMap(), "name")}, {"artboards", artboards}});
    }
  }
  // The page bodies are in package.pages by now, so the document keeps references alone.
  document.Set("pages", refs);
  package.document = document;
  package.meta = sketch_.NewDocumentMeta();
  package.meta->Set("pagesAndArtboards", pages_and_artboards);
  // Taken after NewDocumentMeta, which uses the application's lock. From here on the old package
  // is read for its user data and then replaced.
  std::lock_guard lock(mu_);
  package.user = package_.user;
  // Assigned in place, because data_ points at package_.
  package_ = std::move(package);
  current_page_ = package_.pages.empty() ? std::string() : TextAt(package_.pages.front().page, "do_objectID");
  // New data counts as an edit, unlike ReadFromURL, which resets the count.
  ++change_count_;
  return {};
}

bool StandInDocument::SetMutableUIMetadata(const base::json::Map& metadata) {
  std::lock_guard lock(mu_);
  package_.user = metadata.Clone();
  return true;
}

// No value when the class "MSDocument" lacks the selector, as on a host without this feature; an
// empty map when the feature is there but nothing is stored.
std::optional<base::json::Map> StandInDocument::MutableUIMetadata() const {
  auto cls = sketch_.Classes().Find("MSDocument");
  if (!cls || !cls->RespondsTo("mutableUIMetadata")) return std::nullopt;
  std::lock_guard lock(mu_);
  return package_.user ? package_.user->Clone() : base::json::Map();
}

void StandInDocument::SetFileURL(const std::filesystem::path& url) {
  std::lock_guard lock(mu_);
  url_ = url;
}

// Reads into a local package first, so a failed read keeps the old content. On success the
// selection and the edit count are reset, while url_ stays as it is; SetFileURL changes that.
base::Error StandInDocument::ReadFromURL(const std::filesystem::path& url, std::string_view /*type*/) {
  if (auto err = sketch_.OpenFailure(url)) return err;
  auto package = files::sketch::ReadPackage(url);
  if (!package) return package.error();
  std::lock_guard lock(mu_);
  package_ = std::move(*package);
  current_page_ = package_.pages.empty() ? std::string() : TextAt(package_.pages.front().page, "do_objectID");
  selection_.clear();
  change_count_ = 0;
  return {};
}

bool StandInDocument::HasWindowControllers() const {
  std::lock_guard lock(mu_);
  return window_controllers_;
}

void StandInDocument::MakeWindowControllers() {
  std::lock_guard lock(mu_);
  window_controllers_ = true;
}

void StandInDocument::ShowWindows() {
  {
    std::lock_guard lock(mu_);
    // Without MakeWindowControllers there is nothing to show, and the document does not become
    // current.
    if (!window_controllers_) return;
    has_window_ = true;
  }
  // A window shown in front makes its document the current one.
  sketch_.BecomeCurrent(shared_from_this());
}

void StandInDocument::MakeKeyWindow() {
  if (HasWindow()) sketch_.SetKeyWindowDocument(this);
}

void StandInDocument::ZoomToSelection() {
  std::lock_guard lock(mu_);
  // Records a copy, so later selection changes do not alter what ZoomedSelection reports.
  if (has_window_) zoomed_selection_ = selection_;
}

void StandInDocument::RefreshCurrentView() {
  std::lock_guard lock(mu_);
  if (has_window_) ++refreshes_;
}

std::optional<std::vector<std::string>> StandInDocument::ZoomedSelection() const {
  std::lock_guard lock(mu_);
  return zoomed_selection_;
}

int StandInDocument::CurrentViewRefreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

// Looks the body up in the class table at each call, so a method replaced there takes effect at
// once for documents already open. A missing class, selector or body gives 0, which the callers
// below read as no.
int64_t StandInDocument::Perform(std::string_view selector) {
  auto cls = sketch_.Classes().Find("MSDocument");
  auto method = cls ? cls->MethodFor(selector) : hostapi::DocumentMethod();
  return method ? method(*this) : 0;
}

bool StandInDocument::IsDocumentEdited() { return Perform("isDocumentEdited") != 0; }
int64_t StandInDocument::AskToOpenNewerDocument() { return Perform("askToOpenNewerDocument"); }
bool StandInDocument::AlertDocumentCorruptionWasDetected() {
  return Perform("alertDocumentCorruptionWasDetected") != 0;
}

// Puts the host's own behaviour into the class table, from where it can be replaced like any other
// method. Two of the bodies keep a reference to sketch, which must outlive their use.
void StandInDocument::InstallOriginalMethods(StandInClass& document_class, StandInSketch& sketch) {
  document_class.ReplaceMethod("isDocumentEdited", [](hostapi::Document& doc) -> int64_t {
    return doc.ChangeCount() != 0;
  });
  document_class.ReplaceMethod("askToOpenNewerDocument", [&sketch](hostapi::Document& doc) -> int64_t {
    return sketch.RunModalAlert({"This document was saved with a newer version of Sketch",
                                 doc.DisplayName() + " may not open correctly.", {"Open", "Cancel"}});
  });
  // Turns the alert's answer into yes or no; 1000 is also what RunModalAlert gives when no answer
  // is scripted.
  document_class.ReplaceMethod("alertDocumentCorruptionWasDetected", [&sketch](hostapi::Document& doc) -> int64_t {
    return sketch.RunModalAlert({"The document is damaged", doc.DisplayName() + " could not be read completely.",
                                 {"OK"}}) == 1000;
  });
}

std::optional<hostapi::DocumentWindowGeometry> StandInDocument::WindowGeometry() const {
  std::lock_guard lock(mu_);
  if (!has_window_) return std::nullopt;
  return geometry_;
}

// The address serves as an identity: it differs between documents and stays the same while this
// one lives.
const void* StandInDocument::Window() const {
  std::lock_guard lock(mu_);
  return has_window_ ? &geometry_ : nullptr;
}

void StandInDocument::SetWindowSize(double width, double height) {
  std::lock_guard lock(mu_);
  geometry_.width = width;
  geometry_.height = height;
}

void StandInDocument::SetHasWindow(bool has_window) {
  std::lock_guard lock(mu_);
  has_window_ = has_window;
}

void StandInDocument::SetCloudDoc(bool cloud) {
  std::lock_guard lock(mu_);
  cloud_ = cloud;
}

void StandInDocument::SetLocked(bool locked) {
  std::lock_guard lock(mu_);
  locked_ = locked;
}

bool StandInDocument::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Some members are built from others: standard_defaults_ reads initial_bundle_, and libraries_
// takes classes_ and dispatch_, so these have to be declared earlier.
StandInSketch::StandInSketch(int version, int64_t document_version)
    : version_(version),
      initial_bundle_(FindMainBundle()),
      standard_defaults_(initial_bundle_.bundle_identifier),
      libraries_(classes_, dispatch_),
      header_metadata_(base::json::Map{{"version", document_version}}) {
  if (auto document_class = classes_.Find("MSDocument")) {
    StandInDocument::InstallOriginalMethods(*document_class, *this);
  }
}

// Stops the main queue while the members still exist, because its tasks may use them.
StandInSketch::~StandInSketch() { dispatch_.StopMainQueue(); }

hostapi::MainBundle StandInSketch::MainBundleInfo() const {
  std::lock_guard lock(mu_);
  // A bundle set by SetMainBundle wins over the one found at start.
  return main_bundle_.value_or(initial_bundle_);
}

void StandInSketch::SetMainBundle(hostapi::MainBundle bundle) {
  std::lock_guard lock(mu_);
  main_bundle_ = std::move(bundle);
}

base::Result<std::vector<hostapi::InstalledPlugin>> StandInSketch::InstalledPlugins() const {
  std::lock_guard lock(mu_);
  return installed_plugins_;
}

void StandInSketch::SetInstalledPlugins(base::Result<std::vector<hostapi::InstalledPlugin>> plugins) {
  std::lock_guard lock(mu_);
  installed_plugins_ = std::move(plugins);
}

// Returns at once without showing anything. Scripted answers are used up in order and then 1000
// follows: with {1001} scripted, the first alert gives 1001 and the second 1000.
int StandInSketch::RunModalAlert(const hostapi::Alert& alert) {
  std::lock_guard lock(mu_);
  alerts_.push_back(alert);
  if (alert_responses_.empty()) return 1000;
  int response = alert_responses_.front();
  alert_responses_.pop_front();
  return response;
}

bool StandInSketch::OpenURL(std::string_view url) {
  std::lock_guard lock(mu_);
  opened_urls_.emplace_back(url);
  return true;
}

// Observers hear of the end before the terminator runs. The terminator is copied and called
// unlocked, so it can call back into this object.
void StandInSketch::Terminate() {
  default_center_.Post({std::string(hostapi::kApplicationWillTerminateNotification), this, {}});
  std::function<void()> terminator;
  {
    std::lock_guard lock(mu_);
    terminator = terminator_;
  }
  if (terminator) terminator();
}

std::vector<std::shared_ptr<hostapi::Document>> StandInSketch::Documents() const {
  std::lock_guard lock(mu_);
  return {documents_.begin(), documents_.end()};
}

std::shared_ptr<hostapi::Document> StandInSketch::CurrentDocument() const {
  std::lock_guard lock(mu_);
  return current_;
}

base::Result<std::shared_ptr<hostapi::Document>> StandInSketch::OpenDocumentWithContentsOfURL(
    const std::filesystem::path& url, bool display) {
  // Both sides are normalised, so two spellings of one path find the same open document.
  auto target = NormalPath(url);
  std::shared_ptr<StandInDocument> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& doc : documents_) {
      // FileURL takes the document's lock under this one. Document code must therefore not call
      // into the application with its own lock held, or the two could deadlock.
      if (NormalPath(doc->FileURL()) != target) continue;
      // Opening without display leaves the windows and the current document alone.
      if (!display) return doc;
      open = doc;
      break;
    }
  }
  if (open) {
    // Shown again, in front.
    open->SetHasWindow(true);
    BecomeCurrent(open);
    return open;
  }
  // Asked just for files that are not open yet.
  if (auto err = OpenFailure(url)) return std::unexpected(err);
  auto package = files::sketch::ReadPackage(url);
  if (!package) return std::unexpected(package.error());
  auto doc = std::make_shared<StandInDocument>(*this, url, std::move(*package));
  doc->SetHasWindow(display);
  {
    std::lock_guard lock(mu_);
    documents_.push_back(doc);
  }
  // After the document is listed, as BecomeCurrent ignores documents it does not find in
  // documents_.
  if (display) BecomeCurrent(doc);
  return doc;
}

std::shared_ptr<hostapi::Document> StandInSketch::NewUntitledDocument() {
  auto doc = MakeDocument();
  AddDocument(doc);
  return doc;
}

// Builds an empty document with one page. It is not listed until AddDocument is called, has no
// path and so is named "Untitled".
std::shared_ptr<hostapi::Document> StandInSketch::MakeDocument() {
  files::sketch::Package package;
  auto page = NewObject("page");
  page.Set("name", "Page 1");
  page.Set("layers", base::json::List());
  // The same identifier names the page entry, the reference in the document and the key in
  // pagesAndArtboards; the three must agree.
  auto page_id = TextAt(page, "do_objectID");
  auto assets = NewObject("assetCollection");
  for (std::string_view key : {"images", "colorAssets", "exportPresets", "gradientAssets", "colors", "gradients"}) {
    assets.Set(key, base::json::List());
  }
  auto layer_styles = NewObject("sharedStyleContainer");
  layer_styles.Set("objects", base::json::List());
  auto text_styles = NewObject("sharedTextStyleContainer");
  text_styles.Set("objects", base::json::List());
  package.document = NewObject("document");
  package.document.Set("assets", assets);
  package.document.Set("colorSpace", 0);
  package.document.Set("currentPageIndex", 0);
  for (std::string_view key : {"foreignLayerStyles", "foreignSymbols", "foreignTextStyles"}) {
    package.document.Set(key, base::json::List());
  }
  package.document.Set("layerStyles", layer_styles);
  for (std::string_view key : {"perDocumentLibraries", "foreignSwatches", "fontReferences"}) {
    package.document.Set(key, base::json::List());
  }
  auto swatches = NewObject("swatchContainer");
  swatches.Set("objects", base::json::List());
  package.document.Set("sharedSwatches", swatches);
  package.document.Set("layerTextStyles", text_styles);
  package.document.Set("pages", base::json::List{base::json::Map{
                                    {"_class", "MSJSONFileReference"}, {"_ref_class", "MSImmutablePage"},
                                    {"_ref", "pages/" + page_id}}});
  package.pages.push_back({"pages/" + page_id + ".json", page});
  package.meta = NewDocumentMeta();
  package.meta->Set("pagesAndArtboards",
                    base::json::Map{{page_id, base::json::Map{{"name", "Page 1"}, {"artboards", base::json::Map()}}}});
  package.user = base::json::Map();
  auto doc = std::make_shared<StandInDocument>(*this, std::filesystem::path(), std::move(package));
  doc->SetHasWindow(false);
  // ShowWindows does nothing for this document until MakeWindowControllers has been called.
  doc->window_controllers_ = false;
  return doc;
}

void StandInSketch::AddDocument(const std::shared_ptr<hostapi::Document>& document) {
  auto doc = std::dynamic_pointer_cast<StandInDocument>(document);
  if (!doc) return;
  std::lock_guard lock(mu_);
  // Adding a document twice keeps one entry.
  if (std::ranges::find(documents_, doc) == documents_.end()) documents_.push_back(doc);
}

std::shared_ptr<hostapi::Document> StandInSketch::KeyWindowDocument() const {
  std::lock_guard lock(mu_);
  for (const auto& doc : documents_) {
    // key_window_ is compared and not followed, so a pointer to an unlisted document gives null.
    if (doc.get() == key_window_) return doc;
  }
  return nullptr;
}

void StandInSketch::SetKeyWindowDocument(const hostapi::Document* document) {
  std::lock_guard lock(mu_);
  key_window_ = document;
}

// Derives the version fields from the header metadata and version_. With version_ 72, the app
// version is "72.0", the build 100072 and the save history holds "NONAPPSTORE.100072".
base::json::Map StandInSketch::NewDocumentMeta() const {
  const auto version = MetadataForNewHeader();
  const auto* number = version.IsMap() ? version.AsMap().Find("version") : nullptr;
  // Metadata without an integer "version" gives 0.
  const int64_t document_version = number && number->IsInt() ? number->AsInt() : 0;
  const std::string app = MainBundleInfo().bundle_identifier, app_version = std::to_string(version_) + ".0";
  const int64_t build = 100000 + version_;
  base::json::Map created{{"commit", std::string(40, '0')}, {"appVersion", app_version}, {"build", build},
                          {"app", app}, {"compatibilityVersion", 99}, {"version", document_version},
                          {"variant", "NONAPPSTORE"}};
  return base::json::Map{{"commit", std::string(40, '0')}, {"pagesAndArtboards", base::json::Map()},
                         {"version", document_version}, {"compatibilityVersion", 99}, {"app", app},
                         {"autosaved", 0}, {"variant", "NONAPPSTORE"}, {"created", created},
                         {"saveHistory", base::json::List{"NONAPPSTORE." + std::to_string(build)}},
                         {"appVersion", app_version}, {"build", build}};
}

void StandInSketch::BecomeCurrent(const std::shared_ptr<hostapi::Document>& document) {
  {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find(documents_, document.get(), [](const auto& d) { return d.get(); });
    if (it == documents_.end()) return;
    current_ = *it;
  }
  // Posted after unlocking, so an observer can ask for CurrentDocument and gets the new one. It is
  // posted even if the document was current before.
  default_center_.Post({std::string(hostapi::kDocumentDidBecomeCurrentNotification), document.get(), {}});
}

void StandInSketch::SetOpenFailure(FailureFor failure) {
  std::lock_guard lock(mu_);
  open_failure_ = std::move(failure);
}

void StandInSketch::SetSaveFailure(FailureFor failure) {
  std::lock_guard lock(mu_);
  save_failure_ = std::move(failure);
}

base::Error StandInSketch::OpenFailure(const std::filesystem::path& url) const {
  std::lock_guard lock(mu_);
  // The function runs with mu_ held, so it must not call back into methods that take this lock;
  // the same goes for SaveFailure.
  return open_failure_ ? open_failure_(url) : base::Error();
}

base::Error StandInSketch::SaveFailure(const std::filesystem::path& url) const {
  std::lock_guard lock(mu_);
  return save_failure_ ? save_failure_(url) : base::Error();
}

std::vector<hostapi::Alert> StandInSketch::Alerts() const {
  std::lock_guard lock(mu_);
  return alerts_;
}

// Replaces answers still waiting from an earlier script.
void StandInSketch::ScriptAlertResponses(std::vector<int> responses) {
  std::lock_guard lock(mu_);
  alert_responses_.assign(responses.begin(), responses.end());
}

void StandInSketch::PublishPanel(std::string name, std::function<base::json::Value()> model,
                                 std::function<bool(std::string_view control)> press) {
  std::lock_guard lock(mu_);
  if (model) {
    if (press) {
      // Copies the name, as it is moved from further down.
      panel_presses_[name] = std::move(press);
    } else {
      // Publishing again without a handler drops the old one, so the new panel does not react
      // through it.
      panel_presses_.erase(name);
    }
    panels_[std::move(name)] = std::move(model);
  } else {
    // An empty model withdraws the panel.
    panels_.erase(name);
    panel_presses_.erase(name);
  }
}

bool StandInSketch::PressPanelControl(std::string_view panel, std::string_view control) {
  std::function<bool(std::string_view)> press;
  {
    std::lock_guard lock(mu_);
    // The handler is copied and called unlocked, so pressing a control may publish or remove
    // panels. An unknown panel gives false.
    if (auto it = panel_presses_.find(panel); it != panel_presses_.end()) press = it->second;
  }
  return press && press(control);
}

base::json::Map StandInSketch::PanelModels() const {
  std::map<std::string, std::function<base::json::Value()>> panels;
  {
    std::lock_guard lock(mu_);
    panels = panels_;
  }
  base::json::Map out;
  // The models are called on a copy of the table without the lock, for they may use this object.
  for (const auto& [name, model] : panels) out.Set(name, model());
  return out;
}

std::vector<std::string> StandInSketch::OpenedURLs() const {
  std::lock_guard lock(mu_);
  return opened_urls_;
}

base::json::Value StandInSketch::MetadataForNewHeader() const {
  std::lock_guard lock(mu_);
  return header_metadata_.Clone();
}

std::shared_ptr<hostapi::PluginCommand> StandInSketch::CommandWithSpecifier(std::string_view plugin_bundle_id,
                                                                            std::string_view command_id) {
  // Removing either class from the table plays a host that has no plug-in commands.
  if (!classes_.Find("MSPluginManager") || !classes_.Find("MSPluginCommandSpecifier")) return nullptr;
  return std::make_shared<StandInPluginCommand>(std::string(plugin_bundle_id), std::string(command_id));
}

std::shared_ptr<hostapi::ModelObject> StandInSketch::InitWithUnarchiver(std::string_view class_name,
                                                                        hostapi::KeyedCoder& coder) {
  // Negative versions mark a call without migration.
  return InitWithUnarchiverMigrating(class_name, coder, -1, -1);
}

std::shared_ptr<hostapi::ModelObject> StandInSketch::InitWithUnarchiverMigrating(std::string_view class_name,
                                                                                 hostapi::KeyedCoder& coder,
                                                                                 int64_t from_version,
                                                                                 int64_t to_version) {
  auto file_class = FileClassOf(class_name);
  // The class must be known as a model class and still be in the table.
  if (file_class.empty() || !classes_.Find(class_name)) return nullptr;
  {
    std::lock_guard lock(mu_);
    // The versions are recorded and nothing more; decoding is the same with and without migration.
    unarchiver_calls_.push_back({std::string(class_name), from_version >= 0, from_version, to_version});
  }
  base::json::Map properties{{"_class", file_class}};
  for (const auto& key : coder.AllKeys()) {
    // A key that does not decode is left out, so a default can take its place below.
    if (auto value = coder.DecodeObjectForKey(key)) properties.Set(key, std::move(*value));
  }
  // After the decoded values, since defaults fill gaps only.
  SetModelDefaults(file_class, properties);
  return std::make_shared<JsonModelObject>(properties, class_name.starts_with("MSImmutable"));
}

std::vector<StandInSketch::UnarchiverCall> StandInSketch::UnarchiverCalls() const {
  std::lock_guard lock(mu_);
  return unarchiver_calls_;
}

void StandInSketch::SetNewHeaderMetadata(base::json::Value metadata) {
  std::lock_guard lock(mu_);
  header_metadata_ = std::move(metadata);
}

void StandInSketch::SetTerminator(std::function<void()> terminator) {
  std::lock_guard lock(mu_);
  terminator_ = std::move(terminator);
}

// The caller must hold its own reference, as Close does: the erase may drop another one, and the
// address is still compared afterwards.
void StandInSketch::Forget(const StandInDocument& document) {
  std::lock_guard lock(mu_);
  std::erase_if(documents_, [&](const auto& d) { return d.get() == &document; });
  if (key_window_ == &document) key_window_ = nullptr;
  // The last listed document follows, not the one that was current before: closing A of A, B and C
  // makes C current. No notification is posted for this.
  if (current_.get() == &document) current_ = documents_.empty() ? nullptr : documents_.back();
}

}  // namespace sketchplugin::host
