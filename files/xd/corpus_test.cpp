// Every shape, text, group and colour object of the XD corpus, taken out of
// the packages by python3 (zipfile, json), measured and named here.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json/decode.h"
#include "base/text.h"
#include "files/xd/bounds.h"
#include "files/xd/color.h"
#include "files/xd/svgpathparser/parser.h"
#include "testutil/testutil.h"

namespace files::xd {
namespace {

namespace json = base::json;

// The oracle's objects of the corpus, read once per test program.
const json::Map& Corpus() {
  static const json::Map corpus = [] {
    testutil::TempDir dir;
    const std::string oracle = (testutil::SourceDir() / "files/xd/testdata/xd_oracle.py").string();
    testutil::MustRun("python3 '" + oracle + "' corpus '" + (testutil::SharedDir() / "corpus/xd").string() +
                      "' objects.json", dir.path());
    base::Result<json::Value> v = json::Decode(testutil::ReadFileOrDie(dir / "objects.json"));
    EXPECT_TRUE(v.has_value() && v->IsMap());
    return v && v->IsMap() ? v->AsMap() : json::Map();
  }();
  return corpus;
}

const json::List& Objects(std::string_view kind) {
  static const json::List kNone;
  const json::Value* v = Corpus().Find(kind);
  return v != nullptr && v->IsList() ? v->AsList() : kNone;
}

TEST(SvgPathCorpus, EveryPathParses) {
  const json::List& paths = Objects("paths");
  EXPECT_GT(paths.Size(), 300u);
  for (const json::Value& path : paths) {
    base::Result<svgpathparser::SVGPath> parsed = svgpathparser::ParsePath(path.AsText());
    EXPECT_TRUE(parsed.has_value()) << path.AsText() << ": " << parsed.error().Message();
  }
}

// For single-segment cubics whose cubic term is not 0 on either axis, the
// extremes agree with the python script's dense sampling of the same curve.
TEST(SvgPathCorpus, CubicExtremesAgreeWithSampling) {
  const json::List& cubics = Objects("cubics");
  EXPECT_GT(cubics.Size(), 1000u);
  for (const json::Value& cubic : cubics) {
    const json::List& n = cubic.AsList();
    ASSERT_EQ(n.Size(), 12u);
    std::string text = "M " + base::FormatG(n[0].AsNumber()) + " " + base::FormatG(n[1].AsNumber()) + " C";
    for (size_t i = 2; i < 8; ++i) text += " " + base::FormatG(n[i].AsNumber());
    SCOPED_TRACE(text);
    base::Result<svgpathparser::SVGPath> path = svgpathparser::ParsePath(text);
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    const svgpathparser::SVGBounds box = path->CalculateBounds();
    EXPECT_NEAR(box.X, n[8].AsNumber(), 1e-6);
    EXPECT_NEAR(box.Y, n[9].AsNumber(), 1e-6);
    EXPECT_NEAR(box.X + box.Width, n[10].AsNumber(), 1e-6);
    EXPECT_NEAR(box.Y + box.Height, n[11].AsNumber(), 1e-6);
  }
}

TEST(XdBoundsCorpus, EveryLayerIsMeasuredWithFiniteNumbers) {
  const json::List& layers = Objects("layers");
  EXPECT_GT(layers.Size(), 1000u);
  size_t measured = 0;
  for (const json::Value& layer : layers) {
    BoundsResult got = parseShapeBounds(layer.AsMap());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (!*got) {
      // Only the kinds that are not measured: shapes without a measured kind
      // name (compound shapes, paths named otherwise).
      const json::Value* type = layer.Find("type");
      EXPECT_EQ(type->AsText(), "shape");
      const json::Value* shape_type = layer.FindPath({"shape", "type"});
      EXPECT_TRUE(shape_type != nullptr && (shape_type->AsText() == "path" || shape_type->AsText() == "compound"));
      const json::Value* name = layer.FindPath({"meta", "ux", "nameL10N"});
      EXPECT_TRUE(name == nullptr || name->AsText() != "SHAPE_PATH");
      continue;
    }
    ++measured;
    const bounds& b = **got;
    EXPECT_TRUE(std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) && std::isfinite(b.height));
    EXPECT_GE(b.width, 0);
    EXPECT_GE(b.height, 0);
  }
  EXPECT_GT(measured, layers.Size() / 2);
}

TEST(XdColorCorpus, TextsAndIdsAgreeWithPython) {
  const json::List& colors = Objects("colors");
  EXPECT_GT(colors.Size(), 1000u);
  for (const json::Value& entry : colors) {
    const color c = newColor(entry.Find("object")->AsMap());
    SCOPED_TRACE(entry.Find("rgba")->AsText());
    EXPECT_EQ(c.Hex(), entry.Find("hex")->AsText());
    EXPECT_EQ(c.String(), entry.Find("string")->AsText());
    EXPECT_EQ(c.RGBA(), entry.Find("rgba")->AsText());
    EXPECT_EQ(c.SHA1(), entry.Find("sha1")->AsText());
  }
}

}  // namespace
}  // namespace files::xd
