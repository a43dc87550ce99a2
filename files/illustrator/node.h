// The syntax tree of Illustrator's private document text.
//
// A node keeps the exact tokens it was built from and a render order that
// says, slot by slot, whether its next own token or its next child prints
// next; so an untouched tree prints back the bytes it was parsed from.
#pragma once

#include <array>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/illustrator/lexer.h"

namespace files::illustrator {

enum NodeType : int {
  NodeBlob = 0,
  NodeDocument = 1,
  NodeArray = 2,
  NodeXMLNode = 3,
  NodeDictionary = 4,
  NodeValue = 5,
  NodeBinary = 6,
  NodeSection = 7,
  NodeSVGFilter = 8,
  NodeXMLUID = 9,
  NodeRaster = 10,
};

// The name ("NodeRaster"); an unknown value as its decimal number.
std::string String(NodeType type);

// A render slot: print the next child, or the next own token.
enum RenderType : int { RenderChild = 0, RenderToken = 1 };

class Node;
using NodePtr = std::shared_ptr<Node>;

// Positions by node identity: [child index, render slot] in a node's index,
// [top-level index] in the tree's.
class NodePositionIndex {
 public:
  // One or two coordinates.
  void AddNode(const Node* node, std::initializer_list<int> positions);
  std::vector<int> GetNodePositions(const Node* node);
  // Forgets the node and moves every later position one place back.
  void RemoveNode(const Node* node);
  // Forgets the node and leaves the others where they are.
  void Forget(const Node* node);
  // Adds `change` to every coordinate greater than the same coordinate of
  // `positions`; the coordinates move independently.
  void updateIndex(const std::vector<int>& positions, int change);

 private:
  void updateIndexLocked(const std::vector<int>& positions, int change);

  // Held inline: every child of every node has an entry, and a vector
  // apiece made the parse's allocations.
  struct Positions {
    int size = 0;
    std::array<int, 2> at{};
  };

  std::mutex Mutex;  // guards Index
  std::unordered_map<const Node*, Positions> Index;
};

// A list of nodes; printing it runs one worker per logical processor.
class Nodes : public std::vector<NodePtr> {
 public:
  std::string MarshalString() const;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  explicit Node(NodeType type) : Type(type) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  void AppendToken(token t);
  void AppendTokens(std::span<const token> tokens);
  // Appends tokens, each joined to the node's last token when that one is
  // printed last and the two stand side by side in the input: a run of plain
  // lines then costs one token. Only for nodes whose own tokens nobody takes
  // one by one (the bodies of layers and patterns, runs of plain lines).
  void AppendJoinedTokens(std::span<const token> tokens);
  void AppendJoinedToken(token t);
  void AppendNode(const NodePtr& child);
  void PrependNode(const NodePtr& child);
  // Only on a dictionary: a value line added as the last (first) entry,
  // printed before the dictionary's closing line (before the first entry).
  void AppendDictionaryValue(std::string_view key, std::string_view value);
  void PrependDictionaryValue(std::string_view key, std::string_view value);
  NodePtr GetNode(std::string_view key) const;
  void IndexNodeByKey(const std::string& key, const NodePtr& child);
  // Both leave the render order alone: the freed child slots print nothing.
  void ClearNodes() { Nodes.clear(); }
  void PopNode() {
    if (!Nodes.empty()) Nodes.pop_back();
  }
  // Sorts the children of sortable nodes by ID, at every depth below; true
  // when that moved any.
  bool Sort();
  // What the node prints, as a view of the input its tokens view, when they
  // stand side by side there in print order; none when one is owned or out
  // of place (after a sort that moved children, or an added entry).
  std::optional<std::string_view> InputText() const;
  std::string MarshalString() const;
  // A diagnostic dump.
  std::string String() const;

  std::string ID;
  std::string Section;
  NodeType Type;
  std::weak_ptr<Node> Parent;
  std::string ASTIndexKey;
  std::vector<token> Tokens;
  ::files::illustrator::Nodes Nodes;
  std::vector<RenderType> RenderTree;
  std::string ValueType;
  std::vector<std::string> Values;
  std::map<std::string, NodePtr, std::less<>> KeyNodeIndex;
  ::files::illustrator::NodePositionIndex NodePositionIndex;

 private:
  // Puts the child at `child_index` with a child slot at `slot`, moving the
  // positions of the children at or after either.
  void InsertNode(const NodePtr& child, int child_index, int slot);
  // The render slot of the start line before the dictionary's closing token.
  int ClosingLineSlot() const;
};

bool IsBlobBinary(const Node* node);
// Dictionaries, documents, XML nodes and SVG filters: Sort orders their children.
bool IsSortable(NodeType type);
inline NodePtr NewNode(NodeType type) { return std::make_shared<Node>(type); }

class AST {
 public:
  // Appends a top-level node; the node that is already last is not added again.
  void Append(const NodePtr& node);
  void Index(const std::string& name, const NodePtr& node);
  const std::vector<NodePtr>& GetNodes(std::string_view name) const;
  // Takes the node out of its parent's (or the top-level) list and render
  // order; it stays valid and keeps its Parent and index entries.
  void RemoveNode(const NodePtr& node);
  // RemoveNode of each, with the top-level list compacted and indexed once
  // rather than once a node (documents repeat their headers many times).
  void RemoveNodes(const std::vector<NodePtr>& nodes);
  // Puts `replacement` in `old`'s place; the others keep their positions.
  void ReplaceNode(const NodePtr& old, const NodePtr& replacement);
  void Sort();
  std::string MarshalString() const { return Nodes.MarshalString(); }

  ::files::illustrator::Nodes Nodes;
  std::map<std::string, std::vector<NodePtr>, std::less<>> NodeIndex;
  ::files::illustrator::NodePositionIndex NodePositionIndex;
};

inline std::shared_ptr<AST> NewAST() { return std::make_shared<AST>(); }

// Trims spaces, then drops one leading "(", one trailing ")" and one
// trailing "--".
std::string cleanID(std::string_view text);
// The same as a view of `text`.
std::string_view trimmedID(std::string_view text);

// Backslash, parentheses, CR and LF escaped for the inside of a
// parenthesised string, as Illustrator's text and PDF literal strings write it.
std::string EscapeParenthesized(std::string_view text);

// A value line "%_(value) /UnicodeString (key) ," ending with CR. Backslash,
// parentheses, CR and LF in key and value are escaped as Illustrator writes
// them, so that no text given here can end the string early or add a line.
NodePtr createValueNode(std::string_view key, std::string_view value);
// A dictionary named `name` with a value line for each non-empty entry.
NodePtr createDictionaryNode(std::string_view name, const std::map<std::string, std::string>& entries);

}  // namespace files::illustrator
