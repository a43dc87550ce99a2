/*
 * Keeps the document as a tree whose nodes can be edited and printed back as text. A node holds
 * its tokens and its children in separate lists, and RenderTree gives the order in which the two
 * interleave; printing walks that order and takes the next token or child for each slot.
 * NodePositionIndex records where each child sits in Nodes and RenderTree, so edits must keep all
 * three in step. Nodes without a parent live in the AST's own list, with an index of their own
 * that holds just one position per node.
 */
#include "files/illustrator/node.h"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/channel.h"

namespace files::illustrator {

namespace {

// Indexed by the numeric value of NodeType, so the order must match that enum.
constexpr std::array<std::string_view, 11> kNodeNames = {
    "NodeBlob",   "NodeDocument", "NodeArray",     "NodeXMLNode", "NodeDictionary", "NodeValue",
    "NodeBinary", "NodeSection",  "NodeSVGFilter", "NodeXMLUID",  "NodeRaster",
};

// The token only views the text, so callers pass string literals, which live as long as the
// program.
token Fixed(tokenType type, std::string_view text) { return token{type, text, nullptr}; }

// Hands each token that a node and its descendants print to `visit`, in
// print order, without recursion, so that the depth of a tree never reaches
// the stack's; stops when `visit` returns false.
template <class Visit>
void ForEachPrinted(const Node& root, Visit&& visit) {
  // One node in progress: its next slot in RenderTree, and the next unused child and token. The
  // counters move on before a child is entered, so the walk resumes after it.
  struct Frame {
    const Node* node;
    size_t slot = 0, child = 0, tok = 0;
  };
  std::vector<Frame> stack{{&root}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.slot == f.node->RenderTree.size()) {
      stack.pop_back();
      continue;
    }
    RenderType slot = f.node->RenderTree[f.slot++];
    if (slot == RenderToken) {
      // A slot with no token left prints nothing, and the walk goes on.
      if (f.tok < f.node->Tokens.size() && !visit(f.node->Tokens[f.tok++])) return;
    } else if (f.child < f.node->Nodes.size()) {
      const Node* child = f.node->Nodes[f.child++].get();
      stack.push_back(Frame{child});  // invalidates f
    }
  }
}

void MarshalInto(const Node& root, std::string& out) {
  size_t size = out.size();
  // A first pass adds up the sizes so that the second can append without the buffer growing on the
  // way.
  ForEachPrinted(root, [&](const token& t) {
    size += t.val.size();
    return true;
  });
  out.reserve(size);
  ForEachPrinted(root, [&](const token& t) {
    out += t.val;
    return true;
  });
}

}  // namespace

// Puts a backslash before backslashes and parentheses and writes line ends as two characters, so
// "a(b" becomes "a\(b". No raw line end is left, which keeps the text on one line.
std::string EscapeParenthesized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '(':
        out += "\\(";
        break;
      case ')':
        out += "\\)";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string String(NodeType type) {
  if (type >= 0 && static_cast<size_t>(type) < kNodeNames.size()) return std::string(kNodeNames[type]);
  return std::to_string(static_cast<int>(type));
}

// Records or overwrites the positions of a node: first its place in the list, then, for a child,
// its slot in RenderTree.
void NodePositionIndex::AddNode(const Node* node, std::initializer_list<int> positions) {
  Positions entry;
  for (int p : positions) {
    // The array has a fixed size; positions beyond it are dropped.
    if (entry.size == static_cast<int>(entry.at.size())) break;
    entry.at[entry.size++] = p;
  }
  std::lock_guard lock(Mutex);
  Index[node] = entry;
}

// Returns a copy, so the caller can use it after the lock is released; a node with no entry gives
// an empty list.
std::vector<int> NodePositionIndex::GetNodePositions(const Node* node) {
  std::lock_guard lock(Mutex);
  auto it = Index.find(node);
  if (it == Index.end()) return {};
  return std::vector<int>(it->second.at.begin(), it->second.at.begin() + it->second.size);
}

void NodePositionIndex::RemoveNode(const Node* node) {
  std::lock_guard lock(Mutex);
  auto it = Index.find(node);
  if (it == Index.end()) return;
  const Positions entry = it->second;
  // Mutex is already held, so this calls the variant that does not lock it again. Nodes behind the
  // removed one move down by one.
  updateIndexLocked(std::vector<int>(entry.at.begin(), entry.at.begin() + entry.size), -1);
  Index.erase(node);
}

// Drops the entry without shifting the others, for callers that move nothing or record the new
// positions themselves.
void NodePositionIndex::Forget(const Node* node) {
  std::lock_guard lock(Mutex);
  Index.erase(node);
}

