/*
 * Measures the layers of an XD document as upright boxes in their parent's coordinates, with y
 * growing downwards. parseShapeBounds picks a measuring function by layer type and shape kind;
 * groups call it again for their children and join the results. A result has three outcomes: an
 * error for data that should be there, no value for a layer that cannot be measured, or a box.
 * Unrotated layers mostly take their stored size at the translation, while rotated ones go through
 * points whose extremes form the box.
 */
#include "files/xd/bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>

#include "files/xd/internal/members.h"
#include "files/xd/svgpathparser/parser.h"

namespace files::xd {

namespace json = base::json;

namespace {

using internal::At;
using internal::NumberAt;
using internal::TextAt;
using Path = internal::KeyPath;

// A missing path and a different text both give false; callers cannot tell them apart.
bool TextIs(const json::Map& obj, Path path, std::string_view want) {
  const std::string* text = TextAt(obj, path);
  return text != nullptr && *text == want;
}

// The number at the path, or a failure with `message`.
base::Result<double> Require(const json::Map& obj, Path path, const char* message) {
  if (std::optional<double> v = NumberAt(obj, path)) return *v;
  return std::unexpected(base::Error::New(message));
}

// A layer without a transform, or with only one of the two offsets, counts as not moved along the
// missing axis.
point Translation(const json::Map& layer) {
  return {NumberAt(layer, {"transform", "tx"}).value_or(0), NumberAt(layer, {"transform", "ty"}).value_or(0)};
}

// Absent and zero are different answers: a stored rotation of 0 still takes the rotated branch of
// the callers, which for some shapes then requires the matrix.
std::optional<double> Rotation(const json::Map& layer) { return NumberAt(layer, {"meta", "ux", "rotation"}); }

double Radians(double degrees) { return std::numbers::pi * degrees / 180; }

// The box of a w by h rectangle at t turned by rho degrees, from its corners.
bounds RotatedBox(point t, double w, double h, double rho) {
  // Angles are negated because pointAtDistance counts them counter-clockwise on screen and rho
  // turns clockwise. For t = (0,0), w = 3, h = 4, rho = 90 the corners are (0,0), (-4,0), (-4,3)
  // and (0,3), a box at x -4, y 0, 4 wide and 3 high. The third point is the far corner, reached
  // along the diagonal.
  return generateBoundsFromPoints({
      t,
      pointAtDistance(t.x, t.y, h, -90 - rho),
      pointAtDistance(t.x, t.y, std::sqrt(w * w + h * h), -rho - 180 * std::atan(h / w) / std::numbers::pi),
      pointAtDistance(t.x, t.y, w, -rho),
  });
}

// A box of w by h at the translation, turned when the layer has a rotation.
bounds Box(const json::Map& layer, double w, double h) {
  // The translation is the layer's own top left corner, and the turn is made about that corner,
  // not about the centre.
  const point t = Translation(layer);
  if (std::optional<double> rho = Rotation(layer)) return RotatedBox(t, w, h, *rho);
  return {t.x, t.y, w, h};
}

// A local point mapped to the parent by the translation and the matrix.
point ToParent(point t, const rotationalMatrix& m, double u, double v) {
  // With a and d at 1 and b and c at 0 this is plain addition of the local point to the
  // translation. The signs differ from the polygon's formula, which takes v with y upwards.
  return {t.x + m.a * u - m.b * v, t.y - m.c * u + m.d * v};
}

}  // namespace

json::Map bounds::Map() const { return json::Map{{"x", x}, {"y", y}, {"width", width}, {"height", height}}; }

// The angle is in degrees. The sine is subtracted because y grows downwards: distance 10 at -90
// from (0,0) lands at (0,10), apart from rounding.
point pointAtDistance(double x, double y, double distance, double angle) {
  const double r = Radians(angle);
  return {x + std::cos(r) * distance, y - std::sin(r) * distance};
}

bounds generateBoundsFromPoints(const std::vector<point>& points) {
  // Starting from infinities lets the first point set all four limits. With no points the box
  // stays infinite, which parseShapeBounds turns into no value.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double min_x = kInf, min_y = kInf, max_x = -kInf, max_y = -kInf;
  for (const point& p : points) {
    // Comparisons with NaN are false, so such a coordinate leaves the limits as they are.
    if (p.x < min_x) min_x = p.x;
    if (p.y < min_y) min_y = p.y;
    if (p.x > max_x) max_x = p.x;
    if (p.y > max_y) max_y = p.y;
  }
  return {min_x, min_y, max_x - min_x, max_y - min_y};
}

// Gives half the width and half the height of the upright box around an ellipse turned about its
// centre. For rx = 3, ry = 1 and 90 degrees it is 1 and 3. Sine and cosine are squared, so the
// sign of the angle makes no difference.
std::pair<double, double> generateRotatedEllipseBounds(double rx, double ry, double angle) {
  const double r = Radians(angle);
  const double sin2 = std::pow(std::sin(r), 2), cos2 = std::pow(std::cos(r), 2);
  return {std::sqrt(ry * ry * sin2 + rx * rx * cos2), std::sqrt(ry * ry * cos2 + rx * rx * sin2)};
}

// Called only for rotated shapes, so an unrotated layer may lack the matrix. The first missing
// entry ends the read with its own message.
base::Result<rotationalMatrix> getRotationalMatrix(const json::Map& layer) {
  rotationalMatrix m;
  ASSIGN_OR_RETURN(m.a, Require(layer, {"transform", "a"}, "rotation matrix a is not a float"));
  ASSIGN_OR_RETURN(m.b, Require(layer, {"transform", "b"}, "rotation matrix b is not a float"));
  ASSIGN_OR_RETURN(m.c, Require(layer, {"transform", "c"}, "rotation matrix c is not a float"));
  ASSIGN_OR_RETURN(m.d, Require(layer, {"transform", "d"}, "rotation matrix d is not a float"));
  return m;
}

BoundsResult parseShapeBounds(const json::Map& layer) {
  // Wrapped in a lambda so that its many returns all pass through the finite check at the end.
  auto measured = [&]() -> BoundsResult {
    const std::string* type = TextAt(layer, {"type"});
    if (type == nullptr) return std::nullopt;
    if (*type == "text") return parseTextBounds(layer);
    if (*type == "group") {
      // Must be asked before the general group case: a repeat grid has a stored size, and its
      // children are not measured.
      if (TextIs(layer, {"meta", "ux", "nameL10N"}, "SHAPE_REPEAT_GRID")) return parseRepeatGridBounds(layer);
      return parseGroupBounds(layer);
    }
    if (*type != "shape") return std::nullopt;
    // The kind name takes precedence over the shape type; a name that is not in this list falls
    // through to the type below.
    if (const std::string* name = TextAt(layer, {"meta", "ux", "nameL10N"})) {
      if (*name == "SHAPE_LINE") return parseLineBounds(layer);
      if (*name == "SHAPE_PATH") return parsePathBounds(layer);
      if (*name == "SHAPE_ELLIPSE") return parseEllipseBounds(layer);
      if (*name == "SHAPE_POLYGON") return parsePolygonBounds(layer);
      if (*name == "SHAPE_RECTANGLE") return parseRectangleBounds(layer);
    }
    // Path and compound shapes are measured only by their kind name.
    const std::string* shape = TextAt(layer, {"shape", "type"});
    if (shape == nullptr) return std::nullopt;
    if (*shape == "line") return parseLineBounds(layer);
    if (*shape == "rect") return parseRectangleBounds(layer);
    if (*shape == "circle" || *shape == "ellipse") return parseEllipseBounds(layer);
    if (*shape == "polygon") return parsePolygonBounds(layer);
    return std::nullopt;
  };
  BoundsResult result = measured();
  // The first test excludes an error, the second a layer without a box; only then may the box be
  // read.
  if (result && *result) {
    const bounds& b = **result;
    // Catches boxes made from no usable points, such as those of a rotated polygon with an empty
    // point list, before a group can join them with its other children.
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height)) {
      return std::nullopt;
    }
  }
  return result;
}

