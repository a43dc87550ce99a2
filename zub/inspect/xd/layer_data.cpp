/*
 * Turns an XD object tree into a flat map of layer records, keyed by id and linked through parent
 * and child ids. The work takes two passes: the first walks the JSON depth first, stores a record
 * for each layer and notes its raw offset; the second walks the records and turns the offsets into
 * positions relative to the parent, for which the whole tree must be known. Meanwhile the colours
 * and text styles gather in two indexes shared by the tree, which end up on the root record. The
 * ids on the current path are kept to stop a tree that contains itself.
 */
#include "zub/inspect/xd/layer_data.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/text.h"
#include "files/xd/bounds.h"
#include "files/xd/color.h"
#include "foundation/logger/logger.h"

namespace zub::inspect::xd {

namespace {

namespace varnel = files::file::varnel;
using base::json::BoolAt;
using base::json::List;
using base::json::ListAt;
using base::json::Map;
using base::json::MapAt;
using base::json::NumberAt;
using base::json::TextAt;
using base::json::Value;

// These two types take their origin from their children in setOriginsRelativeToParent. Repeat
// grids and symbols are not included and keep the position given by their own offset.
bool IsGroupLike(std::string_view type) { return type == "group" || type == "shapeGroup"; }

// Logged with the stack where the position went astray.
void LogMissing(std::string_view what) {
  const base::Error err = base::Error::New(std::string(what));
  foundation::logger::Default()->Error(err.Message() + "\n" + err.Stack());
}

// Merges a failed parse and absent bounds into one empty result, so that callers need a single
// fallback: getOffset keeps the transform and getSize returns 0 by 0.
std::optional<files::xd::bounds> BoundsOf(const Map& data) {
  files::xd::BoundsResult bounds = files::xd::parseShapeBounds(data);
  return bounds.has_value() ? *bounds : std::nullopt;
}

}  // namespace

// Uses a new builder for each call, because build moves the map and the indexes out of it.
base::Result<LayerMap> LayerData(const varnel::File& file, std::string_view layer_id) {
  return layerDataBuilder(file).build(layer_id);
}

base::Result<LayerMap> layerDataBuilder::build(std::string_view layer_id) {
  auto found = file_.Objects.find(std::string(layer_id));
  // A key that is present but holds a null object is treated like an unknown id.
  if (found == file_.Objects.end() || !found->second) {
    return std::unexpected(base::Errorf("could not get layer {}", layer_id));
  }
  if (base::Error err = buildLayerMap(*found->second, nullptr)) {
    return std::unexpected(base::Wrap(err, "could not read layer data"));
  }
  // The records are keyed by the id in the object's meta, so that id has to equal layer_id. The
  // reference points into layerMap_ and is therefore used up before the map is moved out below.
  Layer& record = layerMap_.at(std::string(layer_id));
  std::set<std::string, std::less<>> done;
  setOriginsRelativeToParent(record, done);
  // Replaces the empty index that buildLayer gave the root. The other records keep their empty
  // ones.
  record.Properties.ColorIndex = std::move(colorIndex_);
  record.Properties.TextStyleIndex = std::move(textStyleIndex_);
  return std::move(layerMap_);
}

// Runs for the requested object only. Its descendants lie inside its JSON and go straight to
// buildLayerTree, so an object that cannot be read fails the whole build.
base::Error layerDataBuilder::buildLayerMap(varnel::Object& object, const Layer* parent) {
  base::Result<ObjectMeta> meta = object.Meta();
  if (!meta) return base::Wrap(meta.error(), "could not get object meta");
  auto* json_object = dynamic_cast<varnel::JSONObject*>(&object);
  // Declared outside the if because json_object points to it until the tree is built. The deleter
  // does nothing, since the object belongs to someone else and must outlive this wrapper.
  std::shared_ptr<varnel::JSONObject> wrapped;
  if (json_object == nullptr) {
    // An object read without the XD hooks: its bytes decoded here.
    wrapped = std::make_shared<varnel::JSONObject>(std::shared_ptr<varnel::Object>(&object, [](varnel::Object*) {}));
    json_object = wrapped.get();
  }
  base::Result<Map*> data = json_object->Data();
  if (!data) return base::Wrap(data.error(), "could not get object data");
  return buildLayerTree(**data, *meta, parent);
}

base::Error layerDataBuilder::buildLayerTree(const Map& data, const ObjectMeta& meta, const Layer* parent) {
  // The record is stored before its children are built, as they look their parent up by id. An id
  // that comes up again elsewhere in the tree replaces the earlier record.
  Layer& record = layerMap_.insert_or_assign(meta.ID, buildLayer(data, meta, parent)).first->second;
  // Holds the ids from the root down to this layer. It is erased again after the children, also
  // after an error, so a repeated id is refused only below itself and not among siblings.
  ancestors_.insert(meta.ID);
  base::Error err;
  // Can hold only for the root, because addChildren gives child layers a meta with nothing but an
  // id. The artboard's layers sit one level deeper, in the "artboard" member of its children.
  if (meta.Type == "artboard") {
    if (const List* children = ListAt(data, {"children"})) {
      for (const Value& child : *children) {
        if (const Map* artboard = child.IfMap(); artboard != nullptr && !err) {
          err = addChildren(*artboard, {"artboard", "children"}, record);
        }
      }
    }
  }
  if (!err) err = addChildren(data, {"group", "children"}, record);
  ancestors_.erase(meta.ID);
  return err;
}

base::Error layerDataBuilder::addChildren(const Map& data, base::json::KeyPath path, Layer& parent) {
  const List* children = ListAt(data, path);
  if (children == nullptr) return {};
  // The parent's record may move while its children are built, so its id is
  // what is kept.
  const std::string parent_id = parent.ID;
  // Goes through the list backwards, so children a, b, c are recorded as c, b, a.
  for (size_t i = children->Size(); i-- > 0;) {
    const Map* child = (*children)[i].IfMap();
    const std::string* id = child == nullptr ? nullptr : TextAt(*child, {"id"});
    // Entries that are not objects or have no text id are skipped together with everything below
    // them, as a record needs an id for its key.
    if (id == nullptr) continue;
    // Without this check a layer listed below itself would make the recursion go round until the
    // stack ran out.
    if (ancestors_.contains(*id)) return base::Wrapf(ErrLayerRepeatsAncestor, "layer {}", base::Quote(*id));
    layerMap_.at(parent_id).ChildIDs.push_back(*id);
    ObjectMeta meta;
    meta.ID = *id;
    if (base::Error err = buildLayerTree(*child, meta, &layerMap_.at(parent_id));
        base::Is(err, ErrLayerRepeatsAncestor)) {
      return err;
    }
  }
  return {};
}

// Fills in what the layer's own JSON and meta can tell. Child ids are added later by addChildren,
// and X and Y by setOriginsRelativeToParent once the tree is complete.
Layer layerDataBuilder::buildLayer(const Map& data, const ObjectMeta& meta, const Layer* parent) {
  Layer record;
  Properties& p = record.Properties;
  p.Name = buildName(data, meta, parent);
  p.ColorIndex.emplace();
  p.TextStyleIndex.emplace();
  record.Type = buildType(data, meta);
  record.ID = meta.ID;
  // Type and ParentID have to be set before getOffset and getSize run: an empty ParentID is how
  // these recognise the root.
  if (parent != nullptr) record.ParentID = parent->ID;

  if (record.Type == "text") {
    // A text layer's fill becomes its text colour and is not listed under Fills; a stroke is read
    // for text and other layers alike.
    auto [content, text] = buildTextProperties(data);
    p.TextContent = std::move(content);
    p.Text = std::move(text);
    textStyleIndex_.Add(p.Text);
  } else if (const Map* fill = MapAt(data, {"style", "fill"})) {
    if (std::optional<Fill> built = buildFill(*fill)) p.Fills = {std::move(*built)};
  }
  if (const Map* stroke = MapAt(data, {"style", "stroke"})) {
    if (std::optional<Border> built = buildBorder(*stroke)) p.Borders = {std::move(*built)};
  }
  if (const List* radii = ListAt(data, {"shape", "r"})) {
    std::vector<double> numbers;
    for (const Value& r : *radii) {
      if (r.IsNumber()) numbers.push_back(r.AsNumber());
    }
    // Entries that are not numbers were dropped above, so the list counts only if exactly four
    // numbers remain; otherwise no radius is taken from it.
    if (numbers.size() == 4) {
      p.BorderRadius = BorderRadius{
          .TopLeft = numbers[0], .TopRight = numbers[1], .BottomRight = numbers[3], .BottomLeft = numbers[2]};
    }
  }
  // Comes after the list of radii, so the single corner radius wins when both are present.
  if (auto radius = NumberAt(data, {"shape", "uxdesign#cornerRadius"})) {
    p.BorderRadius =
        BorderRadius{.TopLeft = *radius, .TopRight = *radius, .BottomRight = *radius, .BottomLeft = *radius};
  }
  p.Opacity = 100;
  p.IsVisible = true;
  // The source uses 0 to 1 and the record 0 to 100, so 0.5 becomes 50. An opacity of 0 also marks
  // the layer as not visible; without a value it is 100 and visible.
  if (auto opacity = NumberAt(data, {"style", "opacity"})) {
    p.Opacity = *opacity * 100;
    p.IsVisible = *opacity > 0;
  }
  p.IsLocked = BoolAt(data, {"meta", "ux", "locked"}).value_or(false);
  p.Rotation = NumberAt(data, {"meta", "ux", "rotation"}).value_or(0);

  auto [x, y] = getOffset(data, meta, record);
  // Kept apart from X and Y, because the second pass needs the raw offsets of ancestors and
  // children while it overwrites the positions.
  offsets_.insert_or_assign(record.ID, point{x, y});
  std::tie(p.Width, p.Height) = getSize(data, meta, record);
  return record;
}

layerDataBuilder::point layerDataBuilder::offsetOf(const std::string& id) const {
  auto it = offsets_.find(id);
  if (it != offsets_.end()) return it->second;
  LogMissing("missing expected layer offset; assuming offset of (0, 0)");
  return {};
}

// Adds up the offsets from the layer to the root. The root's offset is subtracted: with a root
// offset of 70, a direct child at 120 ends up at 50.
layerDataBuilder::point layerDataBuilder::calculateOffsetFromRootLayer(const Layer& record) {
  point sum = offsetOf(record.ID);
  // The records passed, so that a chain of parents that returns to one of
  // them ends.
  std::set<std::string, std::less<>> passed{record.ID};
  for (const Layer* current = &record; !current->ParentID.empty();) {
    auto parent = layerMap_.find(current->ParentID);
    // A broken chain is logged and gives the sum reached so far instead of failing the build.
    if (parent == layerMap_.end()) {
      LogMissing("missing expected layer from layer map");
      return sum;
    }
    if (!passed.insert(parent->first).second) return sum;
    const point offset = offsetOf(parent->first);
    // Only the root has an empty ParentID. Its offset is normally its place in the meta minus its
    // own origin, so subtracting it moves the sum into the root's frame.
    const double sign = parent->second.ParentID.empty() ? -1 : 1;
    sum.x += sign * offset.x;
    sum.y += sign * offset.y;
    current = &parent->second;
  }
  return sum;
}

// Here x and y are the position of the record itself, to which the children's offsets are added.
// For a group at (10, 10) with children at (5, 20) and (8, 3) the points are (15, 30) and (18,
// 13), and the result is (15, 13).
layerDataBuilder::point layerDataBuilder::findMinimumOriginOfChildLayers(const Layer& record, double x, double y,
                                                                         std::set<std::string, std::less<>>& met) {
  std::vector<point> points;
  met.insert(record.ID);
  for (const std::string& child_id : record.ChildIDs) {
    auto child = layerMap_.find(child_id);
    if (child == layerMap_.end()) {
      LogMissing("missing expected layer from layer map");
      break;
    }
    const point offset = offsetOf(child_id);
    // A nested group counts with the minimum of its own children. One that was already met counts
    // with its plain offset, which ends the recursion when child ids lead back to it.
    if (IsGroupLike(child->second.Type) && !met.contains(child_id)) {
      points.push_back(findMinimumOriginOfChildLayers(child->second, offset.x + x, offset.y + y, met));
    } else {
      points.push_back({offset.x + x, offset.y + y});
    }
  }
  if (points.empty()) return {};
  point min = points.front();
  // The smallest x and the smallest y are found separately, so the result can be a corner where no
  // child lies.
  for (const point& p : points) {
    min.x = std::min(min.x, p.x);
    min.y = std::min(min.y, p.y);
  }
  return min;
}

// Works in root coordinates first and makes them relative at the end. The set of done ids keeps a
// layer listed twice from being moved twice.
void layerDataBuilder::setOriginsRelativeToParent(Layer& record, std::set<std::string, std::less<>>& done) {
  done.insert(record.ID);
  point at;
  // The root skips this and keeps the default point, as it is the origin for the layers below it.
  if (!record.ParentID.empty()) {
    at = calculateOffsetFromRootLayer(record);
    if (IsGroupLike(record.Type)) {
      std::set<std::string, std::less<>> met;
      at = findMinimumOriginOfChildLayers(record, at.x, at.y, met);
    }
  }
  record.Properties.X = at.x;
  record.Properties.Y = at.y;
  for (const std::string& child_id : record.ChildIDs) {
    auto child = layerMap_.find(child_id);
    if (child != layerMap_.end() && !done.contains(child_id)) setOriginsRelativeToParent(child->second, done);
  }
  // Must stay after the loop over the children: each child subtracts this record's X and Y, which
  // have to be in root coordinates at that time. A child at 50 in a parent at 30 becomes 20, and
  // only then is the parent itself made relative.
  if (!record.ParentID.empty()) {
    if (auto parent = layerMap_.find(record.ParentID); parent != layerMap_.end()) {
      record.Properties.X -= parent->second.Properties.X;
      record.Properties.Y -= parent->second.Properties.Y;
    }
  }
}

std::pair<std::optional<std::string>, TextProperties> layerDataBuilder::buildTextProperties(const Map& data) {
  std::optional<std::string> content;
  TextProperties text;
  if (const Map* node = MapAt(data, {"text"})) {
    if (const std::string* raw = TextAt(*node, {"rawText"})) content = *raw;
    if (const std::string* frame = TextAt(*node, {"frame", "type"})) {
      // Fixed has three states: true for an area, false for positioned text, and absent when the
      // frame has another type or none.
      if (*frame == "area") text.Fixed = true;
      if (*frame == "positioned") text.Fixed = false;
    }
  }
  if (const Map* style = MapAt(data, {"style"})) {
    if (const Map* font = MapAt(*style, {"font"})) {
      if (const std::string* name = TextAt(*font, {"postscriptName"})) text.FontName = *name;
      text.FontSize = NumberAt(*font, {"size"});
    }
    if (const Map* attributes = MapAt(*style, {"textAttributes"})) {
      text.LineHeight = NumberAt(*attributes, {"lineHeight"});
      text.CharacterSpacing = NumberAt(*attributes, {"letterSpacing"});
      text.ParagraphSpacing = NumberAt(*attributes, {"paragraphAfterSpacing"});
      const std::string align = base::json::TextOrEmpty(*attributes, {"paragraphAlign"});
      // Any alignment other than right or center, a missing one included, becomes 0. Without
      // textAttributes both alignments stay absent instead.
      text.HorizontalAlignment = align == "right" ? 1 : align == "center" ? 2 : 0;
      text.VerticalAlignment = 0;
    }
    if (const Map* fill = MapAt(*style, {"fill"})) {
      if (std::optional<Fill> built = buildFill(*fill)) {
        text.Color = built->Color;
      } else {
        // A fill that is present but gives nothing usable becomes black with alpha 0. Colours from
        // buildFill are counted by buildColor; this one is not built there and has to be added to
        // the index here.
        text.Color = NewColorFromComponents(0, 0, 0, 0);
        colorIndex_.Add(text.Color);
      }
    }
  }
  return {std::move(content), std::move(text)};
}

// Gives no fill for an unknown or missing type, and also when the part that the type calls for is
// absent.
std::optional<Fill> layerDataBuilder::buildFill(const Map& data) {
  Fill fill;
  fill.Opacity = 100;
  const std::string type = base::json::TextOrEmpty(data, {"type"});
  if (type == "solid") {
    const Map* color = MapAt(data, {"color"});
    if (color == nullptr) return std::nullopt;
    fill.FillType = 0;
    fill.Color = buildColor(*color);
    return fill;
  }
  if (type == "pattern") {
    const std::string* href = TextAt(data, {"pattern", "href"});
    if (href == nullptr) return std::nullopt;
    fill.FillType = 4;
    fill.PatternFillType = 1;
    fill.ImageID = getResourceID(*href);
    return fill;
  }
  if (type == "gradient") {
    const Map* gradient = MapAt(data, {"gradient"});
    if (gradient == nullptr) return std::nullopt;
    fill.FillType = 1;
    fill.Gradient = buildGradient(*gradient);
    // Happens when the shared gradient cannot be found or is neither linear nor radial; the layer
    // then has no fill instead of an empty gradient.
    if (!fill.Gradient) return std::nullopt;
    return fill;
  }
  return std::nullopt;
}

// Type "none" or a missing colour means no border. Without a width the border is kept with
// thickness 0.
std::optional<Border> layerDataBuilder::buildBorder(const Map& data) {
  const std::string type = base::json::TextOrEmpty(data, {"type"});
  if (type == "none") return std::nullopt;
  const Map* color = MapAt(data, {"color"});
  if (color == nullptr) return std::nullopt;
  Border border;
  border.Color = buildColor(*color);
  border.Opacity = 100;
  const std::string align = base::json::TextOrEmpty(data, {"align"});
  border.Position = align == "inside" ? 1 : align == "outside" ? 2 : 0;
  border.Thickness = NumberAt(data, {"width"}).value_or(0);
  return border;
}

// Joins two sources: the coordinates come from the layer's own fill, the type and the stops from
// the shared gradient that "ref" names. Missing coordinates count as 0.
std::optional<Gradient> layerDataBuilder::buildGradient(const Map& data) {
  const std::string* ref = TextAt(data, {"ref"});
  if (ref == nullptr) return std::nullopt;
  std::optional<Map> shared = findSharedGradient(*ref);
  if (!shared) return std::nullopt;
  auto coordinate = [&](std::string_view key) { return NumberAt(data, {key}).value_or(0); };
  Gradient gradient;
  const std::string type = base::json::TextOrEmpty(*shared, {"type"});
  if (type == "linear") {
    gradient.GradientType = 0;
    gradient.From = {coordinate("x1"), coordinate("y1")};
    gradient.To = {coordinate("x2"), coordinate("y2")};
  } else if (type == "radial") {
    gradient.GradientType = 1;
    // A radial gradient sets only its centre, and To keeps its default.
    gradient.From = {coordinate("cx"), coordinate("cy")};
  } else {
    return std::nullopt;
  }
  if (const List* stops = ListAt(*shared, {"stops"})) {
    for (const Value& element : *stops) {
      const Map* stop = element.IfMap();
      if (stop == nullptr) continue;
      GradientStop built;
      built.Position = NumberAt(*stop, {"offset"}).value_or(0);
      // Stop colours go through buildColor and are counted again for each layer that uses the
      // shared gradient. A stop without a colour is kept with the default one.
      if (const Map* color = MapAt(*stop, {"color"})) built.Color = buildColor(*color);
      gradient.Stops.push_back(std::move(built));
    }
  }
  return gradient;
}

std::optional<Map> layerDataBuilder::findSharedGradient(std::string_view id) const {
  auto list = file_.Shared.find("gradient");
  if (list == file_.Shared.end()) return std::nullopt;
  for (const varnel::ObjectPtr& object : list->second) {
    auto json_object = std::dynamic_pointer_cast<varnel::JSONObject>(object);
    // Objects of another class are passed over. The first one with the right id decides: if its
    // data cannot be read, the search ends without a result.
    if (json_object == nullptr || json_object->ID() != id) continue;
    base::Result<Map*> data = json_object->Data();
    if (!data) return std::nullopt;
    return **data;
  }
  return std::nullopt;
}

// Finds the resource by name and returns its id with a file ending, so a PNG with id "ab" gives
// "ab.png". The first resource with the name decides; an unknown name or another type gives "".
std::string layerDataBuilder::getResourceID(std::string_view name) const {
  for (const auto& [key, resource] : file_.Resources) {
    if (!resource || resource->Name() != name) continue;
    const std::string type = resource->Type();
    if (type == "image/gif") return resource->ID() + ".gif";
    if (type == "image/png") return resource->ID() + ".png";
    if (type == "image/jpeg") return resource->ID() + ".jpg";
    return "";
  }
  return "";
}

// Brings the colour channels from 0 to 255 down to 0 to 1 and passes alpha on unchanged. Every
// colour that should be counted has to be built here or added to the index by hand.
Color layerDataBuilder::buildColor(const Map& data) {
  const files::xd::color c = files::xd::newColor(data);
  Color color = NewColorFromComponents(c.R / 255, c.G / 255, c.B / 255, c.Alpha);
  colorIndex_.Add(color);
  return color;
}

// The meta's name wins over the one in the JSON. An unnamed layer gets the fixed name only
// directly below a repeat grid; elsewhere the name stays empty.
std::string buildName(const Map& data, const varnel::ObjectMeta& meta, const Layer* parent) {
  if (!meta.Name.empty()) return meta.Name;
  std::string name = base::json::TextOrEmpty(data, {"name"});
  if (name.empty() && parent != nullptr && parent->Type == "repeatGrid") return "Repeat Group";
  return name;
}

std::string buildType(const Map& data, const varnel::ObjectMeta& meta) {
  if (meta.Type == "artboard") return "artboard";
  const std::string type = base::json::TextOrEmpty(data, {"type"});
  const std::string l10n = base::json::TextOrEmpty(data, {"meta", "ux", "nameL10N"});
  // Only a corner count of exactly 3 gives a triangle; a missing count gives a polygon.
  auto polygon = [&] {
    auto corners = NumberAt(data, {"shape", "uxdesign#cornerCount"});
    return corners && *corners == 3 ? "triangle" : "polygon";
  };
  if (type == "text") return "text";
  if (type == "group") {
    if (l10n == "SHAPE_GROUP") return "shapeGroup";
    if (l10n == "SHAPE_COMPONENT") {
      return BoolAt(data, {"meta", "ux", "isMaster"}).value_or(false) ? "symbolMaster" : "symbolInstance";
    }
    if (l10n == "SHAPE_REPEAT_GRID") return "repeatGrid";
    return "group";
  }
  if (type == "shape") {
    if (l10n == "SHAPE_LINE" || l10n == "SHAPE_PATH") return "shapePath";
    if (l10n == "SHAPE_ELLIPSE") return "oval";
    if (l10n == "SHAPE_POLYGON") return polygon();
    if (l10n == "SHAPE_RECTANGLE") return "rectangle";
    // Reached when nameL10N is missing or unknown, so the localisation name takes precedence over
    // the geometric type. If neither is known, the result is "layer".
    const std::string shape = base::json::TextOrEmpty(data, {"shape", "type"});
    if (shape == "line" || shape == "path") return "shapePath";
    if (shape == "rect") return "rectangle";
    if (shape == "circle" || shape == "ellipse") return "oval";
    if (shape == "polygon") return polygon();
  }
  return "layer";
}

// Starts from the transform. Layers outside the kPlaced types take the origin of their shape
// bounds instead, and keep the transform when there are none.
std::pair<double, double> getOffset(const Map& data, const varnel::ObjectMeta& meta, const Layer& record) {
  double x = NumberAt(data, {"transform", "tx"}).value_or(0);
  double y = NumberAt(data, {"transform", "ty"}).value_or(0);
  static constexpr std::string_view kPlaced[] = {"group", "shapeGroup", "repeatGrid", "symbolMaster", "symbolInstance"};
  if (std::find(std::begin(kPlaced), std::end(kPlaced), record.Type) == std::end(kPlaced)) {
    if (std::optional<files::xd::bounds> bounds = BoundsOf(data)) {
      x = bounds->x;
      y = bounds->y;
    }
  }
  if (record.ParentID.empty()) {
    auto meta_x = NumberAt(meta.Meta, {"x"});
    auto meta_y = NumberAt(meta.Meta, {"y"});
    // For the root the result is the difference between its place in the meta and its own origin:
    // 100 in the meta and 30 of its own give 70. Both coordinates must be present for this.
    if (meta_x && meta_y) return {*meta_x - x, *meta_y - y};
  }
  return {x, y};
}

std::pair<double, double> getSize(const Map& data, const varnel::ObjectMeta& meta, const Layer& record) {
  // The root takes its size from the meta only if width and height are both there; one alone is
  // ignored and the shape bounds are used.
  if (record.ParentID.empty()) {
    auto width = NumberAt(meta.Meta, {"width"});
    auto height = NumberAt(meta.Meta, {"height"});
    if (width && height) return {*width, *height};
  }
  if (std::optional<files::xd::bounds> bounds = BoundsOf(data)) return {bounds->width, bounds->height};
  return {0, 0};
}

}  // namespace zub::inspect::xd
