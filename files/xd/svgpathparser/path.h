// SVG path data as commands, and the box that holds a path.
#pragma once

#include <vector>

namespace files::xd::svgpathparser {

struct SVGPoint {
  double X = 0;
  double Y = 0;
};

struct SVGCommand {
  char32_t Command = 0;                   // M, m, L, l, C or c
  std::vector<double> Parameters = {};    // every number read after the letter
  std::vector<SVGPoint> Points = {};      // the on-path points
  std::vector<SVGPoint> ControlPoints = {};  // curves: the first two pairs

  // A lower-case letter: the points are relative to the current point.
  bool IsRelative() const;
};

// The axis-aligned box of a path.
struct SVGBounds {
  double X, Y, Width, Height;
};

struct SVGPath {
  std::vector<SVGCommand> Commands = {};

  // The box of every point and of the extremes of every curve, starting from
  // (0, 0). An empty path gives X = Y = the largest double and Width = Height
  // = minus infinity. Never fails.
  SVGBounds CalculateBounds() const;
};

// The extreme points of the cubic from `start` to `end` over the two control
// points: the roots of each axis' derivative strictly inside (0, 1), x roots
// first, each evaluated on both axes. An axis whose cubic term is 0 gives none.
std::vector<SVGPoint> getCurveExtremes(SVGPoint control1, SVGPoint control2, SVGPoint start, SVGPoint end);

}  // namespace files::xd::svgpathparser