void NodePositionIndex::updateIndex(const std::vector<int>& positions, int change) {
  std::lock_guard lock(Mutex);
  updateIndexLocked(positions, change);
}

// Shifts positions strictly greater than the given ones, each compared with the one of the same
// rank. Removing position 1 from 0, 1, 2, 3 with change -1 turns 2 into 1 and 3 into 2. It visits
// the whole index, so its cost grows with the number of entries.
void NodePositionIndex::updateIndexLocked(const std::vector<int>& positions, int change) {
  for (auto& [node, entry] : Index) {
    for (size_t i = 0; i < static_cast<size_t>(entry.size) && i < positions.size(); ++i) {
      if (entry.at[i] > positions[i]) entry.at[i] += change;
    }
  }
}

// Prints the nodes in parallel and joins the texts in list order. Workers take nodes from one
// channel and send texts to another, and a single collector stores each text under its index, so
// the order of completion does not matter. The tree must not change meanwhile.
std::string Nodes::MarshalString() const {
  if (empty()) return {};
  struct Work {
    size_t Index;
    const Node* node;
  };
  struct Output {
    size_t Index;
    std::string Output;
  };
  std::vector<std::string> results(size());
  base::Channel<Work> work;
  base::Channel<Output> outputs;
  base::WaitGroup due;
  // One count per node, set before any thread starts; the collector takes one off for each text it
  // has stored.
  due.Add(static_cast<int>(size()));
  {
    std::jthread collector([&] {
      while (auto out = outputs.Receive()) {
        results[out->Index] = std::move(out->Output);
        due.Done();
      }
    });
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      workers.emplace_back([&] {
        while (auto item = work.Receive()) {
          Output out{item->Index, {}};
          MarshalInto(*item->node, out.Output);
          if (outputs.Send({}, std::move(out))) break;
        }
      });
    }
    for (size_t i = 0; i < size(); ++i) {
      if (work.Send({}, Work{i, (*this)[i].get()})) break;
    }
    work.Close();
    // Waits until every text is stored before closing outputs, since workers may still be sending.
    // The collector's loop ends only after that close, and results is read once the block has
    // joined the threads.
    due.Wait();
    outputs.Close();
    // The threads join here, on every way out of this block.
  }
  size_t total = 0;
  for (const auto& r : results) total += r.size();
  std::string joined;
  joined.reserve(total);
  for (const auto& r : results) joined += r;
  return joined;
}

Node::~Node() {
  // Children this node alone holds are taken apart here, one level at a time,
  // so that freeing a deep tree does not recurse once per level.
  std::vector<NodePtr> pending;
  // Moves out the children from both lists, as a dictionary entry can be held by Nodes and
  // KeyNodeIndex at once.
  auto take = [&pending](Node& node) {
    for (auto& child : node.Nodes) pending.push_back(std::move(child));
    node.Nodes.clear();
    for (auto& [key, child] : node.KeyNodeIndex) pending.push_back(std::move(child));
    node.KeyNodeIndex.clear();
  };
  take(*this);
  while (!pending.empty()) {
    NodePtr node = std::move(pending.back());
    pending.pop_back();
    // A count of 1 means that only this local pointer is left. A child queued from both lists has
    // a count of 2 the first time and is merely released; the second time it is 1 and its own
    // children are queued before it is freed.
    if (node && node.use_count() == 1) take(*node);
  }
}

void Node::AppendToken(token t) {
  // Most nodes are one line of a few tokens: room for them at once.
  if (Tokens.capacity() == 0) {
    Tokens.reserve(8);
    RenderTree.reserve(8);
  }
  Tokens.push_back(std::move(t));
  RenderTree.push_back(RenderToken);
}

void Node::AppendTokens(std::span<const token> tokens) {
  for (const auto& t : tokens) AppendToken(t);
}

void Node::AppendJoinedTokens(std::span<const token> tokens) {
  for (const auto& t : tokens) AppendJoinedToken(t);
}

// Appends a token, or extends the last one when both view touching parts of the same text. "ab"
// directly followed by "cd" becomes one token "abcd" with the type of the first. The last slot
// must be a token, so text is never joined across a child.
void Node::AppendJoinedToken(token t) {
  if (!RenderTree.empty() && RenderTree.back() == RenderToken && !Tokens.empty()) {
    token& last = Tokens.back();
    if (t.val.empty()) return;  // prints nothing
    if (!last.owned && !t.owned && !last.val.empty() && last.val.data() + last.val.size() == t.val.data()) {
      last.val = std::string_view(last.val.data(), last.val.size() + t.val.size());
      return;
    }
  }
  AppendToken(std::move(t));
}