// Keeps the union of the children as edges rather than sizes, then converts once at the end.
// Children at (10,10) sized 20 by 20 and at (0,5) sized 5 by 5 give edges 0, 5, 30, 30; with the
// group at (100,100) the result is (100,105), 30 by 25.
BoundsResult parseGroupBounds(const json::Map& layer) {
  const json::Value* children = At(layer, {"group", "children"});
  if (children == nullptr || !children->IsList()) {
    return std::unexpected(base::Error::New("could not find group children"));
  }
  std::optional<bounds> box;  // x, y, right and bottom of the children so far
  for (const json::Value& child : children->AsList()) {
    const json::Map* object = child.IfMap();
    if (object == nullptr) return std::unexpected(base::Error::New("could not parse group child"));
    BoundsResult measured = parseShapeBounds(*object);
    // An error in one child fails the whole group, and nested groups wrap it once per level; a
    // child without a box is only skipped.
    if (!measured) return std::unexpected(base::Wrap(measured.error(), "could not find bounds for group child"));
    if (!*measured) continue;
    const bounds& b = **measured;
    if (!box) {
      // The first box replaces the empty state instead of being joined with a zero box, which
      // would wrongly pull the origin into the union.
      box = bounds{b.x, b.y, b.x + b.width, b.y + b.height};
      continue;
    }
    box->x = std::min(box->x, b.x);
    box->y = std::min(box->y, b.y);
    box->width = std::max(box->width, b.x + b.width);
    box->height = std::max(box->height, b.y + b.height);
  }
  const point t = Translation(layer);
  // A group with nothing measurable still has a place: a box of no size at its translation, which
  // counts in the union of an enclosing group.
  if (!box) return bounds{t.x, t.y, 0, 0};
  return bounds{t.x + box->x, t.y + box->y, box->width - box->x, box->height - box->y};
}

