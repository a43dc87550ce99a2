/*
 * Checks the layer measuring functions against JSON texts with known boxes or failure messages.
 * Tables of cases go through RunCases, which decodes each text with Layer, passes the map to
 * parseShapeBounds and compares either the whole message or the four numbers. Starting at that
 * entry point makes a row check the choice by kind as well as the arithmetic. Functions whose raw
 * result the entry point would hide, and the small geometry helpers, are called directly.
 */
#include "files/xd/bounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/decode.h"
#include "base/json/encode.h"

namespace files::xd {
namespace {

namespace json = base::json;

// A text that does not decode is recorded as a failure and gives an empty map. EXPECT is needed
// because ASSERT returns without a value and so works only in void functions.
json::Map Layer(const std::string& text) {
  base::Result<json::Value> v = json::Decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  // A list or a number decodes without a failure but also ends as an empty map, which gives no
  // bounds. A row that expects no bounds must therefore hold an object, or it passes without
  // testing its kind.
  return v && v->IsMap() ? v->AsMap() : json::Map();
}

void ExpectNear(const bounds& got, const bounds& want, double tolerance) {
  EXPECT_NEAR(got.x, want.x, tolerance);
  EXPECT_NEAR(got.y, want.y, tolerance);
  EXPECT_NEAR(got.width, want.width, tolerance);
  EXPECT_NEAR(got.height, want.height, tolerance);
}

// A non-empty error decides the row and want is then not looked at, so failure rows leave it as
// {}.
struct Case {
  const char* name;
  const char* layer;
  std::string error;             // the whole message, or empty
  std::optional<bounds> want;    // nullopt: no bounds
};

// A failed ASSERT leaves this function, so the rows after it do not run, while a failed EXPECT
// lets them go on.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundsResult got = parseShapeBounds(Layer(c.layer));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Both must agree on having bounds before the double dereference below: the first star opens
    // the result, the second the optional.
    ASSERT_EQ(got->has_value(), c.want.has_value());
    // A turn computed with sine and cosine leaves rounding errors: the cosine of 90 degrees comes
    // out near 6e-17, not 0, so exact equality would be too strict.
    if (c.want) ExpectNear(**got, *c.want, 1e-9);
  }
}

