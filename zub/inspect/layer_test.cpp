/*
 * Checks how layers and the records beside them are written as JSON. The first test lets Python
 * read each text and reduce it to a shape such as {base:num,guides:null}, so that an independent
 * parser confirms which members there are, their order and the kind of each value. The second test
 * compares the text itself, since a shape does not show how a number was spelled.
 */
#include "zub/inspect/layer.h"

#include <gtest/gtest.h>

#include "zub/inspect/internal/fixtures_test.h"

namespace zub::inspect {
namespace {

using internal::JSON;

// python3's reading of a JSON text: every object with its members in the
// order written, every value by its kind, down to a depth.
constexpr std::string_view kShape = R"PY(
import json, sys
class Members(list):
    pass
def shape(v, depth):
    if isinstance(v, Members):
        if depth == 0:
            return 'object'
        return '{' + ','.join(k + ':' + shape(x, depth - 1) for k, x in v) + '}'
    if isinstance(v, list):
        return '[' + ','.join(shape(x, depth - 1) for x in v) + ']'
    if v is None:
        return 'null'
    if isinstance(v, bool):
        return 'bool'
    if isinstance(v, str):
        return 'str'
    return 'num'
for line in sys.stdin:
    depth, text = line.rstrip('\n').split('\t', 1)
    print(shape(json.loads(text, object_pairs_hook=Members), int(depth)))
)PY";

// The properties of a layer with no optional data: unset members marked kOmitEmpty are absent,
// while link lacks that mark and is written as null.
const std::string kLeafProperties =
    "{name:str,width:num,height:num,x:num,y:num,isVisible:bool,isLocked:bool,hasClickThrough:bool,"
    "hasClippingMask:bool,opacity:num,rotation:num,blendMode:num,link:null}";
const std::string kDescriptor = "{projectId:str,fileId:str,branchId:str,layerId:str}";

// Many optionals are set to something empty here, to show that kOmitEmpty asks whether an optional
// is set and not what it holds: StyleName "" still gives styleName:str. BackgroundColor and Fills
// stay unset, so the expected shape has neither.
Layer Everything() {
  Layer layer;
  layer.ID = "I";
  layer.ChildIDs = {"c"};
  layer.Type = "symbolInstance";
  layer.SymbolID = "S";
  layer.SymbolMasterDescriptor = LayerDescriptor{"p", "f", "master", "m"};
  Properties& p = layer.Properties;
  p.StyleName = "";
  p.UnderClippingMask = "mask";
  p.TextContent = "";
  p.BorderRadius = BorderRadius{};
  p.ColorIndex = ColorIndex{};  // made, but no colour added
  p.TextStyleIndex = TextStyleIndex{};
  p.Borders = {Border{}};
  p.Assets = {Asset{}};
  p.Shadows = Shadows{};
  p.Overrides.emplace("x", std::string("y"));
  p.Text = TextProperties{};
  p.ResizingConstraint = ResizingConstraint{};
  p.Link = LayerLink{};
  p.Layout = Layout{};
  return layer;
}

TEST(InspectRecordLayer, MembersNullsAndListsAsPythonReadsThem) {
  struct Case {
    std::string_view name;
    std::string json;
    int depth;
    std::string want;
  };
  // A list that is set but empty must come out as [], unlike an unset one, which gives null.
  RulerData guides_set{.Base = 4, .Guides = std::vector<double>{}};
  LayerMap layers;
  // The ids go in as b, B, _ and must come out as B, _, b, their bytes being 0x42, 0x5F and 0x62.
  for (const char* id : {"b", "B", "_"}) layers[id].ID = id;
  OverrideMap nested_empty;
  // The entry "a" makes the outer map non-empty, so overrides is written although nothing lies
  // below "a".
  nested_empty.emplace("a", std::make_shared<OverrideMap>());
  Properties with_empty_overrides;
  with_empty_overrides.Overrides = nested_empty;
  Layer leaf;
  leaf.ID = "L";
  leaf.Type = "rectangle";
  ColorIndex one_colour;
  one_colour.Add(NewColorFromComponents(0, 0, 0, 1));

  // The depth is how many levels the script opens, a list counting as one. 9 is more than these
  // records need; 1 stops the layer map at its ids, so each layer reads as "object" and only the
  // key order is compared.
  const Case kCases[] = {
      {"leaf layer", JSON(leaf), 9,
       "{id:str,parentId:str,childIds:[],type:str,symbolId:str,libraryId:str,libraryName:str,properties:" +
           kLeafProperties + "}"},
      {"every member set", JSON(Everything()), 9,
       "{id:str,parentId:str,childIds:[str],type:str,symbolId:str,libraryId:str,libraryName:str,properties:{"
       "name:str,width:num,height:num,x:num,y:num,isVisible:bool,isLocked:bool,styleName:str,hasClickThrough:bool,"
       "hasClippingMask:bool,underClippingMask:str,opacity:num,rotation:num,blendMode:num,textContent:str,"
       "borderRadius:{topLeft:num,topRight:num,bottomRight:num,bottomLeft:num},colorIndex:[],textStyleIndex:[],"
       "borders:[{fillType:num,position:num,thickness:num,opacity:num,blendMode:num}],"
       "assets:[{fileFormat:str,formatName:str,namingScheme:str,scale:str}],shadows:{},overrides:{x:str},text:{},"
       "resizingConstraint:{left:bool,right:bool,top:bool,bottom:bool,fixedWidth:bool,fixedHeight:bool},"
       "link:{fixPositionWhenScrolling:bool},layout:{axis:num,direction:num,minSize:num,maxSize:num}},"
       "symbolMasterDescriptor:" +
           kDescriptor + "}"},
      {"overrides holding only an empty map", JSON(with_empty_overrides), 3,
       "{name:str,width:num,height:num,x:num,y:num,isVisible:bool,isLocked:bool,hasClickThrough:bool,"
       "hasClippingMask:bool,opacity:num,rotation:num,blendMode:num,overrides:{a:{}},link:null}"},
      {"colour index with a colour", JSON(one_colour), 3,
       "[{hex8:str,rgba:str,components:{red:num,green:num,blue:num,alpha:num},count:num}]"},
      {"full link", JSON(LayerLink{LayerDescriptor{"p", "f", "b", "l"}, 0, false, true}), 3,
       "{target:" + kDescriptor + ",animation:num,previous:bool,fixPositionWhenScrolling:bool}"},
      {"ruler without guides", JSON(RulerData{1, std::nullopt}), 3, "{base:num,guides:null}"},
      {"ruler with an empty guide list", JSON(guides_set), 3, "{base:num,guides:[]}"},
      {"grid", JSON(Grid{}), 3, "{isEnabled:bool,gridSize:num,thickGridTimes:num}"},
      {"column grid", JSON(ColumnGrid{}), 3,
       "{isEnabled:bool,columnWidth:num,drawHorizontal:bool,drawHorizontalLines:bool,drawVertical:bool,"
       "gutterHeight:num,gutterWidth:num,guttersOutside:bool,horizontalOffset:num,numberOfColumns:num,"
       "rowHeightMultiplication:num,totalWidth:num}"},
      {"layer map in byte order of the ids", JSON(layers), 1, "{B:object,_:object,b:object}"},
  };
  std::vector<std::string> inputs;
  // One input line per case: the depth, a tab, the JSON. The script splits at the first tab only
  // and prints one line for each, so answers[i] belongs to kCases[i].
  for (const auto& c : kCases) inputs.push_back(std::to_string(c.depth) + "\t" + c.json);
  const auto answers = internal::RunPython(kShape, inputs);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(answers[i], kCases[i].want) << kCases[i].json;
  }
}

TEST(InspectRecordLayer, NumbersInShortestForm) {
  Properties p;
  p.Width = 12.5;
  p.Height = 100;
  p.X = 0.28;
  p.Y = 1e-7;
  p.Rotation = 1e21;
  // This sum is not the double nearest to 0.3, so it takes 17 digits to read back as the same
  // value.
  p.Opacity = 0.1 + 0.2;
  const std::string json = JSON(p);
  // Each fragment spans neighbouring members, so it pins their order as well as the spelling: 100
  // without a decimal point, 1e-7 and 1e+21 with an exponent.
  EXPECT_NE(json.find(R"("width":12.5,"height":100,"x":0.28,"y":1e-7,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("opacity":0.30000000000000004,"rotation":1e+21,)"), std::string::npos) << json;
}

}  // namespace
}  // namespace zub::inspect