BoundsResult parseRepeatGridBounds(const json::Map& layer) {
  // The size comes from the grid's metadata, so the group's children need not be present or valid.
  ASSIGN_OR_RETURN(const double w, Require(layer, {"meta", "ux", "repeatGrid", "width"}, "repeat grid width is not a float"));
  ASSIGN_OR_RETURN(const double h, Require(layer, {"meta", "ux", "repeatGrid", "height"}, "repeat grid height is not a float"));
  const point t = Translation(layer);
  return bounds{t.x, t.y, w, h};
}

// Finds the largest y of the text runs, which lie three lists deep: paragraphs, lines, runs.
// Levels of the wrong kind are skipped, and the search starts at 0, so text without runs or with
// only negative values has height 0.
base::Result<double> parseTextHeight(const json::Map& layer) {
  double height = 0;
  const json::Value* paragraphs = At(layer, {"text", "paragraphs"});
  if (paragraphs == nullptr || !paragraphs->IsList()) return height;
  for (const json::Value& paragraph : paragraphs->AsList()) {
    const json::Value* lines = paragraph.Find("lines");
    if (lines == nullptr || !lines->IsList()) continue;
    for (const json::Value& line : lines->AsList()) {
      if (!line.IsList()) continue;
      for (const json::Value& run : line.AsList()) {
        const json::Value* y = run.Find("y");
        if (y != nullptr && y->IsNumber() && y->AsNumber() > height) height = y->AsNumber();
      }
    }
  }
  return height;
}