// With y growing downward, a turn by 90 degrees takes (x, y) to (-y, x). The 100 by 50 rectangle
// then spans x from -50 to 0 and y from 0 to 100, and its translation (10, 20) gives (-40, 20, 50,
// 100). The rotated ellipse's centre (50, 25) goes to (-25 + 100, 50) = (75, 50); with half sizes
// 25 and 50 the box starts at (50, 0).
TEST(XdBounds, Kinds) {
  // The path's box follows the curve, not its control points: y(t) = 30t(1-t)(2-t) peaks at about
  // 11.547, well below the control point at 20. Point text starts one font size above its
  // baseline, 30 - 12 = 18, and is 12 + 14.4 = 26.4 high; runs of the wrong kind add nothing. The
  // group joins (0, 0, 10, 10) and (20, 5, 10, 10) into 30 by 15 and skips the path child, which
  // has no kind name. Nested translations add up: 10 + 1 = 11.
  RunCases({
      {"rectangle", R"({"type":"shape","shape":{"type":"rect","width":100,"height":50},"transform":{"tx":10,"ty":20}})",
       "", bounds{10, 20, 100, 50}},
      {"rotated rectangle", R"({"type":"shape","meta":{"ux":{"nameL10N":"SHAPE_RECTANGLE","rotation":90}},
        "shape":{"type":"rect","width":100,"height":50},"transform":{"tx":10,"ty":20}})", "", bounds{-40, 20, 50, 100}},
      {"unknown kind name falls back to the shape type", R"({"type":"shape","meta":{"ux":{"nameL10N":"SHAPE_FOO"}},
        "shape":{"type":"rect","width":1,"height":2}})", "", bounds{0, 0, 1, 2}},
      {"ellipse from the local origin", R"({"type":"shape","shape":{"type":"ellipse","cx":50,"cy":25,"rx":50,"ry":25},
        "transform":{"tx":3,"ty":4}})", "", bounds{3, 4, 100, 50}},
      {"rotated ellipse", R"({"type":"shape","meta":{"ux":{"rotation":90}},"shape":{"type":"ellipse","cx":50,"cy":25,
        "rx":50,"ry":25},"transform":{"a":0,"b":1,"c":-1,"d":0,"tx":100,"ty":0}})", "", bounds{50, 0, 50, 100}},
      {"circle: r wins over rx and ry", R"({"type":"shape","shape":{"type":"circle","cx":10,"cy":10,"r":10,"rx":1,"ry":1},
        "transform":{"tx":1,"ty":2}})", "", bounds{1, 2, 20, 20}},
      {"line", R"({"type":"shape","shape":{"type":"line","x1":10,"y1":0,"x2":0,"y2":10},"transform":{"tx":1,"ty":2}})", "",
       bounds{1, 2, 10, 10}},
      {"line the other way", R"({"type":"shape","meta":{"ux":{"nameL10N":"SHAPE_LINE"}},
        "shape":{"x1":0,"y1":0,"x2":10,"y2":10},"transform":{"tx":1,"ty":2}})", "", bounds{1, 2, 10, 10}},
      {"rotated line", R"({"type":"shape","meta":{"ux":{"rotation":90}},"shape":{"type":"line","x1":0,"y1":0,"x2":10,"y2":0},
        "transform":{"a":0,"b":1,"c":-1,"d":0,"tx":0,"ty":0}})", "", bounds{0, 0, 0, 10}},
      {"polygon box", R"({"type":"shape","shape":{"type":"polygon","uxdesign#width":10,"uxdesign#height":8,"points":5},
        "transform":{"tx":1,"ty":2}})", "", bounds{1, 2, 10, 8}},
      {"rotated polygon vertices", R"({"type":"shape","meta":{"ux":{"rotation":90}},"shape":{"type":"polygon",
        "uxdesign#width":10,"uxdesign#height":10,"points":[{"x":0,"y":0},{"x":10,"y":0},{"x":10,"y":10}]},
        "transform":{"a":0,"b":1,"c":-1,"d":0,"tx":0,"ty":0}})", "", bounds{-10, 0, 10, 10}},
      {"path", R"({"type":"shape","meta":{"ux":{"nameL10N":"SHAPE_PATH"}},"shape":{"type":"path",
        "path":"M 0 0 C 0 20 10 10 10 0"},"transform":{"tx":5,"ty":5}})", "", bounds{5, 5, 10, 11.547005383792515}},
      {"path shape without kind name", R"({"type":"shape","shape":{"type":"path","path":"M 0 0 L 1 1"}})", "", {}},
      {"compound shape", R"({"type":"shape","meta":{"ux":{"nameL10N":"SHAPE_UNION"}},"shape":{"type":"compound",
        "path":"M 0 0 L 1 1"}})", "", {}},
      {"point text", R"({"type":"text","text":{"frame":{"type":"positioned"},"paragraphs":[{"lines":[[{"y":0},{"y":14.4}],
        [{"y":"x"}, 3]]}, 5, {"lines": 1}]},"style":{"font":{"size":12}},"transform":{"tx":5,"ty":30}})", "",
       bounds{5, 18, 0, 26.4}},
      {"point text without paragraphs", R"({"type":"text","text":{"frame":{"type":"positioned"}},
        "style":{"font":{"size":12}},"transform":{"tx":5,"ty":30}})", "", bounds{5, 18, 0, 12}},
      {"area text", R"({"type":"text","text":{"frame":{"type":"area","width":100,"height":50}},"transform":{"tx":1}})",
       "", bounds{1, 0, 100, 50}},
      {"rotated area text", R"({"type":"text","meta":{"ux":{"rotation":90}},"text":{"frame":{"type":"area","width":100,
        "height":50}},"transform":{"tx":10,"ty":20}})", "", bounds{-40, 20, 50, 100}},
      {"auto-height text", R"({"type":"text","text":{"frame":{"type":"autoHeight","width":100},
        "paragraphs":[{"lines":[[{"y":-4},{"y":30}]]}]}})", "", bounds{0, 0, 100, 30}},
      {"unknown frame", R"({"type":"text","text":{"frame":{"type":"other"}}})", "", {}},
      {"group", R"({"type":"group","transform":{"tx":100,"ty":100},"group":{"children":[
        {"type":"shape","shape":{"type":"rect","width":10,"height":10}},
        {"type":"shape","shape":{"type":"rect","width":10,"height":10},"transform":{"tx":20,"ty":5}},
        {"type":"shape","shape":{"type":"path"}}]}})", "", bounds{100, 100, 30, 15}},
      {"group of unmeasured kinds", R"({"type":"group","transform":{"tx":100,"ty":100},"group":{"children":[
        {"type":"artboard"},{}]}})", "", bounds{100, 100, 0, 0}},
      {"nested group", R"({"type":"group","transform":{"tx":1,"ty":1},"group":{"children":[{"type":"group",
        "transform":{"tx":10,"ty":10},"group":{"children":[{"type":"shape","shape":{"type":"rect","width":5,
        "height":5}}]}}]}})", "", bounds{11, 11, 5, 5}},
      {"repeat grid", R"({"type":"group","meta":{"ux":{"nameL10N":"SHAPE_REPEAT_GRID","repeatGrid":{"width":300,
        "height":200}}},"transform":{"tx":7,"ty":8},"group":"cells are not read"})", "", bounds{7, 8, 300, 200}},
      {"no type", R"({"shape":{"type":"rect","width":1,"height":1}})", "", {}},
      {"other type", R"({"type":"artboard"})", "", {}},
      {"translation of other kinds is 0", R"({"type":"shape","shape":{"type":"rect","width":1,"height":1},
        "transform":{"tx":"5","ty":null}})", "", bounds{0, 0, 1, 1}},
  });
}

