/*
 * Pins the values and JSON shapes that reading and writing Sketch documents build on. The
 * skeletons are compared as encoded text, so a member added, dropped or changed fails the
 * comparison. The last test covers bundle ids and drives them through the USE_SKETCH_VARIANT
 * environment variable, which the whole process shares, so it sets or clears it for each case and
 * clears it at the end.
 */
#include "files/sketch/constants.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json/encode.h"
#include "base/uuid.h"
#include "files/sketch/bundle.h"

namespace files::sketch {
namespace {

namespace json = base::json;

TEST(Constants, CompatibilityVersionsAndDefaults) {
  // Versions 95 and 101 both map to 93 and 102 maps to 99, but 94, between listed versions, gets
  // 99 too: an unlisted version takes the fallback, not a neighbour's value.
  const std::pair<int, int> kCases[] = {{92, 92}, {95, 93}, {101, 93}, {102, 99}, {112, 99}, {94, 99}, {120, 99}};
  for (const auto& [version, want] : kCases) EXPECT_EQ(CompatibilityVersion(version), want) << version;
  for (std::string_view key : kPageStrippedKeys) {
    // A key stripped without a default could not be restored on writing, so just these two may
    // lack one.
    const bool none = key == "style" || key == "frame";
    EXPECT_EQ(DefaultValue(key) == nullptr, none) << key;
  }
  // The default export options are a new layer's; a value equal to a
  // default holds it whether its numbers are integers or doubles.
  EXPECT_TRUE(HoldsDefaultValue("exportOptions", *NewSketchLayer("", "", "").Find("exportOptions")));
  EXPECT_TRUE(HoldsDefaultValue("rotation", json::Value(int64_t{0})));
  EXPECT_FALSE(HoldsDefaultValue("rotation", json::Value(90.0)));
  EXPECT_FALSE(HoldsDefaultValue("hasClickThrough", json::Value(true)));
  EXPECT_FALSE(HoldsDefaultValue("frame", json::Value(json::Map())));
  // Equality covers the whole object: an empty format list alone, without the default's other
  // members, does not count, so such options stay in the object.
  EXPECT_FALSE(HoldsDefaultValue("exportOptions", json::Value(json::Map{{"exportFormats", json::List()}})));
  EXPECT_EQ(json::Encode(*DefaultValue("rotation")).value(), "0");
  EXPECT_EQ(PrefKeyWithIdentifier("P", "zoomValue"), "P.zoomValue");
}

TEST(Constants, SkeletonsAreFreshMapsWithTheirMembers) {
  const json::Map a = NewSketchLayer("", "", "");
  const json::Map b = NewSketchLayer("", "", "");
  EXPECT_EQ(a.Find("_class")->AsText(), "layer");
  const std::string id = a.Find("do_objectID")->AsText();
  EXPECT_TRUE(base::IsUUID(id));
  for (char ch : id) EXPECT_FALSE(ch >= 'A' && ch <= 'F');
  EXPECT_NE(id, b.Find("do_objectID")->AsText());
  // The two frames have equal contents but must be separate maps: Set works through a const
  // reference, so a frame held by two layers would change in both.
  EXPECT_FALSE(a.Find("frame")->AsMap().SameAs(b.Find("frame")->AsMap()));
  EXPECT_EQ(json::Encode(*a.Find("frame")).value(),
            R"({"_class":"rect","constrainProportions":true,"height":0,"width":0,"x":0,"y":0})");
  EXPECT_EQ(json::Encode(*a.Find("booleanOperation")).value(), "-1");
  EXPECT_EQ(json::Encode(*a.Find("resizingConstraint")).value(), "63");

  const json::Map page = NewSketchPage("P", "");
  EXPECT_EQ(page.Find("_class")->AsText(), "page");
  EXPECT_EQ(page.Find("name")->AsText(), "Page");
  EXPECT_EQ(page.Find("do_objectID")->AsText(), "P");
  EXPECT_TRUE(page.Find("hasClickThrough")->AsBool());

  EXPECT_TRUE(base::IsUUID(NewSketchFileDocument("").Find("do_objectID")->AsText()));
  // DocumentParts sets the objects of layerStyles, layerTextStyles and sharedSwatches without
  // creating these containers, so the skeleton must already hold them.
  EXPECT_EQ(json::Encode(NewSketchFileDocument("D")).value(),
            R"({"_class":"document","assets":{"_class":"assetCollection","colorAssets":[],"colors":[],)"
            R"("exportPresets":[],"gradientAssets":[],"gradients":[],"imageCollection":{"_class":"imageCollection",)"
            R"("images":{}},"images":[]},"colorSpace":0,"currentPageIndex":0,"do_objectID":"D",)"
            R"("enableLayerInteraction":true,"enableSliceInteraction":true,"fontReferences":[],)"
            R"("foreignLayerStyles":[],"foreignSwatches":[],"foreignSymbols":[],"foreignTextStyles":[],)"
            R"("layerStyles":{"_class":"sharedStyleContainer","objects":[]},)"
            R"("layerSymbols":{"_class":"symbolContainer","objects":[]},)"
            R"("layerTextStyles":{"_class":"sharedTextStyleContainer","objects":[]},"pages":[],)"
            R"("sharedSwatches":{"_class":"swatchContainer","objects":[]}})");
  // The versions are absent because WriteMeta fills them in for a new document, both at the top
  // and inside "created".
  EXPECT_EQ(json::Encode(NewSketchFileMeta()).value(),
            R"({"app":"com.bohemiancoding.sketch3","created":{"app":"com.bohemiancoding.sketch3",)"
            R"("variant":"NONAPPSTORE"},"fonts":[],"pagesAndArtboards":{},"variant":"NONAPPSTORE"})");
}

TEST(Bundle, VariantFromTheEnvironmentThenCandidates) {
  struct Case {
    const char* variant;  // nullptr: unset
    std::vector<std::string> candidates;
    std::string want;
  };
  // A recognised variant beats the candidates, as beta does over the stable id. "Beta" with a
  // capital is not recognised, so the candidates decide, and an id such as com.other is passed
  // over.
  const Case kCases[] = {
      {nullptr, {}, "com.bohemiancoding.sketch3"},
      {nullptr, {"com.other", "com.bohemiancoding.sketch3.private"}, "com.bohemiancoding.sketch3.private"},
      {"beta", {"com.bohemiancoding.sketch3"}, "com.bohemiancoding.sketch3.beta"},
      {"Beta", {"com.bohemiancoding.sketch3.private"}, "com.bohemiancoding.sketch3.private"},
      {"private", {}, "com.bohemiancoding.sketch3.private"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.variant == nullptr ? "unset" : c.variant);
    if (c.variant == nullptr) {
      unsetenv("USE_SKETCH_VARIANT");
    } else {
      // The final 1 overwrites: with 0, the "Beta" case would still see the "beta" set before it.
      setenv("USE_SKETCH_VARIANT", c.variant, 1);
    }
    EXPECT_EQ(FindBundleIDOrStable(c.candidates), c.want);
  }
  unsetenv("USE_SKETCH_VARIANT");
  EXPECT_TRUE(IsSketchBundle("com.bohemiancoding.sketch3.beta"));
  EXPECT_FALSE(IsSketchBundle("com.bohemiancoding.sketch"));
}

}  // namespace
}  // namespace files::sketch