BoundsResult parseTextBounds(const json::Map& layer) {
  const std::string* frame = TextAt(layer, {"text", "frame", "type"});
  // Without a known frame type there is no rule for the size, so the layer counts as unmeasured,
  // not as an error.
  if (frame == nullptr) return std::nullopt;
  if (*frame == "area") {
    ASSIGN_OR_RETURN(const double w, Require(layer, {"text", "frame", "width"}, "text width is not a float"));
    ASSIGN_OR_RETURN(const double h, Require(layer, {"text", "frame", "height"}, "text height is not a float"));
    return Box(layer, w, h);
  }
  // The frame stores only a width that can be relied on here; the height comes from the position
  // of the deepest run.
  if (*frame == "autoHeight") {
    ASSIGN_OR_RETURN(const double w, Require(layer, {"text", "frame", "width"}, "text width is not a float"));
    base::Result<double> h = parseTextHeight(layer);
    if (!h) return std::unexpected(base::Wrap(h.error(), "could not parse text height"));
    return Box(layer, w, *h);
  }
  if (*frame == "positioned") {
    // Point text: no width, from one font size above the translation to one
    // font size below the deepest run.
    ASSIGN_OR_RETURN(const double size, Require(layer, {"style", "font", "size"}, "font size is not a float"));
    base::Result<double> h = parseTextHeight(layer);
    if (!h) return std::unexpected(base::Wrap(h.error(), "could not parse text height"));
    const point t = Translation(layer);
    // Adding the size to the height makes up for starting one size higher. With ty = 100, size 20
    // and the deepest run at 48 the box starts at 80 and is 68 high, so it ends at 148.
    return bounds{t.x, t.y - size, 0, *h + size};
  }
  return std::nullopt;
}

BoundsResult parseRectangleBounds(const json::Map& layer) {
  ASSIGN_OR_RETURN(const double w, Require(layer, {"shape", "width"}, "rectangle width is not a float"));
  ASSIGN_OR_RETURN(const double h, Require(layer, {"shape", "height"}, "rectangle height is not a float"));
  return Box(layer, w, h);
}

BoundsResult parseEllipseBounds(const json::Map& layer) {
  ASSIGN_OR_RETURN(const double cx, Require(layer, {"shape", "cx"}, "ellipse cx is not a float"));
  ASSIGN_OR_RETURN(const double cy, Require(layer, {"shape", "cy"}, "ellipse cy is not a float"));
  double rx, ry;
  // A circle stores a single radius, which serves for both axes; only without it are both rx and
  // ry required.
  if (std::optional<double> r = NumberAt(layer, {"shape", "r"})) {
    rx = ry = *r;
  } else {
    ASSIGN_OR_RETURN(rx, Require(layer, {"shape", "rx"}, "ellipse rx is not a float"));
    ASSIGN_OR_RETURN(ry, Require(layer, {"shape", "ry"}, "ellipse ry is not a float"));
  }
  const point t = Translation(layer);
  const std::optional<double> rho = Rotation(layer);
  // The box runs from the translation to the far edge of the ellipse. With cx = rx = 50 and cy =
  // ry = 30 that is the full 100 by 60.
  if (!rho) return bounds{t.x, t.y, cx + rx, cy + ry};
  ASSIGN_OR_RETURN(const rotationalMatrix m, getRotationalMatrix(layer));
  // The centre has to go through the matrix, since the turn moves it; the radii need only the
  // angle.
  const point c = ToParent(t, m, cx, cy);
  const auto [hw, hh] = generateRotatedEllipseBounds(rx, ry, -*rho);
  // The four points are the middles of the box's sides, enough to fix its extremes.
  return generateBoundsFromPoints({{c.x, c.y + hh}, {c.x, c.y - hh}, {c.x + hw, c.y}, {c.x - hw, c.y}});
}