// Non-finite numbers give no bounds at the entry point only; the kind's own
// function keeps its result.
TEST(XdBounds, NonFiniteGivesNoBounds) {
  // A group drops a child without bounds before joining the boxes, so the last row stays at a
  // finite (0, 0, 0, 0) and no infinity spreads to the parent.
  RunCases({
      {"empty path", R"({"type":"shape","meta":{"ux":{"nameL10N":"SHAPE_PATH"}},"shape":{"path":""}})", "", {}},
      {"lone Z", R"({"type":"shape","meta":{"ux":{"nameL10N":"SHAPE_PATH"}},"shape":{"path":"Z"}})", "", {}},
      {"rotated polygon without points", R"({"type":"shape","meta":{"ux":{"rotation":30}},"shape":{"type":"polygon",
        "uxdesign#width":10,"uxdesign#height":10,"points":[]},"transform":{"a":1,"b":0,"c":0,"d":1}})", "", {}},
      {"rotated line of length 0", R"({"type":"shape","meta":{"ux":{"rotation":30}},"shape":{"type":"line","x1":1,
        "y1":1,"x2":1,"y2":1},"transform":{"a":1,"b":0,"c":0,"d":1}})", "", {}},
      {"group skips such a child", R"({"type":"group","group":{"children":[{"type":"shape","meta":{"ux":{"nameL10N":
        "SHAPE_PATH"}},"shape":{"path":""}}]}})", "", bounds{0, 0, 0, 0}},
  });
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The layer needs no type here, as the call itself has already chosen the kind.
  BoundsResult polygon = parsePolygonBounds(Layer(R"({"meta":{"ux":{"rotation":30}},"shape":{"uxdesign#width":10,
      "uxdesign#height":10,"points":[]},"transform":{"a":1,"b":0,"c":0,"d":1}})"));
  ASSERT_TRUE(polygon.has_value() && polygon->has_value());
  EXPECT_EQ((*polygon)->x, kInf);
  EXPECT_EQ((*polygon)->y, kInf);
  // No points leave the minimum at +inf and the maximum at -inf, so the size is -inf - inf = -inf.
  EXPECT_EQ((*polygon)->width, -kInf);
  EXPECT_EQ((*polygon)->height, -kInf);
  BoundsResult path = parsePathBounds(Layer(R"({"shape":{"path":""},"transform":{"tx":1}})"));
  ASSERT_TRUE(path.has_value() && path->has_value());
  // The translation of 1 is lost in rounding at this magnitude. This x is still finite, so a check
  // for finite numbers must look at the size too, which is where the empty path shows.
  EXPECT_EQ((*path)->x, std::numeric_limits<double>::max());
  EXPECT_EQ((*path)->width, -kInf);
}