void Node::AppendNode(const NodePtr& child) {
  // weak_from_this gives an empty pointer unless this node is already held by a shared_ptr.
  child->Parent = weak_from_this();
  Nodes.push_back(child);
  RenderTree.push_back(RenderChild);
  NodePositionIndex.AddNode(child.get(), {static_cast<int>(Nodes.size()) - 1, static_cast<int>(RenderTree.size()) - 1});
}

// Places a child at child_index among the children and at slot in the print order. The two must
// agree: the number of child slots before slot has to equal child_index, or printing pairs slots
// with the wrong children.
void Node::InsertNode(const NodePtr& child, int child_index, int slot) {
  child->Parent = weak_from_this();
  Nodes.insert(Nodes.begin() + child_index, child);
  RenderTree.insert(RenderTree.begin() + slot, RenderChild);
  // The shift tests for strictly greater, so passing one less also moves whatever stood at the
  // insertion point. It must run before AddNode, or the new child's own positions would shift too.
  NodePositionIndex.updateIndex({child_index - 1, slot - 1}, 1);
  NodePositionIndex.AddNode(child.get(), {child_index, slot});
}

void Node::PrependNode(const NodePtr& child) {
  auto first = std::find(RenderTree.begin(), RenderTree.end(), RenderChild);
  InsertNode(child, 0, static_cast<int>(first - RenderTree.begin()));
}

// Finds the slot where the closing line begins, so that new entries print before it. In a fresh
// node from createDictionaryNode the ";" is token 4 and its "%_" token 3, which gives slot 3; once
// one child sits there, the result is 4. Without a closing token it is the end of RenderTree.
int Node::ClosingLineSlot() const {
  int end_token = -1;
  for (int i = static_cast<int>(Tokens.size()) - 1; i >= 0; --i) {
    if (Tokens[i].typ == tokenCompositeTypeEnd) {
      end_token = i;
      break;
    }
  }
  if (end_token < 0) return static_cast<int>(RenderTree.size());
  if (end_token > 0 && Tokens[end_token - 1].typ == tokenStartLine) --end_token;
  int seen = 0;
  for (size_t slot = 0; slot < RenderTree.size(); ++slot) {
    // Counts token slots only, because child slots use up no token.
    if (RenderTree[slot] == RenderToken && seen++ == end_token) return static_cast<int>(slot);
  }
  return static_cast<int>(RenderTree.size());
}

void Node::AppendDictionaryValue(std::string_view key, std::string_view value) {
  if (Type != NodeDictionary) return;
  NodePtr entry = createValueNode(key, value);
  InsertNode(entry, static_cast<int>(Nodes.size()), ClosingLineSlot());
  // A repeated key replaces the lookup entry, while the earlier node stays among the children and
  // still prints.
  KeyNodeIndex[entry->ID] = entry;
}

void Node::PrependDictionaryValue(std::string_view key, std::string_view value) {
  if (Type != NodeDictionary) return;
  NodePtr entry = createValueNode(key, value);
  auto first = std::find(RenderTree.begin(), RenderTree.end(), RenderChild);
  // With no child to go in front of, the entry goes before the closing line, not at the very end.
  int slot = first == RenderTree.end() ? ClosingLineSlot() : static_cast<int>(first - RenderTree.begin());
  InsertNode(entry, 0, slot);
  KeyNodeIndex[entry->ID] = entry;
}

// Matches the key exactly as given. Entries made by the dictionary methods are stored under their
// cleaned ID, so look them up without parentheses or a trailing "--".
NodePtr Node::GetNode(std::string_view key) const {
  auto it = KeyNodeIndex.find(key);
  return it == KeyNodeIndex.end() ? nullptr : it->second;
}

void Node::IndexNodeByKey(const std::string& key, const NodePtr& child) {
  if (Type == NodeDictionary) KeyNodeIndex[key] = child;
}

bool Node::Sort() {
  // A work list rather than recursion: the depth of a tree never reaches
  // the stack's.
  const auto by_id = [](const NodePtr& a, const NodePtr& b) { return a->ID < b->ID; };
  bool moved = false;
  std::vector<Node*> pending{this};
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    if (IsSortable(node->Type) && !std::is_sorted(node->Nodes.begin(), node->Nodes.end(), by_id)) {
      moved = true;
      // Stable, so children with equal IDs keep their order.
      std::stable_sort(node->Nodes.begin(), node->Nodes.end(), by_id);
      size_t k = 0;
      for (size_t slot = 0; slot < node->RenderTree.size() && k < node->Nodes.size(); ++slot) {
        // RenderTree itself stays as it is: its k-th child slot now prints the k-th sorted child,
        // and tokens keep their places. Only the recorded positions have to be written again.
        if (node->RenderTree[slot] != RenderChild) continue;
        node->NodePositionIndex.AddNode(node->Nodes[k].get(), {static_cast<int>(k), static_cast<int>(slot)});
        ++k;
      }
    }
    for (const auto& child : node->Nodes) {
      // Children of other types are not entered, so sortable nodes beneath them stay unsorted.
      if (IsSortable(child->Type)) pending.push_back(child.get());
    }
  }
  return moved;
}

