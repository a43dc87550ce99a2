/*
 * Runs the Illustrator parser over short handwritten texts and over texts taken out of two real
 * documents, and checks the tree, its index, its errors and its print. Whole-tree parses go
 * through MustParse, which also compares the print with the input, so the tests that call it check
 * the round trip as well. Settled parses use a parser of their own, with Settle set before Parse,
 * and are compared with the whole tree once both are sorted. The corpus tests share a temporary
 * directory that is filled once, which takes qpdf, python3 and the shared corpus. Trees view their
 * input, so a text has to stay alive as long as its tree is used.
 */
#include "files/illustrator/parser.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "testutil/testutil.h"

namespace files::illustrator {
namespace {

// Keeps the parser beside the tree because InputVersion is read from it after the parse. The input
// text is not held here: the caller's literal or string has to outlive this struct.
struct Parsed {
  std::unique_ptr<Parser> parser;
  std::shared_ptr<AST> ast;
};

// Uses EXPECT rather than ASSERT, which cannot return from a function that gives back a value. A
// failed parse is therefore recorded, and the caller gets an empty tree instead of a null pointer.
Parsed MustParse(std::string_view text) {
  Parsed p{NewParser(text), nullptr};
  auto ast = p.parser->Parse();
  EXPECT_TRUE(ast.has_value()) << (ast ? "" : ast.error().Message());
  p.ast = ast ? *ast : NewAST();
  // The print equals the input only while the tree is unsorted, so the round trip is compared
  // here, before a caller can sort or edit the tree.
  if (ast) {
    EXPECT_EQ((*ast)->MarshalString(), text);
  }
  return p;
}

TEST(IllustratorParserTest, Helpers) {
  struct Case {
    std::string_view in, section_name, clean;
  };
  // The last two cases pin down the order of trimming in cleanID: "(abc--)" loses its parentheses
  // and then the dashes, giving "abc", while "(x)--" keeps its closing parenthesis and gives "x)",
  // because that parenthesis is not at the end until the dashes are gone.
  const Case cases[] = {
      {"%AI5_BeginLayer", "BeginLayer", "%AI5_BeginLayer"},
      {"%%AI8_CreatorVersion: 24.0.0", "CreatorVersion: 24.0.0", "%%AI8_CreatorVersion: 24.0.0"},
      {"%_%AI9_BeginSVGFilter", "BeginSVGFilter", "%_%AI9_BeginSVGFilter"},
      {"(Layer 1) ", "", "Layer 1"},
      {"(abc--)", "", "abc"},
      {"(x)--", "", "x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(getSectionName(c.in), c.section_name);
    EXPECT_EQ(cleanID(c.in), c.clean);
  }
}

TEST(IllustratorParserTest, Constructs) {
  {
    auto p = MustParse("");
    EXPECT_TRUE(p.ast->Nodes.empty());
    EXPECT_EQ(p.parser->InputVersion, "");
  }
  {
    // The first two lines are filed as metadata, with an ID that stops before the colon. The
    // version line becomes a section instead, so its ID keeps the value, "CreatorVersion: 24.0.0",
    // and InputVersion is the part after the colon.
    auto p = MustParse("%%Title: (x)\r%%HiResBoundingBox: 1 2\r%%AI8_CreatorVersion: 24.0.0\r");
    ASSERT_EQ(p.ast->Nodes.size(), 3u);
    EXPECT_EQ(p.ast->Nodes[0]->ID, "%%Title");
    EXPECT_EQ(p.ast->Nodes[1]->ID, "%%HiResBoundingBox");
    EXPECT_EQ(p.ast->GetNodes("AIMetadata").size(), 2u);
    EXPECT_EQ(p.ast->Nodes[2]->Type, NodeSection);
    EXPECT_EQ(p.ast->Nodes[2]->ID, "CreatorVersion: 24.0.0");
    EXPECT_EQ(p.parser->InputVersion, "24.0.0");
  }
  {
    // The 3 does not bound the block: the payload is longer, and it has lines that would elsewhere
    // start a section or a "%_" value. All of it up to and including the "%%EndData" line has to
    // end up in one node, which leaves "tail" as the second.
    auto p = MustParse("%%BeginData: 3\r%AI5_x\r%_junk\r\x80\x81\rabc%%EndData\rtail\r");
    ASSERT_EQ(p.ast->Nodes.size(), 2u);
    EXPECT_EQ(p.ast->Nodes[0]->ASTIndexKey, "AIMetadata");
    EXPECT_EQ(p.ast->Nodes[1]->MarshalString(), "tail\r");
  }
  {
    // Only the outermost layer is filed under "layers"; the inner one is reached through its
    // parent's Nodes. The name line sets the layer's ID without becoming a child, so the outer
    // layer has two children, the dictionary and the inner layer. A raster is filed for the whole
    // tree however deep it lies, with Parent naming the layer that holds it.
    auto p = MustParse(
        "%AI5_BeginLayer\r%_/Dictionary :\r%_; (d) ,\r(Layer 1) Ln\r"
        "%AI5_BeginLayer\r(Inner) Ln\r%AI5_BeginRaster\r\x01\x02\r%AI5_EndRaster\r%AI5_EndLayer\r"
        "%AI5_EndLayer\r");
    ASSERT_EQ(p.ast->GetNodes("layers").size(), 1u);
    NodePtr outer = p.ast->GetNodes("layers")[0];
    EXPECT_EQ(outer->ID, "Layer 1");
    EXPECT_EQ(outer->GetNode("ArtDictionary"), outer->Nodes[0]);
    ASSERT_EQ(outer->Nodes.size(), 2u);
    EXPECT_EQ(outer->Nodes[1]->ID, "Inner");
    ASSERT_EQ(p.ast->GetNodes("rasters").size(), 1u);
    EXPECT_EQ(p.ast->GetNodes("rasters")[0]->Parent.lock(), outer->Nodes[1]);
  }
  {
    // A raster inside a pattern stays a child of the pattern and is kept out of "rasters", unlike
    // one inside a layer.
    auto p = MustParse("%AI5_BeginPattern\r%AI5_BeginRaster\r\x01\r%AI5_EndRaster\r%AI5_EndPattern\r");
    ASSERT_EQ(p.ast->GetNodes("patterns").size(), 1u);
    EXPECT_EQ(p.ast->GetNodes("patterns")[0]->Nodes[0]->Type, NodeRaster);
    EXPECT_TRUE(p.ast->GetNodes("rasters").empty());
  }
  {
    // A type name the parser does not know opens no construct; the line stays plain text.
    auto p = MustParse("%_/Foo :\r");
    ASSERT_EQ(p.ast->Nodes.size(), 1u);
    EXPECT_EQ(p.ast->Nodes[0]->Type, NodeBlob);
  }
  {
    // Both entries with the key "k" stay in Nodes, so the print loses nothing, while GetNode gives
    // the later one, here the value 2. The dictionary is filed under "ArtboardArray" because of
    // the name on its closing line, though it is not an array.
    auto p = MustParse("%_/Dictionary :\r%_1 /Int (k) ,\r%_2 /Int (k) ,\r%_; (ArtboardArray) ,\r");
    NodePtr dict = p.ast->Nodes[0];
    ASSERT_EQ(dict->Nodes.size(), 2u);
    EXPECT_EQ(dict->GetNode("k"), dict->Nodes[1]);
    EXPECT_EQ(dict->Nodes[1]->Values, std::vector<std::string>{"2"});
    EXPECT_EQ(dict->Nodes[1]->ValueType, "/Int");
    EXPECT_EQ(p.ast->GetNodes("ArtboardArray").size(), 1u);
  }
  {
    // The group info ends before the "End_NonPrinting" line, which is read again as a section of
    // its own; hence two nodes and not one.
    auto p = MustParse("%AI9_PluginGroupInfo\r%_x\r%AI8_End_NonPrinting\r");
    ASSERT_EQ(p.ast->Nodes.size(), 2u);
    EXPECT_EQ(p.ast->Nodes[0]->ASTIndexKey, "AIMetadata");
    EXPECT_EQ(p.ast->Nodes[1]->ID, "End_NonPrinting");
  }
  {
    // A number in an array runs on to a line with a key, taking the
    // array's closing line with it.
    auto p = MustParse("%_/Array :\r%_1\r%_; (a) ,\r%_(s)\r");
    // The line "%_; (a) ," is used up as the rest of the value 1 and gives it the ID "a", so it no
    // longer closes the array. The string "s" then joins as a second element, and the array ends
    // with the text.
    NodePtr array = p.ast->Nodes[0];
    ASSERT_EQ(array->Nodes.size(), 2u);
    EXPECT_EQ(array->Nodes[0]->ID, "a");
    EXPECT_EQ(array->Nodes[1]->Values, std::vector<std::string>{"s"});
  }
  {
    // Lines inside the filter have no "%_" before them, yet they are read as composites. The end
    // line belongs to the filter section, so the next top-level node is the plain text "after".
    auto p = MustParse(
        "%_%AI9_BeginSVGFilter\r/SVGFilter :\r/XMLNode :\r; (nm) ,\r; (f) ,\r%_%AI9_EndSVGFilter\rafter\r");
    NodePtr filter = p.ast->Nodes[0];
    EXPECT_EQ(filter->ID, "BeginSVGFilter");
    ASSERT_EQ(filter->Nodes.size(), 1u);
    EXPECT_EQ(filter->Nodes[0]->Type, NodeSVGFilter);
    EXPECT_EQ(p.ast->Nodes[1]->Type, NodeBlob);
  }
  {
    // An XMLUID has its value and its name on one line, with the name after the semicolon. The
    // binary value behind it checks that the dictionary goes on after such a line.
    auto p = MustParse("%_/Dictionary :\r%_/XMLUID : (abc) ; (AI10_ArtUID) ,\r%_/Binary :\rdata\r%_; (b) ,\r");
    NodePtr uid = p.ast->Nodes[0]->Nodes[0];
    EXPECT_EQ(uid->Type, NodeXMLUID);
    EXPECT_EQ(uid->Values, std::vector<std::string>{"abc"});
    EXPECT_EQ(uid->ID, "AI10_ArtUID");
  }
}

// Texts cut off inside a layer, pattern, palette, filter, data block, array or a bare "%_" prefix
// still have to parse. MustParse does the checking: no error, and a print without added closing
// lines.
TEST(IllustratorParserTest, UnfinishedConstructsCloseAtTheEnd) {
  const std::string_view cases[] = {
      "%AI5_BeginLayer\r%AI5_BeginLayer\r%_/Dictionary :\r%_1 /Int",
      "%AI5_BeginPattern\rx",
      "%AI5_BeginPalette\r",
      "%_%AI9_BeginSVGFilter\r/Dictionary :",
      "%%BeginData: 3\rxx",
      "%_/Array :\r%_1 ",
      "%_",
      "%_ ",
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(c);
    MustParse(c);
  }
}

TEST(IllustratorParserTest, Errors) {
  struct Case {
    std::string name, input, message;
  };
  // The loop runs from 0 through kMaxDepth, so it opens kMaxDepth + 1 layers, one more than the
  // limit allows. The two texts below are built the same way.
  const std::string deep_layers = [] {
    std::string s;
    for (int i = 0; i <= base::json::kMaxDepth; ++i) s += "%AI5_BeginLayer\r";
    return s;
  }();
  const std::string deep_dicts = [] {
    std::string s;
    for (int i = 0; i <= base::json::kMaxDepth; ++i) s += "%_/Dictionary :\r";
    return s;
  }();
  const std::string deep_filter = [] {
    std::string s = "%AI10_BeginSVGFilter\r";
    for (int i = 0; i <= base::json::kMaxDepth; ++i) s += "/Dictionary :\r";
    return s;
  }();
  // A raster without its end line is an error, unlike the unfinished constructs of the test above.
  // The messages show the path to the fault: one "failed to parse inner layer" is added for the
  // nested layer.
  const Case cases[] = {
      {"raster", "%AI5_BeginLayer\r%AI5_BeginRaster\r\x01\r",
       "failed to parse section: failed to parse layer raster: invalid raster"},
      {"nested raster", "%AI5_BeginLayer\r%AI5_BeginLayer\r%AI5_BeginRaster\r\x01\r",
       "failed to parse section: failed to parse inner layer: failed to parse layer raster: invalid raster"},
      {"deep layers", deep_layers, "failed to parse section: "},
      {"deep composites", deep_dicts, "failed to parse composite type: failed to parse inner composite type: "},
      {"pattern raster", "%AI5_BeginPattern\r%AI5_BeginRaster\r\x01\r",
       "failed to parse section: failed to parse layer raster: invalid raster"},
      {"deep composites in an svg filter", deep_filter,
       "failed to parse section: failed to parse composite type in svg filter: failed to parse inner composite type: "},
  };
  for (const auto& c : cases) {
    // Settled reading may read a construct twice, first light and then as a tree, but it has to
    // fail with the same message and the same sentinel as the plain parse.
    for (bool settle : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (settle ? ", settled" : ""));
      auto parser = NewParser(c.input);
      parser->Settle = settle;
      auto ast = parser->Parse();
      ASSERT_FALSE(ast.has_value());
      // Only the start is compared, because the deep cases add a further prefix for each level of
      // nesting.
      EXPECT_TRUE(ast.error().Message().starts_with(c.message)) << ast.error().Message();
      // The expected sentinel follows from the case name: a new nesting case has to be named
      // "deep...", or it is checked against ErrInvalidRaster.
      const base::Error& sentinel = c.name.starts_with("deep") ? ErrNestingTooDeep : ErrInvalidRaster;
      EXPECT_TRUE(base::Is(ast.error(), sentinel));
    }
  }
}

// The private texts and metadata texts of two real documents, taken out of
// the PDF by qpdf and inflated by python's zlib.
// Settled reading gives what the whole tree gives once sorted, and files
// only what the document reader takes out, whether the construct is settled
// from its stretches of input or read again as a tree.
TEST(IllustratorParserTest, SettledReadingPrintsTheSortedTree) {
  struct Case {
    std::string_view name, text;
    // How many nodes the settled tree has to file under "layers", "ArtboardArray" and
    // "VarnelMeta".
    size_t layers, artboards, metas;
  };
  // The first two cases are a pair: with b before a the sort moves entries and the printed text is
  // kept, while with a before b nothing moves and a view of the input will do.
  const Case cases[] = {
      {"dictionary sorted", "a\r%_/Dictionary :\r%_2 /Int (b) ,\r%_1 /Int (a) ,\r%_; (d) ,\rz\r", 0, 0, 0},
      {"dictionary in place", "%_/Dictionary :\r%_1 /Int (a) ,\r%_2 /Int (b) ,\r%_; (d) ,\r", 0, 0, 0},
      // Below a top-level array only dictionaries under dictionaries sort;
      // a dictionary under an array under a dictionary keeps its order.
      {"array at the top",
       "%_/Array :\r%_/Dictionary :\r%_/Array :\r%_/Dictionary :\r%_2 /Int (y) ,\r%_1 /Int (x) ,\r%_; (i) ,\r"
       "%_; (l) ,\r%_2 /Int (b) ,\r%_1 /Int (a) ,\r%_; (o) ,\r%_; ,\r",
       0, 0, 0},
      {"nested sorts",
       "%_/Document :\r%_/Dictionary :\r%_3 /Int (c) ,\r%_/Dictionary :\r%_2 /Int (z) ,\r%_1 /Int (y) ,\r"
       "%_; (b) ,\r%_; (a) ,\r%_0 /Int (0) ,\r%_; (doc) ,\r",
       0, 0, 0},
      {"artboards deep inside", "%_/Dictionary :\r%_/Array :\r%_1 /Int (k) ,\r%_; (ArtboardArray) ,\r%_; (d) ,\r", 0,
       1, 0},
      {"metadata at the top", "%_/Dictionary :\r%_(v) /UnicodeString (k) ,\r%_; (VarnelMeta) ,\r", 0, 0, 1},
      {"cut by a section", "%_/Dictionary :\r%_2 /Int (b) ,\r%_1 /Int (a) ,\r%AI5_BeginLayer\r%AI5_EndLayer\r", 1, 0,
       0},
      {"ends inside", "%_/Dictionary :\r%_/XMLNode :\r%_2 /Int (b) ,\r%_1 /Int (a) ,\r", 0, 0, 0},
      {"lines and metadata lines", "x\r%%Title: (t)\r%_/Dictionary :\r%%For: (u)\r%_; (d) ,\ry\r%%BeginData: 1\rq%%EndData\r",
       0, 0, 0},
      {"svg filter",
       "%AI10_BeginSVGFilter\r/SVGFilter :\r/XMLNode :\r/Dictionary :\r; (xmlnode-attributes) ,\r"
       "2 /Int (xmlnode-nodetype) ,\r(n) /UnicodeString (xmlnode-nodename) ,\r; (f) ,\r%AI10_EndSVGFilter\rafter\r",
       0, 0, 0},
      // An empty start line at the end prints nothing: read again as a tree.
      {"svg filter cut at the end", "%AI10_BeginSVGFilter\r/SVGFilter :\r/XMLNode :\r2 /Int (b) ,\r1 /Int (a) ,\r", 0,
       0, 0},
      {"svg filter holding artboards",
       "%AI10_BeginSVGFilter\r/SVGFilter :\r/Dictionary :\r/Array :\r; (ArtboardArray) ,\r; (x) ,\r"
       "%AI10_EndSVGFilter\r",
       0, 1, 0},
      {"pattern with a raster",
       "%AI5_BeginPattern\r%_/Dictionary :\r%_2 /Int (b) ,\r%_1 /Int (a) ,\r%_; (p) ,\r%AI5_BeginRaster\r\x01\r"
       "%AI5_EndRaster\r%AI5_EndPattern\r",
       0, 0, 0},
      {"binary and xml values",
       "%_/Dictionary :\r%_/Binary : /ASCII85Decode ,\r%_~>\r%_; (z) ,\r%_/XMLUID : (a) ; (y) ,\r"
       "%_/Def ; (x) ,\r%_; (d) ,\r",
       0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = MustParse(c.text);
    whole.ast->Sort();
    auto settling = NewParser(c.text);
    settling->Settle = true;
    auto settled = settling->Parse();
    ASSERT_TRUE(settled.has_value()) << settled.error().Message();
    (*settled)->Sort();
    // Both trees are sorted first, because settling leaves the constructs that hold a layer, a
    // raster or an artboard array unsorted until Sort is called.
    EXPECT_EQ((*settled)->MarshalString(), whole.ast->MarshalString());
    EXPECT_EQ((*settled)->GetNodes("layers").size(), c.layers);
    EXPECT_EQ((*settled)->GetNodes("ArtboardArray").size(), c.artboards);
    EXPECT_EQ((*settled)->GetNodes("VarnelMeta").size(), c.metas);
    // These stay empty even for the cases with metadata lines or a pattern, which the whole tree
    // does file.
    EXPECT_TRUE((*settled)->GetNodes("AIMetadata").empty());
    EXPECT_TRUE((*settled)->GetNodes("patterns").empty());
  }
}

class IllustratorParserCorpusTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture, since qpdf and python are slow to start for
  // each test. It leaves a ".txt" with the private text and a ".meta" with the metadata text for
  // both documents.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    // Joins the numbered private data streams in order, drops everything through the
    // "%AI12_CompressedData" marker and inflates the rest. The streams are counted by key prefix,
    // so their numbers have to run from 1 to n without a gap. The metadata stream is written as it
    // is.
    const std::string script =
        "import json,base64,zlib,sys\n"
        "objs=json.load(open(sys.argv[1]))['qpdf'][1]\n"
        "def stream(ref): return base64.b64decode(objs['obj:'+ref]['stream']['data'])\n"
        "pi=next(v['value'] for v in objs.values() if isinstance(v.get('value'),dict) and "
        "'/AIPrivateData1' in v['value'])\n"
        "n=sum(1 for k in pi if k.startswith('/AIPrivateData'))\n"
        "blob=b''.join(stream(pi['/AIPrivateData%d'%i]) for i in range(1,n+1))\n"
        "hdr=b'%AI12_CompressedData'\n"
        "blob=blob[blob.index(hdr)+len(hdr):]\n"
        "open(sys.argv[2]+'.txt','wb').write(zlib.decompressobj().decompress(blob))\n"
        "open(sys.argv[2]+'.meta','wb').write(stream(pi['/AIMetaData']))\n";
    testutil::WriteFileOrDie(*dir_ / "extract.py", script);
    for (const char* name : {"juxtapo--logo", "jupyter-design--logo_final"}) {
      auto ai = testutil::SharedDir() / "corpus" / "ai" / (std::string(name) + ".ai");
      auto json = *dir_ / (std::string(name) + ".json");
      testutil::MustRun("qpdf --json --json-stream-data=inline '" + ai.string() + "' '" + json.string() + "'");
      // Runs inside the temporary directory, because the script's name and the names of its output
      // files are relative.
      testutil::MustRun("python3 extract.py " + json.string() + " " + name, dir_->path());
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Returns a string of its own; a test has to keep it in a variable while it uses the tree, which
  // views it.
  static std::string Read(const std::string& file) { return testutil::ReadFileOrDie(*dir_ / file); }

  static testutil::TempDir* dir_;
};

testutil::TempDir* IllustratorParserCorpusTest::dir_ = nullptr;

// Counts the node itself and everything below it, as rasters can lie deeper than a pattern's
// direct children.
size_t CountRasters(const Node& node) {
  size_t n = node.Type == NodeRaster;
  for (const auto& child : node.Nodes) n += CountRasters(*child);
  return n;
}

TEST_F(IllustratorParserCorpusTest, RoundTripAndIndexes) {
  struct Case {
    std::string name, version;
    size_t artboards, pattern_rasters;
  };
  const Case cases[] = {
      {"juxtapo--logo", "14.0.0", 0, 0},
      {"jupyter-design--logo_final", "19.1.0", 13, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string meta = Read(c.name + ".meta");
    auto m = MustParse(meta);
    EXPECT_EQ(m.parser->InputVersion, c.version);

    const std::string text = Read(c.name + ".txt");
    auto p = MustParse(text);
    EXPECT_EQ(p.parser->InputVersion, c.version);
    EXPECT_EQ(p.ast->GetNodes("layers").size(), 1u);
    EXPECT_TRUE(p.ast->GetNodes("rasters").empty());
    size_t pattern_rasters = 0;
    // Pattern rasters are missing from the "rasters" index, so they are counted by walking down
    // from the patterns.
    for (const auto& pattern : p.ast->GetNodes("patterns")) pattern_rasters += CountRasters(*pattern);
    EXPECT_EQ(pattern_rasters, c.pattern_rasters);
    if (c.artboards) {
      ASSERT_EQ(p.ast->GetNodes("ArtboardArray").size(), 1u);
      EXPECT_EQ(p.ast->GetNodes("ArtboardArray")[0]->Nodes.size(), c.artboards);
    }

    // Settled as the document reader parses: the same print as the whole
    // tree sorted, the layer and the artboards still taken apart, the rest
    // a few runs of text.
    p.ast->Sort();
    auto settling = NewParser(text);
    settling->Settle = true;
    auto settled = settling->Parse();
    ASSERT_TRUE(settled.has_value()) << settled.error().Message();
    (*settled)->Sort();
    EXPECT_EQ((*settled)->MarshalString(), p.ast->MarshalString());
    EXPECT_EQ((*settled)->GetNodes("layers").size(), 1u);
    EXPECT_EQ((*settled)->GetNodes("ArtboardArray").size(), c.artboards ? 1u : 0u);
    EXPECT_TRUE((*settled)->GetNodes("AIMetadata").empty());
    // Shows that settling really joined the top level: fewer than a tenth of the whole tree's
    // top-level nodes may remain.
    EXPECT_LT((*settled)->Nodes.size(), p.ast->Nodes.size() / 10);
  }
}

TEST_F(IllustratorParserCorpusTest, EditsKeepPositions) {
  const std::string text = Read("jupyter-design--logo_final.txt");
  auto p = MustParse(text);
  AST& ast = *p.ast;

  // A pattern raster replaced by a placeholder prints it in its place.
  NodePtr raster;
  // Takes the first raster that is a direct child of a pattern; the null check keeps later ones
  // from replacing it.
  for (const auto& pattern : ast.GetNodes("patterns")) {
    for (const auto& child : pattern->Nodes) {
      if (!raster && child->Type == NodeRaster) raster = child;
    }
  }
  ASSERT_NE(raster, nullptr);
  const std::string raster_text = raster->MarshalString();
  NodePtr placeholder = NewNode(NodeBlob);
  placeholder->AppendToken(token::Owned(tokenBlob, "%VarnelRaster 0123\r"));
  ast.ReplaceNode(raster, placeholder);
  // The expected text is the input with the first occurrence of the raster's text swapped, so the
  // raster picked above has to be the first with that text. The comparison has to come before the
  // sort below, which may move entries away from their input order.
  std::string want = text;
  size_t at = want.find(raster_text);
  want.replace(at, raster_text.size(), "%VarnelRaster 0123\r");
  EXPECT_EQ(ast.MarshalString(), want);

  // An added entry lies between the dictionary's own opening and closing
  // lines, also after sorting.
  NodePtr layer = ast.GetNodes("layers")[0];
  NodePtr dict = layer->GetNode("ArtDictionary");
  ASSERT_NE(dict, nullptr);
  dict->AppendDictionaryValue("VarnelID", "abc");
  ast.Sort();
  std::string printed = dict->MarshalString();
  EXPECT_TRUE(printed.starts_with("%_/"));
  EXPECT_NE(printed.find("%_(abc) /UnicodeString (VarnelID) ,\r"), std::string::npos);
  ASSERT_NE(printed.rfind("%_;"), std::string::npos);
  // The last "%_;" is the dictionary's own closing line, since those of nested composites come
  // before it. The new entry must lie ahead of it.
  EXPECT_LT(printed.find("(VarnelID)"), printed.rfind("%_;"));
  EXPECT_NE(ast.MarshalString().find(printed), std::string::npos);

  // The artboard array emptied; the rest prints unchanged around it.
  NodePtr artboards = ast.GetNodes("ArtboardArray")[0];
  // Taken after the sort, so the removal is the only difference between the two prints and the
  // sizes differ by exactly the removed entry's text.
  std::string before = ast.MarshalString();
  std::string artboards_text = artboards->MarshalString();
  NodePtr first = artboards->Nodes[0];
  std::string first_text = first->MarshalString();
  ast.RemoveNode(first);
  std::string after = ast.MarshalString();
  EXPECT_EQ(after.size(), before.size() - first_text.size());
  // The document has 13 artboards, so 12 remain. The former second entry must now be found at
  // position 0: removing a node also has to renumber the position index.
  EXPECT_EQ(artboards->Nodes.size(), 12u);
  EXPECT_EQ(artboards->NodePositionIndex.GetNodePositions(artboards->Nodes[0].get())[0], 0);
}

}  // namespace
}  // namespace files::illustrator
