/*
 * Checks the document tree mainly by printing it: a test builds nodes by hand or parses a short
 * text, edits the tree and compares the output byte for byte. Position lookups are compared as
 * well, because later removals and replacements rely on them and a stale position may not show in
 * the text at once. Steps within a test build on each other, so an edit inserted midway changes
 * the expected strings and positions after it.
 */
#include "files/illustrator/node.h"

#include <string>

#include <gtest/gtest.h>

#include "files/illustrator/bundle.h"
#include "files/illustrator/parser.h"

namespace files::illustrator {
namespace {

// The token owns its text, so callers may pass a temporary string.
token Tok(tokenType type, std::string text) { return token::Owned(type, std::move(text)); }

NodePtr Blob(const std::string& text, const std::string& id = "") {
  NodePtr n = NewNode(NodeBlob);
  n->ID = id;
  n->AppendToken(Tok(tokenBlob, text));
  return n;
}

// A failed parse is reported and yields an empty tree, so check the node count before indexing
// into it.
std::shared_ptr<AST> Parse(std::string_view text) {
  auto parsed = NewParser(text)->Parse();
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : NewAST();
}

// The keys stand out of order, b before a, so that sorting has something to move.
const std::string kDictionary =
    "%_/Dictionary :\r"
    "%_(x) /UnicodeString (b) ,\r"
    "%_(y) /UnicodeString (a) ,\r"
    "%_; (Dict) ,\r";

TEST(IllustratorTreeTest, RenderOrder) {
  NodePtr n = NewNode(NodeSection);
  n->AppendToken(Tok(tokenSection, "<"));
  n->AppendNode(Blob("child1"));
  n->AppendToken(Tok(tokenSection, ">"));
  EXPECT_EQ(n->MarshalString(), "<child1>");
  n->AppendNode(Blob("child2"));
  n->PopNode();
  // The popped child's slot stays in the render order and prints nothing.
  EXPECT_EQ(n->MarshalString(), "<child1>");
  n->PrependNode(Blob("first"));
  EXPECT_EQ(n->MarshalString(), "<firstchild1>");
  // The new child takes index 0 and slot 1, after "<", which pushes child1 from index 0, slot 1 to
  // index 1, slot 2.
  EXPECT_EQ(n->NodePositionIndex.GetNodePositions(n->Nodes[1].get()), (std::vector<int>{1, 2}));
  n->ClearNodes();
  EXPECT_EQ(n->MarshalString(), "<>");
}

TEST(IllustratorTreeTest, CreatedNodes) {
  NodePtr v = createValueNode("K", "V");
  EXPECT_EQ(v->MarshalString(), "%_(V) /UnicodeString (K) ,\r");
  EXPECT_EQ(v->ID, "K");
  EXPECT_EQ(v->Values, std::vector<std::string>{"V"});

  // A name cannot end the string early or start a new line.
  NodePtr escaped = createValueNode("k", "a) (b\\c\r\nd");
  // Only the printed form is escaped; Values keeps the raw text.
  EXPECT_EQ(escaped->MarshalString(), "%_(a\\) \\(b\\\\c\\r\\nd) /UnicodeString (k) ,\r");
  EXPECT_EQ(escaped->Values, std::vector<std::string>{"a) (b\\c\r\nd"});

  NodePtr d = createDictionaryNode("N", {{"a", "x"}, {"b", ""}});
  EXPECT_EQ(d->MarshalString(), "%_/Dictionary :\r%_(x) /UnicodeString (a) ,\r%_; (N) ,\r");
  ASSERT_NE(d->GetNode("a"), nullptr);
  // An entry with an empty value gets no line, so there is no node to find.
  EXPECT_EQ(d->GetNode("b"), nullptr);
}

TEST(IllustratorTreeTest, DictionaryValuesAndSort) {
  auto ast = Parse(kDictionary);
  ASSERT_EQ(ast->Nodes.size(), 1u);
  NodePtr dict = ast->Nodes[0];
  ASSERT_EQ(dict->Type, NodeDictionary);
  dict->AppendDictionaryValue("B", "z");
  EXPECT_EQ(dict->MarshalString(),
            "%_/Dictionary :\r%_(x) /UnicodeString (b) ,\r%_(y) /UnicodeString (a) ,\r"
            "%_(z) /UnicodeString (B) ,\r%_; (Dict) ,\r");
  EXPECT_EQ(dict->GetNode("B"), dict->Nodes.back());
  dict->PrependDictionaryValue("c", "w");
  EXPECT_TRUE(dict->MarshalString().starts_with("%_/Dictionary :\r%_(w) /UnicodeString (c) ,\r"));

  // IDs compare by character code, so "B" (0x42) comes before "a" (0x61). The opening and closing
  // lines keep their places around the children.
  ast->Sort();
  EXPECT_EQ(dict->MarshalString(),
            "%_/Dictionary :\r%_(z) /UnicodeString (B) ,\r%_(y) /UnicodeString (a) ,\r"
            "%_(x) /UnicodeString (b) ,\r%_(w) /UnicodeString (c) ,\r%_; (Dict) ,\r");
  NodePtr a = dict->GetNode("a");
  ast->RemoveNode(a);
  EXPECT_EQ(dict->MarshalString(),
            "%_/Dictionary :\r%_(z) /UnicodeString (B) ,\r%_(x) /UnicodeString (b) ,\r"
            "%_(w) /UnicodeString (c) ,\r%_; (Dict) ,\r");
  // The opening line fills slots 0 to 2, then B, b and c take slots 3, 4 and 5; c is therefore
  // child 2 at slot 5.
  EXPECT_EQ(dict->NodePositionIndex.GetNodePositions(dict->GetNode("c").get()), (std::vector<int>{2, 5}));

  // On a node that is not a dictionary the call changes nothing.
  NodePtr section = NewNode(NodeSection);
  section->AppendDictionaryValue("k", "v");
  NodePtr array = NewNode(NodeArray);
  array->AppendDictionaryValue("k", "v");
  EXPECT_TRUE(section->Nodes.empty() && array->Nodes.empty() && section->RenderTree.empty());
}

TEST(IllustratorTreeTest, SortReachesSortableChildrenOnly) {
  auto ast = Parse(
      "%_/Array :\r"
      "%_/Dictionary :\r%_(1) /UnicodeString (b) ,\r%_(2) /UnicodeString (a) ,\r%_; (d2) ,\r"
      "%_/Dictionary :\r%_(3) /UnicodeString (d) ,\r%_(4) /UnicodeString (c) ,\r%_; (d1) ,\r"
      "%_; (arr) ,\r");
  // The array keeps d2 before d1 since arrays are not sorted themselves, yet the dictionaries
  // inside it are.
  ast->Sort();
  EXPECT_EQ(ast->MarshalString(),
            "%_/Array :\r"
            "%_/Dictionary :\r%_(2) /UnicodeString (a) ,\r%_(1) /UnicodeString (b) ,\r%_; (d2) ,\r"
            "%_/Dictionary :\r%_(4) /UnicodeString (c) ,\r%_(3) /UnicodeString (d) ,\r%_; (d1) ,\r"
            "%_; (arr) ,\r");
}

TEST(IllustratorTreeTest, TopLevelAppendRemoveReplace) {
  AST ast;
  NodePtr a = Blob("a"), b = Blob("b"), c = Blob("c");
  ast.Append(a);
  ast.Append(a);
  EXPECT_EQ(ast.Nodes.size(), 1u);
  ast.Append(b);
  ast.Append(c);
  // Only a repeat of the last node is ignored; here c is last, so a is listed a second time.
  ast.Append(a);
  EXPECT_EQ(ast.MarshalString(), "abca");
  // This goes past the position index; no later step looks up a's position.
  ast.Nodes.pop_back();

  ast.RemoveNode(b);
  EXPECT_EQ(ast.MarshalString(), "ac");
  EXPECT_EQ(ast.NodePositionIndex.GetNodePositions(c.get()), std::vector<int>{1});
  ast.ReplaceNode(c, Blob("C"));
  EXPECT_EQ(ast.MarshalString(), "aC");
  ast.RemoveNode(b);              // no longer recorded
  ast.ReplaceNode(Blob("x"), b);  // never recorded
  EXPECT_EQ(ast.MarshalString(), "aC");
  EXPECT_EQ(AST().MarshalString(), "");
}

TEST(IllustratorTreeTest, RemoveNodesAtOnceAsOneByOne) {
  AST ast;
  NodePtr a = Blob("a"), b = Blob("b"), c = Blob("c"), d = Blob("d"), section = NewNode(NodeSection);
  NodePtr inner = Blob("i");
  section->AppendToken(Tok(tokenSection, "<"));
  section->AppendNode(inner);
  section->AppendToken(Tok(tokenSection, ">"));
  for (const NodePtr& node : {a, b, section, c, d}) ast.Append(node);
  // The list mixes top-level nodes with inner, which has to leave its section's list instead.
  ast.RemoveNodes({d, b, inner, b, Blob("x")});  // a repeat and a stranger change nothing
  EXPECT_EQ(ast.MarshalString(), "a<>c");
  // Of a, b, section, c, d the batch drops b and d, moving c from 3 to 2.
  EXPECT_EQ(ast.NodePositionIndex.GetNodePositions(c.get()), std::vector<int>{2});
  EXPECT_TRUE(ast.NodePositionIndex.GetNodePositions(b.get()).empty());
  ast.RemoveNode(section);
  EXPECT_EQ(ast.MarshalString(), "ac");
}

TEST(IllustratorTreeTest, ReplaceKeepsLaterPositions) {
  NodePtr layer = NewNode(NodeSection);
  NodePtr raster = Blob("R"), after = Blob("2");
  layer->AppendToken(Tok(tokenSection, "<"));
  layer->AppendNode(Blob("1"));
  layer->AppendNode(raster);
  layer->AppendToken(Tok(tokenSection, "|"));
  layer->AppendNode(after);
  layer->AppendToken(Tok(tokenSection, ">"));
  AST ast;
  ast.Append(layer);
  ast.ReplaceNode(raster, Blob("%VarnelRaster x\r"));
  EXPECT_EQ(ast.MarshalString(), "<1%VarnelRaster x\r|2>");
  // Removal uses the recorded place of this node, child 2 at slot 4. Had the replacement shifted
  // it, a different slot would go and the text around it would change.
  ast.RemoveNode(after);
  EXPECT_EQ(ast.MarshalString(), "<1%VarnelRaster x\r|>");
}

TEST(IllustratorTreeTest, ParallelMarshalKeepsOrder) {
  Nodes nodes;
  std::string want;
  for (int i = 0; i < 500; ++i) {
    // Each text carries its own number, so a lost or misplaced piece shows in the result.
    nodes.push_back(Blob(std::to_string(i) + ","));
    want += std::to_string(i) + ",";
  }
  EXPECT_EQ(nodes.MarshalString(), want);
  EXPECT_EQ(Nodes().MarshalString(), "");
}

TEST(IllustratorTreeTest, Names) {
  EXPECT_EQ(String(NodeRaster), "NodeRaster");
  // 11 is one past the last enumerator, so the number itself is printed.
  EXPECT_EQ(String(static_cast<NodeType>(11)), "11");
  EXPECT_TRUE(IsBlobBinary(Blob("x").get()));
  EXPECT_FALSE(IsBlobBinary(nullptr));
  EXPECT_TRUE(IsIllustratorBundle("com.adobe.illustrator"));
  EXPECT_FALSE(IsIllustratorBundle("com.adobe.xd"));
  std::string dump = createValueNode("K", "V")->String();
  // Only the start of the dump is matched; a node without a parent shows 0x0.
  EXPECT_NE(dump.find("ID: K\nSection: \nType: NodeValue\nParent: 0x0\nValues: [V]\nTokens: [%_ (V) [space]"),
            std::string::npos)
      << dump;
}

}  // namespace
}  // namespace files::illustrator