// Returns the printed text as a view of the input when the printed tokens lie there back to back,
// which saves a copy. Otherwise it returns nullopt, and a node that prints nothing gives an empty
// view.
std::optional<std::string_view> Node::InputText() const {
  const char* start = nullptr;
  size_t size = 0;
  bool in_place = true;
  ForEachPrinted(*this, [&](const token& t) {
    if (t.val.empty()) return true;
    // A non-empty token with its own text, or one that does not start where the last ended, rules
    // the view out; returning false stops the walk.
    if (t.owned || (start && t.val.data() != start + size)) return in_place = false;
    if (!start) start = t.val.data();
    size += t.val.size();
    return true;
  });
  if (!in_place) return std::nullopt;
  return start ? std::string_view(start, size) : std::string_view();
}

std::string Node::MarshalString() const {
  std::string out;
  MarshalInto(*this, out);
  return out;
}

std::string Node::String() const {
  auto list = [](const auto& items, auto print) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) s += ' ';
      s += print(items[i]);
    }
    return s + "]";
  };
  std::string children;
  for (const auto& child : Nodes) children += child->MarshalString() + "\n";
  auto address = [](const void* p) { return p ? fmt::format("{}", p) : std::string("0x0"); };
  return fmt::format(
      "\n\n----------------\nAddress: {}\nID: {}\nSection: {}\nType: {}\nParent: {}\nValues: {}\nTokens: {}\nNodes "
      "Len: {}\nNodes:\n{}\n--------------\n\n",
      address(this), ID, Section, illustrator::String(Type), address(Parent.lock().get()),
      list(Values, [](const std::string& v) { return v; }),
      list(Tokens, [](const token& t) { return illustrator::String(t); }), Nodes.size(), children);
}

bool IsSortable(NodeType type) {
  return type == NodeDictionary || type == NodeDocument || type == NodeXMLNode || type == NodeSVGFilter;
}

bool IsBlobBinary(const Node* node) { return node && (node->Type == NodeBlob || node->Type == NodeBinary); }

void AST::Append(const NodePtr& node) {
  // Only a repeat of the last node is ignored; the same node further back would be added again.
  if (!Nodes.empty() && Nodes.back() == node) return;
  Nodes.push_back(node);
  NodePositionIndex.AddNode(node.get(), {static_cast<int>(Nodes.size()) - 1});
}

void AST::Index(const std::string& name, const NodePtr& node) { NodeIndex[name].push_back(node); }

const std::vector<NodePtr>& AST::GetNodes(std::string_view name) const {
  // Lets an unknown name return a reference that stays valid.
  static const std::vector<NodePtr> kNone;
  auto it = NodeIndex.find(name);
  return it == NodeIndex.end() ? kNone : it->second;
}

// Takes a node out of its parent, or out of the top-level list if it has none. The positions are
// read first, because both erasures need them, and the index is shifted last. A node with no entry
// is left alone.
void AST::RemoveNode(const NodePtr& node) {
  NodePtr parent = node->Parent.lock();
  auto& list = parent ? parent->Nodes : Nodes;
  auto& index = parent ? parent->NodePositionIndex : NodePositionIndex;
  std::vector<int> positions = index.GetNodePositions(node.get());
  if (positions.empty()) return;
  if (positions[0] >= 0 && static_cast<size_t>(positions[0]) < list.size()) list.erase(list.begin() + positions[0]);
  if (parent && positions.size() > 1 && positions[1] >= 0 &&
      static_cast<size_t>(positions[1]) < parent->RenderTree.size()) {
    parent->RenderTree.erase(parent->RenderTree.begin() + positions[1]);
  }
  index.RemoveNode(node.get());
}