// An unrotated line needs only the size of its two differences, so the direction in which it was
// drawn does not matter. A rotated one is rebuilt from its centre, half its length and its
// direction.
BoundsResult parseLineBounds(const json::Map& layer) {
  ASSIGN_OR_RETURN(const double x1, Require(layer, {"shape", "x1"}, "line x1 is not a float"));
  ASSIGN_OR_RETURN(const double y1, Require(layer, {"shape", "y1"}, "line y1 is not a float"));
  ASSIGN_OR_RETURN(const double x2, Require(layer, {"shape", "x2"}, "line x2 is not a float"));
  ASSIGN_OR_RETURN(const double y2, Require(layer, {"shape", "y2"}, "line y2 is not a float"));
  const double dx = x2 - x1, dy = y2 - y1;
  const point t = Translation(layer);
  const std::optional<double> rho = Rotation(layer);
  if (!rho) return bounds{t.x, t.y, std::abs(dx), std::abs(dy)};
  ASSIGN_OR_RETURN(const rotationalMatrix m, getRotationalMatrix(layer));
  const point c = ToParent(t, m, std::abs(dx) / 2, std::abs(dy) / 2);
  const double half = 0.5 * std::sqrt(dx * dx + dy * dy);
  // The line's own slope is added to the layer's rotation. A vertical line divides by zero, and
  // the arctangent of infinity gives the right 90 degrees. A line of no length gives NaN, hence no
  // usable points and, through parseShapeBounds, no box.
  const double direction = *rho + std::atan(dy / dx) * 180 / std::numbers::pi;
  // The ends lie opposite each other about the centre, so the box is the same whether the angle is
  // counted upwards or downwards. With differences 3 and 4 and no turn, half is 2.5 and the box is
  // 3 by 4.
  return generateBoundsFromPoints(
      {pointAtDistance(c.x, c.y, half, direction - 180), pointAtDistance(c.x, c.y, half, direction)});
}

BoundsResult parsePolygonBounds(const json::Map& layer) {
  ASSIGN_OR_RETURN(const double w, Require(layer, {"shape", "uxdesign#width"}, "polygon width is not a float"));
  ASSIGN_OR_RETURN(const double h, Require(layer, {"shape", "uxdesign#height"}, "polygon height is not a float"));
  const point t = Translation(layer);
  // The vertices are read only for a rotated polygon; otherwise the stored width and height are
  // enough.
  if (!Rotation(layer)) return bounds{t.x, t.y, w, h};
  ASSIGN_OR_RETURN(const rotationalMatrix m, getRotationalMatrix(layer));
  const json::Value* points = At(layer, {"shape", "points"});
  if (points == nullptr || !points->IsList()) return std::unexpected(base::Error::New("polygon points is not a slice"));
  // Each vertex is centred in the box with y up, then turned about the box's
  // centre in the parent.
  const point centre = ToParent(t, m, w / 2, h / 2);
  std::vector<point> mapped;
  for (const json::Value& vertex : points->AsList()) {
    const json::Value* px = vertex.Find("x");
    if (px == nullptr || !px->IsNumber()) return std::unexpected(base::Error::New("x value of a point is not a float"));
    const json::Value* py = vertex.Find("y");
    if (py == nullptr || !py->IsNumber()) return std::unexpected(base::Error::New("y value of a point is not a float"));
    // For a 10 by 10 box the vertex (0,0) becomes u = -5, v = 5. With a matrix that turns nothing
    // the centre is t + (5,5), and the vertex maps back to t itself.
    const double u = px->AsNumber() - w / 2, v = h / 2 - py->AsNumber();
    mapped.push_back({centre.x + m.a * u + m.b * v, centre.y - (m.c * u + m.d * v)});
  }
  // Uses the turned vertices, not the turned corners of the box, so the result fits the polygon
  // closely. An empty list leaves the box infinite.
  return generateBoundsFromPoints(mapped);
}

BoundsResult parsePathBounds(const json::Map& layer) {
  const std::string* data = TextAt(layer, {"shape", "path"});
  // A path without its data is an error, unlike a shape of unknown kind, because the name has
  // already said what it must contain.
  if (data == nullptr) return std::unexpected(base::Error::New("shape svg path data is invalid"));
  base::Result<svgpathparser::SVGPath> path = svgpathparser::ParsePath(*data);
  if (!path) return std::unexpected(base::Wrap(path.error(), "could not parse SVG"));
  const svgpathparser::SVGBounds box = path->CalculateBounds();
  const point t = Translation(layer);
  // The box of the path data is in local coordinates and need not start at 0, so its own offset is
  // added to the translation.
  return bounds{t.x + box.X, t.y + box.Y, box.Width, box.Height};
}

}  // namespace files::xd
