/*
 * Computes the bounding box of a path. CalculateBounds walks the commands with a running current
 * point, turns relative coordinates into absolute ones and, for curves, also asks getCurveExtremes
 * where x or y turns around. That function writes each axis as a cubic polynomial in t, finds the
 * roots of its derivative and evaluates both axes there.
 */
#include "files/xd/svgpathparser/path.h"

#include <cmath>
#include <limits>

#include "files/xd/svgpathparser/internal/unicode.h"

namespace files::xd::svgpathparser {

namespace {

// The roots of the derivative 3A·t² + 2B·t + C inside (0, 1). With A = 0 the
// divisions give non-finite values, which the interval test drops.
void findSolutions(double a, double b, double c, std::vector<double>& roots) {
  // The quadratic formula for 3a, 2b and c. AppendRoots calls this only with a positive
  // discriminant, so the square root is real.
  const double root = std::sqrt(std::pow(2 * b, 2) - 12 * a * c);
  const double t1 = (root - 2 * b) / (6 * a);
  const double t2 = (-2 * b - root) / (6 * a);
  for (double t : {t1, t2}) {
    // Strict, since t = 0 and t = 1 are the curve's own ends.
    if (t > 0 && t < 1) roots.push_back(t);
  }
}

double bezier(double a, double b, double c, double d, double t) {
  return b * std::pow(t, 2) + a * std::pow(t, 3) + c * t + d;
}

struct Coefficients {
  double a, b, c, d;
};

// Example: 0, 20, 10, 0 gives a = 30, b = -90, c = 60, d = 0.
Coefficients PowerBasis(double p0, double p1, double p2, double p3) {
  return {p3 - 3 * p2 + 3 * p1 - p0, 3 * p2 - 6 * p1 + 3 * p0, 3 * p1 - 3 * p0, p0};
}

void AppendRoots(const Coefficients& k, std::vector<double>& roots) {
  // At zero the derivative never changes sign, so there is no turning point to add.
  if (std::pow(2 * k.b, 2) - 12 * k.a * k.c > 0) findSolutions(k.a, k.b, k.c, roots);
}

}  // namespace

bool SVGCommand::IsRelative() const { return internal::IsLower(Command); }

std::vector<SVGPoint> getCurveExtremes(SVGPoint control1, SVGPoint control2, SVGPoint start, SVGPoint end) {
  const Coefficients x = PowerBasis(start.X, control1.X, control2.X, end.X);
  const Coefficients y = PowerBasis(start.Y, control1.Y, control2.Y, end.Y);
  std::vector<double> roots;
  AppendRoots(x, roots);
  AppendRoots(y, roots);
  std::vector<SVGPoint> points;
  points.reserve(roots.size());
  for (double t : roots) points.push_back({bezier(x.a, x.b, x.c, x.d, t), bezier(y.a, y.b, y.c, y.d, t)});
  return points;
}

SVGBounds SVGPath::CalculateBounds() const {
  SVGPoint current;
  double min_x = std::numeric_limits<double>::max(), min_y = min_x;
  double max_x = -std::numeric_limits<double>::infinity(), max_y = max_x;
  // Strict comparisons: a NaN coordinate never becomes an extreme.
  auto take = [&](SVGPoint p) {
    if (p.X < min_x) min_x = p.X;
    if (p.Y < min_y) min_y = p.Y;
    if (p.X > max_x) max_x = p.X;
    if (p.Y > max_y) max_y = p.Y;
  };
  for (const SVGCommand& command : Commands) {
    const bool relative = command.IsRelative();
    const bool curve = command.Command == 'C' || command.Command == 'c';
    // The point is a copy, so shifting it leaves the path unchanged.
    for (SVGPoint point : command.Points) {
      std::vector<SVGPoint> extremes;
      if (curve && command.ControlPoints.size() >= 2) {
        // Every point of a curve command is measured against its first two
        // control pairs, later segments included.
        SVGPoint c1 = command.ControlPoints[0], c2 = command.ControlPoints[1], end = point;
        // Copies again: each segment must shift the original control pairs by its own current
        // point.
        if (relative) {
          for (SVGPoint* p : {&c1, &c2, &end}) {
            p->X += current.X;
            p->Y += current.Y;
          }
        }
        extremes = getCurveExtremes(c1, c2, current, end);
      }
      if (relative) {
        point.X += current.X;
        point.Y += current.Y;
      }
      take(point);
      for (const SVGPoint& e : extremes) take(e);
      // Updated per point, so relative points chain: "l 1 1 1 1" from (0, 0) visits (1, 1) and (2,
      // 2).
      current = point;
    }
  }
  return {min_x, min_y, max_x - min_x, max_y - min_y};
}

}  // namespace files::xd::svgpathparser
