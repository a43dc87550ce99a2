// The bounds of XD layer objects: the axis-aligned rectangle of a shape, a
// text, a group or a repeat grid in its parent's coordinates, as measured for
// the reader's meta records, the writer's previews and the layer inspection.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace files::xd {

struct bounds {
  double x, y, width, height;  // top-left corner, then size

  // A new map with the entries "x", "y", "width" and "height".
  base::json::Map Map() const;
};

struct point {
  double x, y;
};

// Every parse function takes a layer object of an artwork's graphic content
// and gives its bounds, no bounds (nullopt) for a kind it does not measure,
// or the first failure. A key that is missing or not of the kind read is
// "not a number"; translations default to 0.
using BoundsResult = base::Result<std::optional<bounds>>;

// By kind: texts, groups, repeat grids and shapes (line, path, ellipse,
// polygon, rectangle). Numbers that are not finite (an empty path, a rotated
// polygon without points, a rotated line of length 0) give no bounds, so that
// no infinity or NaN reaches a record.
BoundsResult parseShapeBounds(const base::json::Map& layer);

// The box of the measured children, moved by the group's translation; (tx, ty,
// 0, 0) when no child is measured. The group's rotation is not applied.
BoundsResult parseGroupBounds(const base::json::Map& layer);
BoundsResult parseRepeatGridBounds(const base::json::Map& layer);
// Area, auto-height and point ("positioned") text; other frames: no bounds.
BoundsResult parseTextBounds(const base::json::Map& layer);
BoundsResult parseRectangleBounds(const base::json::Map& layer);
// Not rotated: from the local origin to the right and bottom edges.
BoundsResult parseEllipseBounds(const base::json::Map& layer);
BoundsResult parseLineBounds(const base::json::Map& layer);
BoundsResult parsePolygonBounds(const base::json::Map& layer);
// The path data's box, translated; rotation is not applied.
BoundsResult parsePathBounds(const base::json::Map& layer);

// The largest baseline offset of the text's runs, at least 0. Never fails.
base::Result<double> parseTextHeight(const base::json::Map& layer);

struct rotationalMatrix {
  double a, b, c, d;
};
// transform/a, b, c and d, each required.
base::Result<rotationalMatrix> getRotationalMatrix(const base::json::Map& layer);

// The point at distance `distance` from (x, y) in the direction `angle`
// (degrees, counter-clockwise on screen).
point pointAtDistance(double x, double y, double distance, double angle);
// The box of the points; no points give (+inf, +inf, -inf, -inf).
bounds generateBoundsFromPoints(const std::vector<point>& points);
// The half-width and half-height of the box of an ellipse with radii rx, ry
// turned by `angle` degrees.
std::pair<double, double> generateRotatedEllipseBounds(double rx, double ry, double angle);

}  // namespace files::xd
