/*
 * Turns one object of a stored Sketch file into an inspection result by a recursive walk that
 * starts at the inspected object. buildLayers files a record per layer in Layers, then descends
 * into an instance's symbol master, the children and, through buildOverrides, symbols swapped in
 * by overrides. Layers is shared by the whole walk: it stops repeat visits, tells a layer about
 * its previous sibling and holds the inspected layer's record, on which colours and text styles
 * are counted. So the ids must be set and that record filed before anything is counted. Rulers and
 * grids come afterwards, from the inspected object alone.
 */
#include "zub/json/jsonv1/inspect_data.h"

#include <algorithm>
#include <utility>

#include "base/json/encode.h"
#include "base/json/members.h"
#include "base/number.h"
#include "foundation/plog/plog.h"
#include "foundation/ravenclient/ravenclient.h"
#include "zub/inspect/layer_style.h"
#include "zub/inspect/style.h"
#include "zub/inspect/text.h"

namespace zub::json::jsonv1 {

namespace {

using base::json::BoolAt;
using base::json::List;
using base::json::ListAt;
using base::json::Map;
using base::json::MapAt;
using base::json::NumberAt;
using base::json::TextAt;
using base::json::Value;
using zub::file::sketch::Object;
using zub::file::sketch::ObjectPtr;
using zub::file::sketch::Table;
using namespace zub::inspect;

// The names of a table's styles by id: each object's meta name.
StyleNames NamesOf(const Table& table) {
  // The lambda keeps a reference to the table and hands out pointers into its objects, so the file
  // must outlive the returned lookup. A missing id and an entry with a null object both give null.
  return [&table](std::string_view id) -> const std::string* {
    auto it = table.find(id);
    return it == table.end() || !it->second ? nullptr : &it->second->Meta.Name;
  };
}

const Object* Find(const Table& table, std::string_view id) {
  auto it = table.find(id);
  return it == table.end() || !it->second ? nullptr : it->second.get();
}

// The layer data of an object: a foreign symbol's master, and a foreign
// style's local copy, stand for the object.
Map LayerData(const Object& object) {
  Map data = object.Data ? *object.Data : Map();
  if (const Map* master = MapAt(data, {"symbolMaster"})) data = *master;
  if (const Map* local = MapAt(data, {"localSharedStyle"})) data = *local;
  return data;
}

// An override map holding one member under "properties".
OverrideMap PropertiesOverride(std::string_view key, OverrideValue value) {
  auto properties = std::make_shared<OverrideMap>();
  properties->emplace(key, std::move(value));
  OverrideMap map;
  map.emplace("properties", std::move(properties));
  return map;
}

LayerLink BackLink() {
  LayerLink link;
  link.Previous = true;
  return link;
}

LayerLink LinkTo(LayerDescriptor target, std::optional<double> animation, bool fixed) {
  LayerLink link;
  link.Target = std::move(target);
  link.Animation = animation;
  link.FixPositionWhenScrolling = fixed;
  return link;
}

// The colours of paints (borders or fills): each paint's own colour, then
// its gradient's stops.
template <class Paint>
void IndexPaintColors(ColorIndex& index, const std::vector<Paint>& paints) {
  for (const Paint& paint : paints) {
    index.Add(paint.Color);
    if (paint.Gradient) index.AddList(paint.Gradient->Colors());
  }
}

void IndexShadowColors(ColorIndex& index, const std::vector<Shadow>& shadows) {
  for (const Shadow& shadow : shadows) index.Add(shadow.Color);
}

}  // namespace

InspectData NewInspectData(const InspectDataParams& params) {
  InspectData data;
  // The ids and the asset URL come before buildLayers, which compares each object with LayerID,
  // looks up the shared indexes by it and puts the ids into image URLs. File and Object are
  // dereferenced unchecked, so both must be non-null.
  data.ProjectID = params.ProjectID;
  data.BranchID = params.BranchID;
  data.SHA = params.SHA;
  data.FileID = params.File->Info.ID;
  data.LayerID = params.Object->Meta.ID;
  data.assetURL_ = params.AssetURL;
  data.buildLayers(params, *params.Object, "", "");
  data.buildRulerData(*params.Object);
  data.buildColumnGrid(*params.Object);
  data.buildGrid(*params.Object);
  return data;
}

InspectData NewLayerMapInspectData(const InspectIDs& ids, zub::inspect::LayerMap layers) {
  InspectData data;
  data.ProjectID = ids.ProjectID;
  data.BranchID = ids.BranchID;
  data.FileID = ids.FileID;
  data.SHA = ids.SHA;
  data.LayerID = ids.LayerID;
  data.Layers = std::move(layers);
  return data;
}

// Both accessors need the inspected layer's record in Layers with its indexes already made.
// buildLayers sees to that: it emplaces the indexes on the record and files the inspected layer,
// hidden or not, before it counts the first colour.
ColorIndex& InspectData::colorIndex() { return *Layers.at(LayerID).Properties.ColorIndex; }
TextStyleIndex& InspectData::textStyleIndex() { return *Layers.at(LayerID).Properties.TextStyleIndex; }

const std::set<std::string, std::less<>>& InspectData::layersInManifest(const InspectDataParams& params) {
  // The set is built once per InspectData and not refreshed, so later calls must pass the same
  // File. Emplacing it before the loop means that a manifest without layers is remembered too.
  if (!layersInManifest_) {
    layersInManifest_.emplace();
    for (const auto& page : params.File->Manifest.PageRefs) {
      for (const auto& item : page.Items) layersInManifest_->insert(item.ID);
    }
  }
  return *layersInManifest_;
}

LayerDescriptor InspectData::targetOf(const InspectDataParams& params, const std::string& layer_id) const {
  return LayerDescriptor{
      .ProjectID = params.ProjectID, .FileID = params.File->Info.ID, .BranchID = params.BranchID, .LayerID = layer_id};
}

void InspectData::buildLayers(const InspectDataParams& params, const Object& object, const std::string& parent_id,
                              const std::string& previous_sibling_id) {
  const std::string& id = object.Meta.ID;
  // The map doubles as the set of visited objects, which also ends any cycle
  // between symbols.
  if (Layers.contains(id)) return;
  const zub::file::sketch::File& file = *params.File;

  Layer record;
  record.ID = id;
  record.ParentID = parent_id;
  record.Properties.ColorIndex.emplace();
  record.Properties.TextStyleIndex.emplace();
  record.Properties.ResizingConstraint.emplace();
  const Map data = LayerData(object);

  if (const std::string* cls = TextAt(data, {"_class"})) {
    record.Type = *cls == "MSImmutableHotspotLayer" ? "hotspot" : *cls;
  }
  Properties& p = record.Properties;
  if (const std::string* name = TextAt(data, {"name"})) p.Name = *name;
  p.IsLocked = BoolAt(data, {"isLocked"}).value_or(false);
  p.IsVisible = BoolAt(data, {"isVisible"}).value_or(false);
  // A hidden layer ends here before it is filed, so its children, master and overrides are not
  // walked from it either. The inspected layer is exempt, because the shared indexes live on its
  // record.
  if (!p.IsVisible && id != LayerID) return;

  // Filed before any recursion, so that a symbol that leads back to this layer meets its record.
  // The references taken here are used again after the nested calls have added layers, which needs
  // a map whose insertions leave references to existing elements valid.
  Layer& layer = Layers.emplace(id, std::move(record)).first->second;
  Properties& props = layer.Properties;
  props.StyleName = ParseLayerStyleName(data, NamesOf(file.SharedLayerStyles), NamesOf(file.ForeignLayerStyles));
  props.HasClickThrough = BoolAt(data, {"hasClickThrough"}).value_or(false);
  props.HasClippingMask = BoolAt(data, {"hasClippingMask"}).value_or(false);
  props.Rotation = NumberAt(data, {"rotation"}).value_or(0);
  if (layer.Type == "rectangle") {
    if (const List* points = ListAt(data, {"points"})) {
      props.BorderRadius = NewBorderRadius(*points);
    } else if (const List* path_points = ListAt(data, {"path", "points"})) {
      props.BorderRadius = NewBorderRadius(*path_points);
    }
  }

  // Three outcomes: "back" gives a link without a target, the id of a layer on a page gives a link
  // with one, and any other destination gives none. Links is keyed by destination, so two layers
  // that lead to the same artboard share one equal entry.
  if (const std::string* destination = TextAt(data, {"flow", "destinationArtboardID"})) {
    if (*destination == "back") {
      props.Link = BackLink();
    } else if (layersInManifest(params).contains(*destination)) {
      LayerDescriptor target = targetOf(params, *destination);
      Links.insert_or_assign(*destination, target);
      props.Link = LinkTo(std::move(target), NumberAt(data, {"flow", "animationType"}),
                          BoolAt(data, {"isFixedToViewport"}).value_or(false));
    }
  }

  if (auto x = NumberAt(data, {"frame", "x"})) props.X = RoundForInspection(*x);
  if (auto y = NumberAt(data, {"frame", "y"})) props.Y = RoundForInspection(*y);
  if (auto height = NumberAt(data, {"frame", "height"})) props.Height = RoundForInspection(*height);
  if (auto width = NumberAt(data, {"frame", "width"})) props.Width = RoundForInspection(*width);
  if (auto mask = NumberAt(data, {"resizingConstraint"})) {
    props.ResizingConstraint->SetMask(base::SaturatingCast<uint64_t>(*mask));
  }
  props.Layout = ParseLayout(data);

  if (BoolAt(data, {"hasBackgroundColor"}).value_or(false) &&
      BoolAt(data, {"includeBackgroundColorInExport"}).value_or(false)) {
    if (const Map* background = MapAt(data, {"backgroundColor"})) {
      props.BackgroundColor = NewColorFromMap(*background);
      if (props.BackgroundColor) colorIndex().Add(props.BackgroundColor);
    }
  }
  if (auto blend = NumberAt(data, {"style", "contextSettings", "blendMode"})) props.BlendMode = *blend;
  // Stored as a fraction and reported as a percentage: 0.25 becomes 25.
  if (auto opacity = NumberAt(data, {"style", "contextSettings", "opacity"})) props.Opacity = *opacity * 100;
  if (const List* borders = ListAt(data, {"style", "borders"})) {
    props.Borders = BuildBorders(*borders);
    indexBorderColors(props.Borders);
  }
  if (const List* fills = ListAt(data, {"style", "fills"})) {
    props.Fills = BuildFills(*fills);
    setFillImageURLs(props.Fills);
    indexFillColors(props.Fills);
  }
  if (const List* formats = ListAt(data, {"exportOptions", "exportFormats"})) props.Assets = BuildAssets(*formats);
  if (const List* shadows = ListAt(data, {"style", "shadows"})) {
    // Created by whichever list comes first, so a layer with neither list has no Shadows made
    // here, and inner shadows do not wipe the outer ones.
    if (!props.Shadows) props.Shadows.emplace();
    props.Shadows->Outer = BuildShadows(*shadows);
    IndexShadowColors(colorIndex(), props.Shadows->Outer);
  }
  if (const List* inner = ListAt(data, {"style", "innerShadows"})) {
    if (!props.Shadows) props.Shadows.emplace();
    props.Shadows->Inner = BuildShadows(*inner);
    IndexShadowColors(colorIndex(), props.Shadows->Inner);
  }

  const textPropertiesParser parser{.Object = data,
                                    .SharedTextStyles = NamesOf(file.SharedTextStyles),
                                    .ForeignTextStyles = NamesOf(file.ForeignTextStyles)};
  const std::string* content = nullptr;
  // The object's version decides both how the parser reads the text and where the plain string
  // lies. The string is set on its own, even if the parser finds no text properties.
  if (object.Meta.Version < 2) {
    props.Text = parser.FromLegacyLayer();
    content = TextAt(data, {"attributedString", "decodedAttributedString", "NSString"});
  } else {
    props.Text = parser.FromLayer();
    content = TextAt(data, {"attributedString", "string"});
  }
  if (content != nullptr) props.TextContent = *content;
  textStyleIndex().Add(props.Text);
  if (props.Text && props.Text->Color) colorIndex().Add(props.Text->Color);

  // A layer without a parent is a root: the inspected layer, a symbol master or a symbol swapped
  // in by an override. Its stored frame position is dropped after being read, so an artboard at x
  // 1200 is reported at 0.
  if (parent_id.empty()) {
    props.X = 0;
    props.Y = 0;
  }
  if (!previous_sibling_id.empty()) {
    if (auto sibling = Layers.find(previous_sibling_id); sibling != Layers.end()) {
      const Properties& before = sibling->second.Properties;
      // A mask is handed on from sibling to sibling. With siblings a, b, c where a clips, b gets a
      // from the first test and c gets a through b from the second. The second test runs last, so
      // if b clips too, c still reports a.
      if (before.HasClippingMask) props.UnderClippingMask = previous_sibling_id;
      if (before.UnderClippingMask) props.UnderClippingMask = before.UnderClippingMask;
    }
  }

  if (const std::string* symbol_id = TextAt(data, {"symbolID"})) layer.SymbolID = *symbol_id;
  if (layer.Type == "symbolInstance" && layer.SymbolID.empty()) {
    const Map extras{{"projectId", ProjectID},
                     {"branchId", BranchID},
                     {"commitSha", SHA},
                     {"fileId", FileID},
                     {"layerId", LayerID},
                     {"rawData", base::json::Encode(Value(data)).value_or("")},
                     {"appVersion", params.AppVersion}};
    constexpr std::string_view kMissingSymbolID = "symbolInstance missing symbolID";
    foundation::ravenclient::Report(base::Error::New(std::string(kMissingSymbolID)), extras);
    foundation::plog::LogMap(kMissingSymbolID, extras);
  }

  const Object* master = nullptr;
  // The file's own symbols take precedence over foreign ones. If neither table knows the id, it is
  // translated through OriginalSymbolIDToSymbolID and both are searched again in the same order.
  if (!layer.SymbolID.empty()) {
    master = Find(file.Symbols, layer.SymbolID);
    if (master == nullptr) master = Find(file.ForeignSymbols, layer.SymbolID);
    if (master == nullptr) {
      auto mapped = file.OriginalSymbolIDToSymbolID.find(layer.SymbolID);
      const std::string original = mapped == file.OriginalSymbolIDToSymbolID.end() ? "" : mapped->second;
      master = Find(file.Symbols, original);
      if (master == nullptr) master = Find(file.ForeignSymbols, original);
    }
  }
  if (master != nullptr) {
    const std::string library_id = base::json::TextOrEmpty(master->Meta.Meta, {"foreignSymbol", "libraryId"});
    const LibraryFile* library = nullptr;
    if (params.ProjectMeta.Libraries) {
      auto it = params.ProjectMeta.Libraries->find(library_id);
      if (it != params.ProjectMeta.Libraries->end()) library = &it->second;
    }
    // A master whose library is listed in the project points to the original symbol in the
    // library's file. An empty project or branch there stands for the current one: a library with
    // FileID f and no ProjectID, inspected in project p, gives project p and file f. Without an
    // original symbol id the descriptor stays unset.
    if (library != nullptr) {
      layer.LibraryID = library_id;
      const Map stored = master->Data ? *master->Data : Map();
      if (const std::string* original = TextAt(stored, {"originalMaster", "symbolID"})) {
        layer.SymbolMasterDescriptor =
            LayerDescriptor{.ProjectID = library->ProjectID.empty() ? params.ProjectID : library->ProjectID,
                            .FileID = library->FileID,
                            .BranchID = library->BranchID.empty() ? params.BranchID : library->BranchID,
                            .LayerID = *original};
      }
    } else {
      layer.SymbolMasterDescriptor = targetOf(params, layer.SymbolID);
    }
    if (const std::string* name = TextAt(master->Meta.Meta, {"foreignSymbol", "sourceLibraryName"})) {
      layer.LibraryName = *name;
    }
    // Only an instance pulls in its master. The master becomes a root of its own in Layers, not a
    // child of the instance, and a second instance of the same symbol finds it there and adds
    // nothing.
    if (layer.Type == "symbolInstance") buildLayers(params, *master, "", "");
  }

  const std::string* previous = nullptr;
  for (const std::string& child_id : object.ChildIDs) {
    if (const Object* child = Find(file.Objects, child_id)) {
      buildLayers(params, *child, id, previous == nullptr ? std::string() : *previous);
      // Tests the map, not the call, so a hidden child, which buildLayers leaves out, is not
      // listed.
      if (Layers.contains(child_id)) layer.ChildIDs.push_back(child_id);
    }
    previous = &child_id;
  }
  // Children are built in stored order, because each needs its previous sibling's record for the
  // masks, and listed in reverse: stored a, b, c with b hidden gives c, a.
  std::reverse(layer.ChildIDs.begin(), layer.ChildIDs.end());

  if (layer.Type == "symbolInstance") layer.Properties.Overrides = buildOverrides(params, object);
}

void InspectData::indexBorderColors(const std::vector<Border>& borders) { IndexPaintColors(colorIndex(), borders); }

void InspectData::indexFillColors(const std::vector<Fill>& fills) { IndexPaintColors(colorIndex(), fills); }

void InspectData::indexSharedLayerStyleColors(const SharedLayerStyle& style) {
  indexBorderColors(style.Borders);
  indexFillColors(style.Fills);
  if (style.Shadows) {
    IndexShadowColors(colorIndex(), style.Shadows->Outer);
    IndexShadowColors(colorIndex(), style.Shadows->Inner);
  }
}

void InspectData::setFillImageURLs(std::vector<Fill>& fills) const {
  for (Fill& fill : fills) {
    // Fills without an image keep their URL untouched. For project p, branch b, commit s, file f
    // and image i the base is followed by /projects/p/branches/b/commits/s/files/f/images/i.
    if (fill.ImageID.empty()) continue;
    fill.ImageURL = assetURL_ + "/projects/" + ProjectID + "/branches/" + BranchID + "/commits/" + SHA + "/files/" +
                    FileID + "/images/" + fill.ImageID;
  }
}

void InspectData::buildRulerData(const Object& object) {
  const Map stored = object.Data ? *object.Data : Map();
  for (auto [key, ruler] :
       {std::pair{"horizontalRulerData", &HorizontalRulerData}, std::pair{"verticalRulerData", &VerticalRulerData}}) {
    const Map* data = MapAt(stored, {key});
    if (data == nullptr) continue;
    if (auto base = NumberAt(*data, {"base"})) ruler->Base = *base;
    if (const List* guides = ListAt(*data, {"guides"})) {
      for (const Value& guide : *guides) {
        if (!guide.IsNumber()) continue;
        // Made at the first number, so a list without numbers leaves Guides unset; 10, "x", 20
        // gives 10, 20.
        if (!ruler->Guides) ruler->Guides.emplace();
        ruler->Guides->push_back(guide.AsNumber());
      }
    }
  }
}

void InspectData::buildColumnGrid(const Object& object) {
  const Map stored = object.Data ? *object.Data : Map();
  const Map* layout = MapAt(stored, {"layout"});
  if (layout == nullptr) return;
  auto flag = [&](std::string_view key, bool& out) {
    if (auto b = BoolAt(*layout, {key})) out = *b;
  };
  auto number = [&](std::string_view key, double& out, bool rounded) {
    if (auto n = NumberAt(*layout, {key})) out = rounded ? RoundForInspection(*n) : *n;
  };
  zub::inspect::ColumnGrid& g = this->ColumnGrid;
  flag("isEnabled", g.IsEnabled);
  number("columnWidth", g.ColumnWidth, true);
  flag("drawHorizontal", g.DrawHorizontal);
  flag("drawHorizontalLines", g.DrawHorizontalLines);
  flag("drawVertical", g.DrawVertical);
  number("gutterHeight", g.GutterHeight, true);
  number("gutterWidth", g.GutterWidth, true);
  flag("guttersOutside", g.GuttersOutside);
  number("horizontalOffset", g.HorizontalOffset, true);
  number("numberOfColumns", g.NumberOfColumns, false);
  number("rowHeightMultiplication", g.RowHeightMultiplication, true);
  number("totalWidth", g.TotalWidth, true);
}

void InspectData::buildGrid(const Object& object) {
  const Map stored = object.Data ? *object.Data : Map();
  const Map* grid = MapAt(stored, {"grid"});
  if (grid == nullptr) return;
  if (auto enabled = BoolAt(*grid, {"isEnabled"})) Grid.IsEnabled = *enabled;
  if (auto size = NumberAt(*grid, {"gridSize"})) Grid.GridSize = *size;
  if (auto thick = NumberAt(*grid, {"thickGridTimes"})) Grid.ThickGridTimes = *thick;
}

OverridePermissions InspectData::getSymbolMasterOverridePermissions(const InspectDataParams& params,
                                                                    std::string_view symbol_id) const {
  OverridePermissions permissions;
  // Only the file's own symbols are searched. For a foreign or unknown master the map stays empty,
  // and buildOverride takes a path without an entry as allowed.
  const Object* master = Find(params.File->Symbols, symbol_id);
  if (master == nullptr || !master->Data) return permissions;
  const List* properties = ListAt(*master->Data, {"overrideProperties"});
  if (properties == nullptr) return permissions;
  for (const Value& element : *properties) {
    const Map* entry = element.IfMap();
    if (entry == nullptr) continue;
    const std::string* cls = TextAt(*entry, {"_class"});
    const std::string* name = TextAt(*entry, {"overrideName"});
    const std::optional<bool> can_override = BoolAt(*entry, {"canOverride"});
    // An entry counts only if all three members are there with the right type. If a name occurs
    // twice, the last entry wins.
    if (cls == nullptr || name == nullptr || !can_override) continue;
    OverrideProperties entry_properties;
    entry_properties.CanOverride = *can_override;
    entry_properties.Name = *name;
    entry_properties.Class = *cls;
    entry_properties.ID = std::string(symbol_id);
    permissions.insert_or_assign(*name, std::move(entry_properties));
  }
  return permissions;
}

OverrideMap InspectData::buildOverrides(const InspectDataParams& params, const Object& object) {
  OverrideMap overrides;
  const Map stored = object.Data ? *object.Data : Map();
  const std::string* symbol_id = TextAt(stored, {"symbolID"});
  const OverridePermissions permissions =
      symbol_id == nullptr ? OverridePermissions() : getSymbolMasterOverridePermissions(params, *symbol_id);
  const List* values = ListAt(stored, {"overrideValues"});
  if (values == nullptr) return overrides;
  for (const Value& element : *values) {
    const Map* entry = element.IfMap();
    if (entry == nullptr) continue;
    const std::string* name = TextAt(*entry, {"overrideName"});
    if (name == nullptr) continue;
    const Value* value = entry->Find("value");
    if (value == nullptr) continue;
    if (const std::string* text = value->IfText()) {
      buildOverridesRecursive(params, *name, *value, overrides, permissions);
      if (name->ends_with("symbolID")) {
        // The symbol put in place by the override is walked as a root, so its layers are in the
        // result next to those of the instance's original master.
        if (const Object* swapped = Find(params.File->Objects, *text)) buildLayers(params, *swapped, "", "");
      }
    } else if (value->IsMap()) {
      buildOverridesRecursive(params, *name, *value, overrides, permissions);
    }
  }
  return overrides;
}

void InspectData::buildOverridesRecursive(const InspectDataParams& params, std::string_view name, const Value& value,
                                          OverrideMap& map, const OverridePermissions& permissions) {
  // The permissions name whole override paths, so a nested override is
  // checked by its full name while it is filed segment by segment.
  OverrideMap* into = &map;
  std::string_view path = name;
  // For a/b/c_stringValue the loop steps through maps a and b, creating those that do not exist,
  // and leaves c_stringValue as the path. An existing map is reused, so overrides below the same
  // nested layer end up together; an entry of another kind is replaced.
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
    const std::string_view head = path.substr(0, slash);
    auto it = into->find(head);
    auto* nested = it == into->end() ? nullptr : std::get_if<std::shared_ptr<OverrideMap>>(&it->second);
    if (nested == nullptr || !*nested) {
      auto fresh = std::make_shared<OverrideMap>();
      into->insert_or_assign(std::string(head), fresh);
      into = fresh.get();
    } else {
      into = nested->get();
    }
    path = path.substr(slash + 1);
  }
  // Cuts off the property: c_stringValue is filed under c. Without an underscore find gives npos
  // and the whole segment is the key.
  const std::string key(path.substr(0, path.find('_')));
  std::optional<OverrideMap> built = buildOverride(params, path, name, value, permissions);
  if (!built) return;
  auto it = into->find(key);
  // Several overrides may concern one layer, such as c_stringValue and c_textStyle, so a later one
  // is merged into the entry of the first.
  if (auto* nested = it == into->end() ? nullptr : std::get_if<std::shared_ptr<OverrideMap>>(&it->second);
      nested != nullptr && *nested) {
    (*nested)->Merge(*built);
  } else {
    into->insert_or_assign(key, std::make_shared<OverrideMap>(std::move(*built)));
  }
}