// Removes top-level nodes in one pass over the list, while nodes with a parent go through
// RemoveNode one by one.
void AST::RemoveNodes(const std::vector<NodePtr>& nodes) {
  std::vector<bool> removed(Nodes.size(), false);
  bool any = false;
  for (const NodePtr& node : nodes) {
    if (node->Parent.lock()) {
      RemoveNode(node);
      continue;
    }
    std::vector<int> positions = NodePositionIndex.GetNodePositions(node.get());
    if (positions.empty() || positions[0] < 0 || static_cast<size_t>(positions[0]) >= Nodes.size()) continue;
    removed[positions[0]] = any = true;
    // Not RemoveNode: the remaining positions must keep matching the flags in removed until the
    // loop ends. A node listed twice has no entry the second time and is skipped.
    NodePositionIndex.Forget(node.get());
  }
  if (!any) return;
  size_t kept = 0;
  for (size_t i = 0; i < Nodes.size(); ++i) {
    if (removed[i]) continue;
    // Closes the gaps: with the second and fourth of four nodes removed, the third moves from 2 to
    // 1 and the list shrinks to 2.
    if (kept != i) Nodes[kept] = std::move(Nodes[i]);
    NodePositionIndex.AddNode(Nodes[kept].get(), {static_cast<int>(kept)});
    ++kept;
  }
  Nodes.resize(kept);
}

void AST::ReplaceNode(const NodePtr& old, const NodePtr& replacement) {
  NodePtr parent = old->Parent.lock();
  auto& list = parent ? parent->Nodes : Nodes;
  auto& index = parent ? parent->NodePositionIndex : NodePositionIndex;
  std::vector<int> positions = index.GetNodePositions(old.get());
  if (positions.empty() || positions[0] < 0 || static_cast<size_t>(positions[0]) >= list.size()) return;
  // parent is null for a top-level node, which leaves the replacement without a parent.
  replacement->Parent = parent;
  list[positions[0]] = replacement;
  // Nothing moved, so the others keep their recorded positions.
  index.Forget(old.get());
}

void AST::Sort() {
  for (const auto& node : Nodes) node->Sort();
}

// Strips outer spaces, then one parenthesis on each side, then one trailing "--", so " (abc--) "
// gives "abc". The order matters, as each step uncovers the next. The result views the text passed
// in.
std::string_view trimmedID(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.starts_with('(')) text.remove_prefix(1);
  if (text.ends_with(')')) text.remove_suffix(1);
  if (text.ends_with("--")) text.remove_suffix(2);
  return text;
}

std::string cleanID(std::string_view text) { return std::string(trimmedID(text)); }

// Builds an entry that prints as "%_(value) /UnicodeString (key) ,". The tokens hold the escaped
// texts, while Values keeps the plain value and ID the cleaned key.
NodePtr createValueNode(std::string_view key, std::string_view value) {
  NodePtr node = NewNode(NodeValue);
  node->AppendToken(Fixed(tokenStartLine, "%_"));
  node->AppendToken(token::Owned(tokenStringValue, "(" + EscapeParenthesized(value) + ")"));
  node->AppendToken(Fixed(tokenSpace, " "));
  node->AppendToken(Fixed(tokenValueType, "/UnicodeString"));
  node->AppendToken(Fixed(tokenSpace, " "));
  node->AppendToken(token::Owned(tokenKey, "(" + EscapeParenthesized(key) + ")"));
  node->AppendToken(Fixed(tokenSpace, " "));
  node->AppendToken(Fixed(tokenComma, ","));
  node->AppendToken(Fixed(tokenNewLine, "\r"));
  node->Values = {std::string(value)};
  node->ValueType = "/UnicodeString";
  node->ID = cleanID(key);
  return node;
}

NodePtr createDictionaryNode(std::string_view name, const std::map<std::string, std::string>& entries) {
  NodePtr node = NewNode(NodeDictionary);
  node->AppendToken(Fixed(tokenStartLine, "%_"));
  node->AppendToken(Fixed(tokenCompositeType, "/Dictionary :"));
  node->AppendToken(Fixed(tokenNewLine, "\r"));
  node->AppendToken(Fixed(tokenStartLine, "%_"));
  node->AppendToken(Fixed(tokenCompositeTypeEnd, ";"));
  node->AppendToken(Fixed(tokenSpace, " "));
  node->AppendToken(token::Owned(tokenKey, "(" + EscapeParenthesized(name) + ")"));
  node->AppendToken(Fixed(tokenSpace, " "));
  node->AppendToken(Fixed(tokenComma, ","));
  node->AppendToken(Fixed(tokenNewLine, "\r"));
  // The closing line already exists, so AppendDictionaryValue puts each entry before it, in the
  // map's key order. Empty values are left out.
  for (const auto& [key, value] : entries) {
    if (!value.empty()) node->AppendDictionaryValue(key, value);
  }
  return node;
}

}  // namespace files::illustrator