// Whole messages are compared, so these rows fix the wording and also the order of the checks. A
// layer that lacks several values reports the first: the repeat grid without width and height
// names the width, and the rotated ellipse without a matrix names a.
TEST(XdBounds, Errors) {
  // Rotation is what makes the matrix and a polygon's points matter: the unrotated polygon in
  // Kinds passes with points 5. In a group, an unmeasured child such as the artboard is skipped,
  // but a child that is no object or fails to parse fails the whole group. The vertex 3 is not an
  // object and is reported as a missing x.
  RunCases({
      {"group without children", R"({"type":"group","group":{}})", "could not find group children", {}},
      {"group child not an object", R"({"type":"group","group":{"children":[{"type":"artboard"}, 5]}})",
       "could not parse group child", {}},
      {"group child fails", R"({"type":"group","group":{"children":[{"type":"shape","shape":{"type":"rect"}}]}})",
       "could not find bounds for group child: rectangle width is not a float", {}},
      {"repeat grid width", R"({"type":"group","meta":{"ux":{"nameL10N":"SHAPE_REPEAT_GRID"}}})",
       "repeat grid width is not a float", {}},
      {"repeat grid height", R"({"type":"group","meta":{"ux":{"nameL10N":"SHAPE_REPEAT_GRID","repeatGrid":{"width":1}}}})",
       "repeat grid height is not a float", {}},
      {"area text width", R"({"type":"text","text":{"frame":{"type":"area","height":1}}})", "text width is not a float", {}},
      {"area text height", R"({"type":"text","text":{"frame":{"type":"area","width":1}}})", "text height is not a float", {}},
      {"auto-height text width", R"({"type":"text","text":{"frame":{"type":"autoHeight"}}})", "text width is not a float", {}},
      {"point text font size", R"({"type":"text","text":{"frame":{"type":"positioned"}},"style":{"font":{"size":"12"}}})",
       "font size is not a float", {}},
      {"rectangle height", R"({"type":"shape","shape":{"type":"rect","width":1}})", "rectangle height is not a float", {}},
      {"ellipse cx", R"({"type":"shape","shape":{"type":"circle","cy":1,"r":1}})", "ellipse cx is not a float", {}},
      {"ellipse cy", R"({"type":"shape","shape":{"type":"circle","cx":1,"r":1}})", "ellipse cy is not a float", {}},
      {"ellipse without r needs rx", R"({"type":"shape","shape":{"type":"ellipse","cx":1,"cy":1,"ry":1}})",
       "ellipse rx is not a float", {}},
      {"ellipse ry", R"({"type":"shape","shape":{"type":"ellipse","cx":1,"cy":1,"rx":1}})", "ellipse ry is not a float", {}},
      {"rotated ellipse without matrix", R"({"type":"shape","meta":{"ux":{"rotation":1}},"shape":{"type":"ellipse","cx":1,
        "cy":1,"r":1},"transform":{"tx":1}})", "rotation matrix a is not a float", {}},
      {"rotated line matrix d", R"({"type":"shape","meta":{"ux":{"rotation":1}},"shape":{"type":"line","x1":0,"y1":0,
        "x2":1,"y2":1},"transform":{"a":1,"b":0,"c":0}})", "rotation matrix d is not a float", {}},
      {"line x1", R"({"type":"shape","shape":{"type":"line","y1":0,"x2":1,"y2":1}})", "line x1 is not a float", {}},
      {"line y2", R"({"type":"shape","shape":{"type":"line","x1":0,"y1":0,"x2":1}})", "line y2 is not a float", {}},
      {"polygon width", R"({"type":"shape","shape":{"type":"polygon","uxdesign#height":1}})",
       "polygon width is not a float", {}},
      {"polygon height", R"({"type":"shape","shape":{"type":"polygon","uxdesign#width":1}})",
       "polygon height is not a float", {}},
      {"rotated polygon points not a list", R"({"type":"shape","meta":{"ux":{"rotation":1}},"shape":{"type":"polygon",
        "uxdesign#width":1,"uxdesign#height":1,"points":{}},"transform":{"a":1,"b":0,"c":0,"d":1}})",
       "polygon points is not a slice", {}},
      {"vertex not an object", R"({"type":"shape","meta":{"ux":{"rotation":1}},"shape":{"type":"polygon",
        "uxdesign#width":1,"uxdesign#height":1,"points":[3]},"transform":{"a":1,"b":0,"c":0,"d":1}})",
       "x value of a point is not a float", {}},
      {"vertex y", R"({"type":"shape","meta":{"ux":{"rotation":1}},"shape":{"type":"polygon",
        "uxdesign#width":1,"uxdesign#height":1,"points":[{"x":1}]},"transform":{"a":1,"b":0,"c":0,"d":1}})",
       "y value of a point is not a float", {}},
      {"path kind without path", R"({"type":"shape","meta":{"ux":{"nameL10N":"SHAPE_PATH"}},"shape":{"type":"path"}})",
       "shape svg path data is invalid", {}},
      {"path that does not parse", R"({"type":"shape","meta":{"ux":{"nameL10N":"SHAPE_PATH"}},
        "shape":{"path":"M 0 0 H 5"}})", "could not parse SVG: unknown token value: H 5", {}},
  });
}

TEST(XdBounds, Helpers) {
  // The entries come out in key order, and whole numbers carry no decimal point.
  EXPECT_EQ(json::Encode(bounds{1, 2.5, 3, 4}.Map()).value(), R"({"height":4,"width":3,"x":1,"y":2.5})");
  // x = 1 + 2 cos 90 = 1 and y = 1 - 2 sin 90 = -1; the sine is subtracted because y grows
  // downward.
  const point p = pointAtDistance(1, 1, 2, 90);  // counter-clockwise on screen: up
  EXPECT_NEAR(p.x, 1, 1e-12);
  EXPECT_NEAR(p.y, -1, 1e-12);
  const auto [hw, hh] = generateRotatedEllipseBounds(50, 25, 0);
  EXPECT_DOUBLE_EQ(hw, 50);
  EXPECT_DOUBLE_EQ(hh, 25);
  // The text "3" is not converted to a number, so c is the failure reported although a, b and d
  // are fine.
  base::Result<rotationalMatrix> m = getRotationalMatrix(Layer(R"({"transform":{"a":1,"b":2,"c":"3","d":4}})"));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "rotation matrix c is not a float");
}

}  // namespace
}  // namespace files::xd