std::optional<OverrideMap> InspectData::buildOverride(const InspectDataParams& params, std::string_view name,
                                                      std::string_view full_name, const Value& value,
                                                      const OverridePermissions& permissions) {
  const zub::file::sketch::File& file = *params.File;
  const std::string* text = value.IfText();
  // Symbol swaps are settled before the permissions are looked at, so canOverride does not stop
  // them. An id that Objects does not hold drops the override, whereas an empty one passes.
  if (text != nullptr && name.ends_with("symbolID")) {
    if (!text->empty() && Find(file.Objects, *text) == nullptr) return std::nullopt;
    return NewOverride(name, value);
  }
  // Stands ahead of the style and link branches, which have side effects: a refused override must
  // not count colours or add to Links.
  if (auto it = permissions.find(full_name); it != permissions.end() && !it->second.CanOverride) return std::nullopt;
  if (text != nullptr && name.ends_with("layerStyle")) {
    const Object* style_object = Find(file.Objects, *text);
    if (style_object == nullptr) return std::nullopt;
    // An unknown style id has dropped the override by now. An object that is known but does not
    // parse as a layer style falls through to NewOverride at the end, with the value as it was
    // stored.
    if (std::optional<SharedLayerStyle> style = NewSharedLayerStyle(style_object->Data ? *style_object->Data : Map())) {
      indexSharedLayerStyleColors(*style);
      auto properties = std::make_shared<OverrideMap>();
      properties->emplace("styleName", style->StyleName);
      properties->emplace("blendMode", style->BlendMode);
      properties->emplace("opacity", style->Opacity);
      properties->emplace("borders", style->Borders);
      properties->emplace("fills", style->Fills);
      properties->emplace("shadows", style->Shadows);
      OverrideMap map;
      map.emplace("properties", std::move(properties));
      return map;
    }
  }
  if (text != nullptr && name.ends_with("textStyle")) {
    const Object* style_object = Find(file.Objects, *text);
    if (style_object == nullptr) return std::nullopt;
    textPropertiesParser parser;
    parser.Object = style_object->Data ? *style_object->Data : Map();
    if (std::optional<TextProperties> properties = parser.FromSharedTextStyle()) {
      textStyleIndex().Add(properties);
      if (properties->Color) colorIndex().Add(properties->Color);
      return PropertiesOverride("text", std::move(*properties));
    }
  }
  if (text != nullptr && name.ends_with("flowDestination")) {
    if (*text == "back") return PropertiesOverride("link", BackLink());
    if (layersInManifest(params).contains(*text)) {
      constexpr std::string_view kSuffix = "_flowDestination";
      // Links is keyed by the overridden layer here, not by the destination as in buildLayers:
      // h_flowDestination with the value a gives the entry h, which targets a. A name without the
      // suffix is used whole.
      const std::string key(name.ends_with(kSuffix) ? name.substr(0, name.size() - kSuffix.size()) : name);
      LayerDescriptor target = targetOf(params, *text);
      Links.insert_or_assign(key, target);
      return PropertiesOverride("link", LinkTo(std::move(target), 0.0, false));
    }
  }
  // Reached by plain text such as a changed string, by map values, by destinations that lie on no
  // page and by styles that did not parse.
  return NewOverride(name, value);
}

}  // namespace zub::json::jsonv1
