/*
 * Keeps plug-in values on layers and documents through the host's plug-in command and builds
 * persistent layer identifiers on them. An identifier is stored together with the layer's object
 * id of that moment; when the two ids differ later, the layer counts as a copy and its identifier
 * reads as absent until a new one is assigned. Assigning, walking a tree and searching all depend
 * on that one check. SketchDocumentService joins a commander to a weakly held document, so its
 * selection and refresh calls do nothing once the document is gone.
 */
#include "VarnelSketchPlugin/runtime/sketch_commander.h"

#include <spdlog/spdlog.h>

#include <vector>

#include "VarnelSketchPlugin/codec/layer_utils.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/hostapi/notifications.h"
#include "VarnelSketchPlugin/hostapi/plugin_command.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/sdk/identifier.h"

namespace sketchplugin::runtime {

namespace {

constexpr std::string_view kIdentifierKey = "RotamoIdentifier";
constexpr std::string_view kOriginalObjectIDKey = "OriginalSketchObjectID";

// A missing name and a name that is not text both give an empty string, so the log calls can use
// the result unchecked.
std::string NameOf(const hostapi::ModelObject& layer) {
  const auto* name = layer.Properties().Find("name");
  return name && name->IsText() ? name->AsText() : std::string();
}

// The layers from `from` down to the parent of the layer with `id`; false
// when it is not below `from`.
bool FindAncestors(const std::shared_ptr<hostapi::ModelObject>& from, std::string_view id,
                   std::vector<std::shared_ptr<hostapi::ModelObject>>& chain) {
  // Pushed before the search and popped when it fails, so on success the chain is exactly the
  // path: for page > group > layer it holds page and group. The layer itself is not added, and a
  // failed call leaves the chain as it was.
  chain.push_back(from);
  for (const auto& child : from->Children()) {
    if (child->ObjectID() == id || FindAncestors(child, id, chain)) return true;
  }
  chain.pop_back();
  return false;
}

// The pointer has lost its type here, so callers work out the name themselves and must guard that
// lookup against null.
std::string Described(const void* target, std::string_view name) { return target ? std::string(name) : "(null)"; }

}  // namespace

SketchCommander::SketchCommander(std::shared_ptr<hostapi::PluginCommand> command, hostapi::NotificationCenter* center)
    : command_(std::move(command)), center_(center) {}

std::string SketchCommander::PluginIdentifier() const { return command_->PluginIdentifier(); }

void SketchCommander::SetValueOnLayer(const std::optional<base::json::Value>& value, std::string_view key,
                                      hostapi::ModelObject* layer) {
  // Only the optional is tested: one that holds a JSON null counts as a value and is passed on to
  // the command.
  if (!value || key.empty() || !layer) {
    logging::Logger()->error("Something is nil! {} / {} / {}", value ? "value" : "(null)", key,
                             Described(layer, layer ? NameOf(*layer) : ""));
    return;
  }
  command_->SetValueForKeyOnLayer(*value, key, *layer);
}

void SketchCommander::SetValueOnDocument(const std::optional<base::json::Value>& value, std::string_view key,
                                         hostapi::Document* document) {
  if (!value || key.empty() || !document) {
    logging::Logger()->error("Something is nil! {} / {} / {}", value ? "value" : "(null)", key,
                             Described(document, document ? document->DisplayName() : ""));
    return;
  }
  command_->SetValueForKeyOnDocument(*value, key, *document);
}

std::optional<base::json::Value> SketchCommander::ValueOnLayer(std::string_view key,
                                                               const hostapi::ModelObject& layer) const {
  return command_->ValueForKeyOnLayer(key, layer);
}

std::optional<base::json::Value> SketchCommander::ValueOnDocument(std::string_view key,
                                                                  const hostapi::Document& document) const {
  return command_->ValueForKeyOnDocument(key, document);
}

std::optional<std::string> SketchCommander::TextValue(std::string_view key, const hostapi::ModelObject& layer) const {
  auto value = ValueOnLayer(key, layer);
  if (!value || !value->IsText()) return std::nullopt;
  return value->AsText();
}

std::optional<std::string> SketchCommander::FetchPersistentIdentifier(const hostapi::ModelObject* layer) const {
  // Hiding the identifier of a copy is what makes AssignPersistentIdentifier go on to create a new
  // one.
  if (!layer || LayerNeedsReplacingPersistentIdentifier(*layer)) return std::nullopt;
  return TextValue(kIdentifierKey, *layer);
}

bool SketchCommander::LayerNeedsReplacingPersistentIdentifier(const hostapi::ModelObject& layer) const {
  if (!TextValue(kIdentifierKey, layer)) return false;
  auto stored = TextValue(kOriginalObjectIDKey, layer);
  // Without a stored object id there is nothing to compare with, so the layer keeps its identifier
  // and is not taken for a copy.
  if (!stored) return false;
  auto current = layer.ObjectID();
  if (current == *stored) return false;
  logging::Logger()->info("[{}] objectID {} != stored objectID {}", NameOf(layer), current, *stored);
  return true;
}

std::shared_ptr<hostapi::ModelObject> SketchCommander::RootLayerNeedingReplacementPersistentIdentifier(
    const std::shared_ptr<hostapi::ModelObject>& layer, const hostapi::DocumentData& data) const {
  auto page = data.ParentPage(*layer);
  std::vector<std::shared_ptr<hostapi::ModelObject>> ancestors;
  // A layer without a page, or one not found below its page, is its own root.
  if (!page || !FindAncestors(page, layer->ObjectID(), ancestors)) return layer;
  auto root = layer;
  // Goes from the parent up and stops at the first ancestor that is no copy. With page > outer >
  // inner > layer, where outer and inner are copies and the page is not, the result is outer; if
  // inner were no copy, it would be the layer, whatever outer is. The layer's own state is not
  // looked at.
  for (auto it = ancestors.rbegin(); it != ancestors.rend() && LayerNeedsReplacingPersistentIdentifier(**it); ++it) {
    root = *it;
  }
  return root;
}

std::optional<std::string> SketchCommander::AssignPersistentIdentifier(hostapi::ModelObject* layer, bool override) {
  if (!layer) return std::nullopt;
  if (!override) {
    if (auto identifier = FetchPersistentIdentifier(layer)) return identifier;
  }
  std::optional<std::string> old;
  // Has to be read before the new identifier overwrites it. It stays empty for a layer that is no
  // copy, so neither a first assignment nor an override of such a layer posts a notification.
  if (LayerNeedsReplacingPersistentIdentifier(*layer)) old = TextValue(kIdentifierKey, *layer);
  auto identifier = sdk::NewUpperCaseUUID();
  SetValueOnLayer(base::json::Value(identifier), kIdentifierKey, layer);
  auto object_id = layer->ObjectID();
  // The object id is what later copies are recognised by, so a layer without one is given one now.
  // If that yields nothing either, the identifier is stored alone.
  if (object_id.empty()) object_id = layer->GenerateObjectID();
  if (!object_id.empty()) {
    logging::Logger()->info("[{}] save objectID {}", NameOf(*layer), object_id);
    SetValueOnLayer(base::json::Value(object_id), kOriginalObjectIDKey, layer);
  }
  if (old && center_) {
    // Comes last, after the new values have been handed to the command.
    center_->Post({std::string(kPersistentIdentifierChangedNotification), this,
                   base::json::Map{{"layer", object_id}, {"old", *old}, {"new", identifier}}});
  }
  return identifier;
}

void SketchCommander::AssignPersistentIdentifiersToTree(hostapi::ModelObject& layer) {
  // A layer with a usable identifier keeps it, so repeating the walk on an unchanged tree assigns
  // nothing new.
  AssignPersistentIdentifier(&layer);
  if (!codec::SketchLayerUtils::LayerIsGroup(layer)) return;
  for (const auto& child : layer.Children()) AssignPersistentIdentifiersToTree(*child);
}

std::shared_ptr<hostapi::ModelObject> SketchCommander::FindLayerWithPersistentIdentifier(
    std::string_view identifier, const std::shared_ptr<hostapi::ModelObject>& root) const {
  if (!root) return nullptr;
  // An empty optional equals no text, so layers without an identifier do not match. A copy that
  // still carries the original's identifier is passed over for the same reason.
  if (FetchPersistentIdentifier(root.get()) == identifier) return root;
  if (!codec::SketchLayerUtils::LayerIsGroup(*root)) return nullptr;
  for (const auto& child : root->Children()) {
    if (auto found = FindLayerWithPersistentIdentifier(identifier, child)) return found;
  }
  return nullptr;
}

SketchDocumentService::SketchDocumentService(const std::shared_ptr<hostapi::Document>& document,
                                             std::shared_ptr<SketchCommander> commander)
    : document_(document), commander_(std::move(commander)) {}

std::vector<std::shared_ptr<hostapi::ModelObject>> SketchDocumentService::SelectedLayers() const {
  std::vector<std::shared_ptr<hostapi::ModelObject>> layers;
  auto document = document_.lock();
  if (!document) return layers;
  auto data = document->DocumentDataObject();
  for (const auto& id : document->SelectedLayerIDs()) {
    // Ids that resolve to no layer are dropped, so the result can be shorter than the selection.
    if (auto layer = data->LayerWithID(id)) layers.push_back(std::move(layer));
  }
  return layers;
}

void SketchDocumentService::Refresh() const {
  if (auto document = document_.lock()) document->RefreshCurrentView();
}

std::vector<std::shared_ptr<hostapi::ModelObject>> SketchDocumentService::SelectedLayersExcept(
    const std::vector<std::string>& class_names) const {
  // A document that is gone gives an empty list here, so the filter needs no check of its own.
  return codec::SketchLayerUtils::PickLayersExcept(class_names, SelectedLayers());
}

}  // namespace sketchplugin::runtime
