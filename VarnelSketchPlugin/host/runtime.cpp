/*
 * Models the host's classes as names with sets of selectors, some of which carry a method body.
 * ClassTable builds one StandInClass for each host class and two, mutable and immutable, for each
 * known file class. Removing a class or a selector makes later lookups miss it, which is how a
 * different host is played. The table and each class have their own mutex, and a class releases
 * its own before it asks the table for another class.
 */
#include "VarnelSketchPlugin/host/runtime.h"

#include <cctype>
#include <utility>

namespace sketchplugin::host {

namespace {

// Where the host class name is not "MS" and the capitalised "_class" value.
const std::map<std::string_view, std::string_view, std::less<>> kClassNames = {
    {"document", "DocumentData"},  {"artboard", "ArtboardGroup"}, {"group", "LayerGroup"},
    {"rectangle", "RectangleShape"}, {"oval", "OvalShape"},       {"star", "StarShape"},
    {"polygon", "PolygonShape"},   {"triangle", "TriangleShape"}, {"text", "TextLayer"},
    {"bitmap", "BitmapLayer"},     {"slice", "SliceLayer"}
};

using Selectors = std::set<std::string, std::less<>>;

// Given to the mutable and the immutable class of each file class.
const Selectors kModelSelectors = {
    "objectID", "generateObjectID", "immutableModelObject", "newMutableCounterpart", "userInfo", "setUserInfo:",
    "initWithUnarchiver:", "initWithUnarchiver:migrating:", "encodeWithCoder:",
};

// Classes outside the file model. The entries say what a class answers to; a body for a selector
// comes from AddMethod or ReplaceMethod.
const std::map<std::string_view, Selectors, std::less<>> kHostClasses = {
    {"MSDocument",
     {"fileURL", "fileType", "displayName", "changeCount", "updateChangeCount:", "windowControllers", "isCloudDoc",
      "isLocked", "documentData", "currentPage", "setCurrentPage:", "selectedLayers", "setSelectedLayerIDs:",
      "zoomValue", "setZoomValue:", "saveToURL:ofType:forSaveOperation:completionHandler:",
      "moveToURL:completionHandler:", "close", "isDocumentEdited", "askToOpenNewerDocument", "mutableUIMetadata",
      "setMutableUIMetadata:", "setFileURL:", "readFromURL:ofType:error:", "makeWindowControllers", "showWindows",
      "documentWindow", "currentHandler", "currentView",
      "alertDocumentCorruptionWasDetected"}},
    {"MSDocumentController", {"sharedDocumentController", "documents", "currentDocument",
                              "openDocumentWithContentsOfURL:display:completionHandler:"}},
    {"MSArchiveHeader", {"metadataForNewHeader"}},
    {"MSKeyedUnarchiver", {"defineReplacementClasses", "classForClassName:", "decodeObjectForKey:"}},
    {"MSUnarchiver", {"defineReplacementClasses", "classForClassName:"}},
    {"MSKeyedUnarchiveHelper", {"classForClassName:"}},
    {"MSImmutableArray", {"array_do"}},
    {"MSExportRequest", {"exportRequestsFromExportableLayer:", "setScale:", "rect"}},
    {"MSSliceMaker", {"slicesFromExportableLayer:inRect:useIDForName:scale:"}},
    {"MSUserAssetLibrary", {"initWithDocumentAtURL:", "locationOnDisk", "libraryID", "name", "setName:", "setLibraryID:",
                            "setDelegate:", "setFileMonitor:", "loadAsyncWithDispatchGroup:completionHandler:",
                            "loadAsyncWithCompletion:"}},
    {"MSAssetLibraryController", {"addAssetLibraryAtURL:", "userLibraries", "removeUserAssetLibrary:",
                                  "notifyLibraryChange:"}},
    {"MSPluginCommandSpecifier", {"specifierWithPluginBundleIdentifier:commandIdentifier:"}},
    {"MSPluginCommand", {"valueForKey:onLayer:", "setValue:forKey:onLayer:"}},
    {"MSPluginManager", {"commandWithSpecifier:"}},
};

}  // namespace

const std::vector<std::string_view>& KnownFileClasses() {
  static const std::vector<std::string_view> kClasses = {
      "document", "page", "artboard", "group", "shapeGroup", "shapePath", "rectangle", "oval", "star", "polygon",
      "triangle", "text", "bitmap", "slice", "symbolMaster", "symbolInstance", "style", "rect", "color", "fill",
      "border", "shadow", "gradient", "sharedStyle", "sharedStyleContainer", "sharedTextStyleContainer",
      "symbolContainer", "assetCollection", "swatch", "swatchContainer", "exportOptions", "exportFormat",
      "curvePoint", "graphicsContextSettings", "textStyle", "MSImmutableHotspotLayer", "overrideValue",
      "imageCollection", "fontReference", "MSJSONFileReference", "MSJSONOriginalDataReference", "layout",
      "simpleGrid", "rulerData", "blur", "innerShadow", "gradientStop", "paragraphStyle", "fontDescriptor",
      "attributedString", "stringAttribute", "borderOptions", "colorControls", "resizingConstraint",
      "MSImageData", "MSImmutableForeignSymbol",
  };
  return kClasses;
}

// The cases run from special to general. "page" gives "MSPage", while "MSImmutableHotspotLayer"
// loses its 11-character prefix and gives "MSHotspotLayer" or, when immutable, its own name back.
// Testing "MS" first would turn the latter into "MSImmutableImmutableHotspotLayer".
std::string ModelClassName(std::string_view file_class, bool immutable) {
  std::string rest;
  if (file_class.starts_with("MSImmutable")) {
    rest = std::string(file_class.substr(11));
  } else if (auto it = kClassNames.find(file_class); it != kClassNames.end()) {
    rest = std::string(it->second);
  } else if (file_class.starts_with("MS")) {
    rest = std::string(file_class.substr(2));
  } else {
    rest = std::string(file_class);
    // The cast matters because std::toupper is undefined for negative char values.
    if (!rest.empty()) rest[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
  }
  return (immutable ? "MSImmutable" : "MS") + rest;
}

// Inverts ModelClassName by building both names of each known file class until one matches, so the
// two cannot drift apart: "MSImmutableRectangleShape" gives "rectangle".
std::string FileClassOf(std::string_view class_name) {
  for (auto file_class : KnownFileClasses()) {
    if (ModelClassName(file_class, false) == class_name || ModelClassName(file_class, true) == class_name) {
      return std::string(file_class);
    }
  }
  return {};
}

StandInClass::StandInClass(std::string name, Selectors selectors)
    : name_(std::move(name)), selectors_(std::move(selectors)) {}

bool StandInClass::RespondsTo(std::string_view selector) const {
  std::lock_guard lock(mu_);
  return selectors_.contains(selector);
}

// Returns an empty method both for an unknown selector and for a known one without a body. The
// check on selectors_ hides a body whose selector was removed.
hostapi::DocumentMethod StandInClass::MethodFor(std::string_view selector) const {
  std::lock_guard lock(mu_);
  auto it = methods_.find(selector);
  return it == methods_.end() || !selectors_.contains(selector) ? hostapi::DocumentMethod() : it->second;
}

// Refuses a selector the class already has, even one without a body, and then changes nothing.
bool StandInClass::AddMethod(std::string_view selector, hostapi::DocumentMethod method) {
  std::lock_guard lock(mu_);
  if (selectors_.contains(selector)) return false;
  selectors_.emplace(selector);
  methods_.insert_or_assign(std::string(selector), std::move(method));
  return true;
}

// Adds the selector when it is missing, so it also brings back one taken away by RemoveSelector.
void StandInClass::ReplaceMethod(std::string_view selector, hostapi::DocumentMethod method) {
  std::lock_guard lock(mu_);
  selectors_.emplace(selector);
  methods_.insert_or_assign(std::string(selector), std::move(method));
}

void StandInClass::DefineReplacementClasses() {
  // The stand-in's own renames: names its model classes had in older documents.
  static const std::map<std::string_view, std::string_view> kRenamed = {
      {"MSSharedLayerStyle", "MSSharedStyle"},
      {"MSSharedLayerStyleContainer", "MSSharedStyleContainer"},
      {"MSSharedLayerTextStyleContainer", "MSSharedTextStyleContainer"},
  };
  std::lock_guard lock(mu_);
  // A class without this selector keeps an empty table and its count stays put.
  if (!selectors_.contains("defineReplacementClasses")) return;
  // Repeated calls write the same pairs again, so just the counter shows them.
  for (const auto& [from, to] : kRenamed) replacements_.insert_or_assign(std::string(from), std::string(to));
  ++replacement_definitions_;
}

// Answers for renamed classes alone: "MSSharedLayerStyle" leads to the class "MSSharedStyle",
// while "MSSharedStyle" itself gives null. Null also results when the target class has been
// removed from the table.
std::shared_ptr<hostapi::Class> StandInClass::ClassForClassName(std::string_view name) const {
  std::string target;
  {
    std::lock_guard lock(mu_);
    if (!selectors_.contains("classForClassName:")) return nullptr;
    auto it = replacements_.find(name);
    if (it == replacements_.end()) return nullptr;
    // Copied out so that the table's mutex is taken with this class's mutex released.
    target = it->second;
  }
  return table_ ? table_->ClassNamed(target) : nullptr;
}

int StandInClass::ReplacementDefinitions() const {
  std::lock_guard lock(mu_);
  return replacement_definitions_;
}

// Leaves the body in methods_; MethodFor no longer returns it.
void StandInClass::RemoveSelector(std::string_view selector) {
  std::lock_guard lock(mu_);
  if (auto it = selectors_.find(selector); it != selectors_.end()) selectors_.erase(it);
}

ClassTable::ClassTable() {
  for (const auto& [name, selectors] : kHostClasses) {
    classes_.emplace(std::string(name), std::make_shared<StandInClass>(std::string(name), selectors));
  }
  for (auto file_class : KnownFileClasses()) {
    for (bool immutable : {false, true}) {
      auto name = ModelClassName(file_class, immutable);
      // A copy, so that the additions for pages do not reach the other classes.
      Selectors selectors = kModelSelectors;
      // A page selects its layers by id, or, in older versions, as a list.
      if (name == "MSPage") selectors.insert({"setSelectedLayerIDs:", "changeSelectionBySelectingLayers:"});
      classes_.emplace(name, std::make_shared<StandInClass>(name, selectors));
    }
  }
  // A plain back pointer: a class handle held elsewhere keeps the class alive but not the table,
  // so ClassForClassName needs the table to exist still.
  for (auto& [name, cls] : classes_) cls->table_ = this;
}

std::shared_ptr<hostapi::Class> ClassTable::ClassNamed(std::string_view name) const { return Find(name); }

std::shared_ptr<StandInClass> ClassTable::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = classes_.find(name);
  return it == classes_.end() ? nullptr : it->second;
}

// Handles already given out keep working; new lookups give null.
void ClassTable::RemoveClass(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = classes_.find(name); it != classes_.end()) classes_.erase(it);
}

// An unknown class is ignored.
void ClassTable::RemoveSelector(std::string_view class_name, std::string_view selector) {
  if (auto cls = Find(class_name)) cls->RemoveSelector(selector);
}

}  // namespace sketchplugin::host
