#include "files/illustrator/parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/json/value.h"

namespace files::illustrator {

namespace {

constexpr std::array<std::string_view, 6> kMetadataPrefixes = {
    "%%For", "%%Title", "%%CreationDate", "%%BeginData", "%%BoundingBox", "%%HiResBoundingBox",
};

struct RangeSection {
  std::string_view begin, end;
};
constexpr std::array<RangeSection, 2> kRangeSectionEnds = {{
    {"BeginPalette", "EndPalette"},
    {"BeginPluginObject", "EndPluginObject"},
}};

std::optional<std::string_view> isAIMetadata(std::string_view text) {
  for (std::string_view prefix : kMetadataPrefixes) {
    if (text.starts_with(prefix)) return prefix;
  }
  return std::nullopt;
}

const RangeSection* isAiRangeSection(std::string_view name) {
  for (const auto& range : kRangeSectionEnds) {
    if (name.starts_with(range.begin)) return &range;
  }
  return nullptr;
}

// The kind that an opener such as "/Dictionary :" names, if any.
std::optional<NodeType> classifyCompositeType(const token& opener) {
  std::string_view text = opener.val.substr(0, opener.val.find(':'));
  std::string name;
  for (char c : text) {
    if (c != '/') name += c;
  }
  std::string id = name;
  size_t first = id.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  id = id.substr(first, id.find_last_not_of(' ') - first + 1);
  if (id == "Array") return NodeArray;
  if (id == "Binary") return NodeBinary;
  if (id == "XMLNode") return NodeXMLNode;
  if (id == "Document") return NodeDocument;
  if (id == "SVGFilter") return NodeSVGFilter;
  if (id == "Dictionary" || id == "ArtDictionary") return NodeDictionary;
  return std::nullopt;
}

// The pending start-line tokens of a line, handed to the construct that the
// line turns out to start. The tokens that flush gives stay valid until the
// buffer is next used; the construct takes them at once.
class tokenBuffer {
 public:
  void append(token t) {
    clearFlushed();
    pending_.push_back(std::move(t));
  }
  std::span<const token> flush(token t) {
    clearFlushed();
    pending_.push_back(std::move(t));
    flushed_ = true;
    return pending_;
  }
  // The pending tokens and `t` appended to the node, with no list made for
  // them: most tokens of a text go this way.
  template <class N>
  void flushInto(N& node, token t) {
    clearFlushed();
    for (token& p : pending_) node.AppendToken(std::move(p));
    pending_.clear();
    node.AppendToken(std::move(t));
  }
  template <class N>
  void flushJoinedInto(N& node, token t) {
    clearFlushed();
    for (token& p : pending_) node.AppendJoinedToken(std::move(p));
    pending_.clear();
    node.AppendJoinedToken(std::move(t));
  }

 private:
  void clearFlushed() {
    if (std::exchange(flushed_, false)) pending_.clear();
  }

  std::vector<token> pending_;
  bool flushed_ = false;
};

// What a node of the tree keeps beyond its tokens and children; the light
// tree keeps none of it.
void addValue(Node& node, std::string_view value) { node.Values.emplace_back(value); }
void setValueType(Node& node, std::string_view type) { node.ValueType = std::string(type); }
void keyChild(Node& parent, std::string_view key, const NodePtr& child) {
  parent.KeyNodeIndex.insert_or_assign(std::string(key), child);
}

base::Error TooDeep() {
  return base::Wrapf(ErrNestingTooDeep, "more than {} levels", base::json::kMaxDepth);
}

// A line that the parser gave no meaning: no id, no index, no children.
bool IsPlainBlob(const Node& node) {
  return node.Type == NodeBlob && node.ID.empty() && node.ASTIndexKey.empty() && node.Nodes.empty();
}

constexpr uint32_t kNone = UINT32_MAX;

}  // namespace

// A construct read only to be settled: for each node, its kind, its id and
// the stretch of the input that its tokens and children cover, with its
// children linked in order. That is all that sorting and printing need, and
// the nodes of one construct after another reuse one block.
class Parser::LightTree {
 public:
  struct Node {
    NodeType Type = NodeBlob;
    // A token or child that does not follow the last one in the input (or a
    // child that prints nothing): the stretch does not give the node's text.
    bool astray = false;
    uint32_t first_child = kNone, last_child = kNone, next = kNone;
    // Where the sorted order of the children starts in `order_`.
    uint32_t sorted_at = kNone;
    std::string_view ID;
    std::string_view ASTIndexKey;
    const char* begin = nullptr;
    size_t size = 0;

    void AppendToken(const token& t) {
      if (t.val.empty()) return;
      Extend(t.val.data(), t.val.size());
    }
    void AppendJoinedToken(const token& t) { AppendToken(t); }
    void AppendTokens(std::span<const token> tokens) {
      for (const token& t : tokens) AppendToken(t);
    }
    void AppendJoinedTokens(std::span<const token> tokens) { AppendTokens(tokens); }
    void AppendNode(const LightRef& child);

   private:
    void Extend(const char* at, size_t n) {
      if (!begin) {
        begin = at;
      } else if (begin + size != at) {
        astray = true;
      }
      size += n;
    }
  };

  void Clear() {
    nodes_.clear();
    order_.clear();
  }
  uint32_t Add(NodeType type) {
    nodes_.emplace_back();
    nodes_.back().Type = type;
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  Node& at(uint32_t i) { return nodes_[i]; }
  // The printed text of the sorted construct when sorting moved a child;
  // none when the construct prints its stretch of the input as it stands.
  std::optional<std::string> Print(uint32_t root);

 private:
  std::vector<Node> nodes_;
  std::vector<uint32_t> order_;
  std::vector<uint32_t> pending_;
};

// A light node by its place, which stays valid as the tree grows.
class Parser::LightRef {
 public:
  LightRef(LightTree* tree, uint32_t index) : tree_(tree), index_(index) {}
  LightTree::Node* operator->() const { return &tree_->at(index_); }
  LightTree::Node& operator*() const { return tree_->at(index_); }
  uint32_t index() const { return index_; }
  LightTree& tree() const { return *tree_; }

 private:
  LightTree* tree_;
  uint32_t index_;
};

namespace {

// The light tree's nodes.
template <class Light>
void addValue(Light&, std::string_view) {}
template <class Light>
void setValueType(Light&, std::string_view) {}
template <class Light, class Ref>
void keyChild(Light&, std::string_view, const Ref&) {}

}  // namespace

void Parser::LightTree::Node::AppendNode(const LightRef& child) {
  Node& c = *child;
  if (!c.begin || c.astray) {
    astray = true;
  } else {
    Extend(c.begin, c.size);
  }
  if (last_child == kNone) {
    first_child = child.index();
  } else {
    child.tree().at(last_child).next = child.index();
  }
  last_child = child.index();
}

std::optional<std::string> Parser::LightTree::Print(uint32_t root) {
  // As Node::Sort: the root and, below it, the sortable nodes that only
  // sortable nodes lead to.
  const auto by_id = [this](uint32_t a, uint32_t b) { return nodes_[a].ID < nodes_[b].ID; };
  bool moved = false;
  pending_.assign(1, root);
  while (!pending_.empty()) {
    const uint32_t n = pending_.back();
    pending_.pop_back();
    if (IsSortable(nodes_[n].Type)) {
      const size_t start = order_.size();
      for (uint32_t c = nodes_[n].first_child; c != kNone; c = nodes_[c].next) order_.push_back(c);
      auto first = order_.begin() + static_cast<std::ptrdiff_t>(start);
      if (std::is_sorted(first, order_.end(), by_id)) {
        order_.resize(start);
      } else {
        moved = true;
        std::stable_sort(first, order_.end(), by_id);
        nodes_[n].sorted_at = static_cast<uint32_t>(start);
      }
    }
    for (uint32_t c = nodes_[n].first_child; c != kNone; c = nodes_[c].next) {
      if (IsSortable(nodes_[c].Type)) pending_.push_back(c);
    }
  }
  if (!moved) return std::nullopt;
  // The k-th child in the input gives its place to the k-th child in sorted
  // order; the node's own text between them stays. A stack of its own, as
  // the tree's printing: the depth never reaches the call stack's.
  struct Frame {
    uint32_t node;
    const char* pos;
    uint32_t child;  // the next child in input order
    uint32_t k = 0;
  };
  std::string out;
  out.reserve(nodes_[root].size);
  std::vector<Frame> stack{{root, nodes_[root].begin, nodes_[root].first_child}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node& node = nodes_[f.node];
    if (f.child == kNone) {
      out.append(f.pos, node.begin + node.size);
      stack.pop_back();
      continue;
    }
    const Node& in_place = nodes_[f.child];
    out.append(f.pos, in_place.begin);
    const uint32_t printed = node.sorted_at == kNone ? f.child : order_[node.sorted_at + f.k];
    f.pos = in_place.begin + in_place.size;
    f.child = in_place.next;
    ++f.k;
    stack.push_back(Frame{printed, nodes_[printed].begin, nodes_[printed].first_child});  // invalidates f
  }
  return out;
}

template <>
NodePtr Parser::newNode<NodePtr>(NodeType type) {
  return NewNode(type);
}

template <>
Parser::LightRef Parser::newNode<Parser::LightRef>(NodeType type) {
  return LightRef(&light(), light().Add(type));
}

std::string_view getSectionName(std::string_view text) {
  if (text.starts_with("%_")) text.remove_prefix(2);
  size_t underscore = text.find('_');
  return underscore == std::string_view::npos ? std::string_view() : text.substr(underscore + 1);
}

// What tells a layer from a pattern.
struct Parser::Reader {
  std::string_view index_key;
  std::string_view end_name;
  bool layer;
};

token Parser::Next() {
  // After the last token every request sees the end, so every loop ends.
  if (auto t = Lexer.nextToken()) return std::move(*t);
  return token{tokenEOF, {}, nullptr};
}

base::Result<std::shared_ptr<::files::illustrator::AST>> Parser::Parse() {
  tokenBuffer buffer;
  for (;;) {
    token t = Next();
    switch (t.typ) {
      case tokenStartLine:
        buffer.append(std::move(t));
        break;
      case tokenCompositeType: {
        std::span<const token> given = buffer.flush(std::move(t));
        // A line that only looks like a composite is a blob, filed apart.
        if (std::optional<NodeType> kind = classifyCompositeType(given.back());
            Settle && kind && *kind != NodeBinary) {
          auto settled = settleLight([&] { return parseCompositeType<LightRef>(given); });
          if (!settled) return std::unexpected(base::Wrap(settled.error(), "failed to parse composite type"));
          if (*settled) break;
        }
        auto node = parseCompositeType<NodePtr>(given);
        if (!node) return std::unexpected(base::Wrap(node.error(), "failed to parse composite type"));
        appendNode(*node);
        break;
      }
      case tokenSection: {
        auto node = parseSection(buffer.flush(std::move(t)));
        if (!node) return std::unexpected(base::Wrap(node.error(), "failed to parse section"));
        if (*node) appendNode(*node);
        break;
      }
      case tokenEOF: {
        // Pending start lines or a last byte that the end token carries.
        std::span<const token> rest = buffer.flush(std::move(t));
        if (rest.size() > 1 || !rest.back().val.empty()) {
          NodePtr tail = NewNode(NodeBlob);
          tail->AppendTokens(rest);
          appendNode(tail);
        }
        return AST;
      }
      default: {
        std::span<const token> given = buffer.flush(std::move(t));
        // A line is never taken out: settled, it joins the text before it.
        if (Settle) {
          light().Clear();
          const LightRef line = parseBlob<LightRef>(given);
          settleText(token{tokenBlob, std::string_view(line->begin ? line->begin : "", line->size), nullptr});
          break;
        }
        // A run of plain lines is one node: documents hold many thousands of
        // them, and nothing looks at them one by one.
        NodePtr blob = parseBlob<NodePtr>(given);
        if (IsPlainBlob(*blob) && !AST->Nodes.empty() && IsPlainBlob(*AST->Nodes.back())) {
          AST->Nodes.back()->AppendJoinedTokens(blob->Tokens);
        } else {
          appendNode(blob);
        }
      }
    }
  }
}

void Parser::appendNode(const NodePtr& node) {
  if (node->Type == NodeSection && node->ID.starts_with("CreatorVersion")) {
    size_t space = node->ID.find(' ');
    if (space != std::string::npos) {
      std::string_view second = std::string_view(node->ID).substr(space + 1);
      InputVersion = std::string(second.substr(0, second.find(' ')));
    }
  }
  indexNode(node);
  const bool holds = std::exchange(holds_, false);
  if (Settle && !holds && !IsPlainBlob(*node)) {
    settle(node);
    return;
  }
  AST->Append(node);
}

// A light node is only looked at, never filed: one that would be makes its
// construct be read again as a tree.
template <class N>
void Parser::indexNode(const N& node) {
  constexpr bool filed = std::is_same_v<N, NodePtr>;
  if (!node->ASTIndexKey.empty()) {
    const bool taken = node->ASTIndexKey == "layers" || node->ASTIndexKey == "rasters";
    holds_ = holds_ || taken;
    if constexpr (filed) {
      if (!Settle || taken) AST->Index(node->ASTIndexKey, node);
    }
  }
  for (const auto& [id, key] : {std::pair<std::string_view, std::string_view>{"ArtboardArray", "ArtboardArray"},
                                {"VarnelMetadata", "VarnelMetadataDictionary"},
                                {"VarnelMeta", "VarnelMeta"}}) {
    if (node->ID != id) continue;
    if constexpr (filed) AST->Index(std::string(key), node);
    holds_ = true;
  }
}

void Parser::settle(const NodePtr& node) {
  std::optional<std::string_view> input = node->Sort() ? std::nullopt : node->InputText();
  settleText(input ? token{tokenBlob, *input, nullptr} : token::Owned(tokenBlob, node->MarshalString()));
}

void Parser::settleText(token text) {
  if (text.val.empty()) return;
  if (AST->Nodes.empty() || !IsPlainBlob(*AST->Nodes.back())) {
    NodePtr blob = NewNode(NodeBlob);
    blob->AppendToken(std::move(text));
    AST->Append(blob);
    return;
  }
  AST->Nodes.back()->AppendJoinedToken(std::move(text));
}

Parser::LightTree& Parser::light() {
  if (!light_) light_ = std::make_shared<LightTree>();
  return *light_;
}

template <class Read>
base::Result<bool> Parser::settleLight(Read&& parse) {
  lexer resume = Lexer;
  light().Clear();
  auto root = parse();
  if (!root) return std::unexpected(root.error());
  const LightTree::Node& node = **root;
  indexNode(*root);
  if (std::exchange(holds_, false) || node.astray) {
    Lexer = std::move(resume);
    return false;
  }
  if (std::optional<std::string> printed = light_->Print(root->index())) {
    settleText(token::Owned(tokenBlob, std::move(*printed)));
  } else {
    settleText(token{tokenBlob, std::string_view(node.begin ? node.begin : "", node.size), nullptr});
  }
  return true;
}

template <class N>
void Parser::TakeLine(const N& node) {
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    node->AppendToken(std::move(t));
    if (type == tokenNewLine || type == tokenEOF) return;
  }
}

template <class N>
N Parser::parseBlob(std::span<const token> tokens) {
  N node = newNode<N>(NodeBlob);
  node->AppendTokens(tokens);
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenBlob) {
      if (auto prefix = isAIMetadata(t.val)) {
        node->AppendToken(std::move(t));
        parseAiMetadata(*prefix, node);
        return node;
      }
    }
    node->AppendToken(std::move(t));
    if (type == tokenNewLine || type == tokenEOF) return node;
  }
}

template <class N>
void Parser::parseAiMetadata(std::string_view prefix, const N& node) {
  node->ASTIndexKey = "AIMetadata";
  if (prefix == "%%BeginData") return parseAiBeginData(node);
  node->ID = prefix;
  TakeLine(node);
}

template <class N>
void Parser::parseAiBeginData(const N& node) {
  bool ended = false;
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenBlob && t.val.size() > 8 && t.val.ends_with("%%EndData")) ended = true;
    node->AppendToken(std::move(t));
    if ((type == tokenNewLine && ended) || type == tokenEOF) return;
  }
}

// Null when the section was settled.
base::Result<NodePtr> Parser::parseSection(std::span<const token> tokens) {
  std::string_view name = getSectionName(tokens.back().val);
  if (const RangeSection* range = isAiRangeSection(name)) return parseRangeSection(range->end, tokens);
  if (name.starts_with("PluginGroupInfo")) return parseUntilSection("End_NonPrinting", tokens);
  if (name.starts_with("ImageSettings")) return parseUntilSection("", tokens);
  // Patterns and SVG filters hold nothing the document reader takes out
  // but in odd texts: they are settled from the light tree.
  auto light_or_tree = [&](auto parse) -> base::Result<NodePtr> {
    if (Settle) {
      auto settled = settleLight([&] { return parse.template operator()<LightRef>(); });
      if (!settled) return std::unexpected(settled.error());
      if (*settled) return nullptr;
    }
    return parse.template operator()<NodePtr>();
  };
  if (name.starts_with("BeginSVGFilter")) {
    return light_or_tree([&]<class N>() { return parseSVGFilterSection<N>(name, tokens); });
  }
  if (name.starts_with("BeginLayer")) {
    return parseLayerOrPattern<NodePtr>(tokens, {"layers", "EndLayer", true});
  }
  if (name.starts_with("BeginPattern") || name.starts_with("BeginBrushPattern")) {
    const Reader reader{"patterns", name.starts_with("BeginPattern") ? "EndPattern" : "EndBrushPattern", false};
    return light_or_tree([&]<class N>() { return parseLayerOrPattern<N>(tokens, reader); });
  }
  NodePtr node = NewNode(NodeSection);
  node->ID = cleanID(name);
  node->AppendTokens(tokens);
  TakeLine(node);
  return node;
}
NodePtr Parser::parseRangeSection(std::string_view end_name, std::span<const token> tokens) {
  NodePtr node = NewNode(NodeSection);
  node->ASTIndexKey = "AIMetadata";
  node->AppendTokens(tokens);
  bool ended = false;
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenSection && getSectionName(t.val).starts_with(end_name)) ended = true;
    node->AppendToken(std::move(t));
    if ((type == tokenNewLine && ended) || type == tokenEOF) return node;
  }
}

NodePtr Parser::parseUntilSection(std::string_view end_name, std::span<const token> tokens) {
  NodePtr node = NewNode(NodeSection);
  node->ASTIndexKey = "AIMetadata";
  node->AppendTokens(tokens);
  for (;;) {
    token t = Next();
    if (t.typ == tokenSection && getSectionName(t.val).starts_with(end_name)) {
      Lexer.bufferToken(std::move(t));
      return node;
    }
    tokenType type = t.typ;
    node->AppendToken(std::move(t));
    if (type == tokenEOF) return node;
  }
}

template <class N>
base::Result<N> Parser::parseSVGFilterSection(std::string_view name, std::span<const token> tokens) {
  N node = newNode<N>(NodeSection);
  node->ID = trimmedID(name);
  node->AppendTokens(tokens);
  Lexer.forceStartLineLex = true;
  bool ended = false;
  for (;;) {
    token t = Next();
    switch (t.typ) {
      case tokenCompositeType: {
        auto child = parseCompositeType<N>(std::span<const token>(&t, 1));
        if (!child) {
          Lexer.forceStartLineLex = false;
          return std::unexpected(base::Wrap(child.error(), "failed to parse composite type in svg filter"));
        }
        node->AppendNode(*child);
        break;
      }
      case tokenSection:
        if (getSectionName(t.val).starts_with("EndSVGFilter")) {
          Lexer.forceStartLineLex = false;
          ended = true;
        }
        node->AppendToken(std::move(t));
        break;
      case tokenNewLine:
        node->AppendToken(std::move(t));
        if (ended) return node;
        break;
      case tokenEOF:
        node->AppendToken(std::move(t));
        Lexer.forceStartLineLex = false;
        return node;
      default:
        node->AppendToken(std::move(t));
    }
  }
}

// Nested layers are read with a stack of their own rather than by recursion,
// so that deep nesting fails with an error instead of exhausting the stack.
template <class N>
base::Result<N> Parser::parseLayerOrPattern(std::span<const token> tokens, const Reader& reader) {
  struct Frame {
    N node;
    tokenBuffer buffer{};
    bool ended = false;
    bool has_art_dictionary = false;
  };
  auto open = [&](std::span<const token> given) {
    Frame f{newNode<N>(NodeSection)};
    f.node->ASTIndexKey = reader.index_key;
    f.node->AppendJoinedTokens(given);
    return f;
  };
  std::vector<Frame> frames;
  frames.push_back(open(tokens));
  // Wraps an error once per enclosing layer.
  auto fail = [&](base::Error err) {
    for (size_t i = 1; i < frames.size(); ++i) err = base::Wrap(err, "failed to parse inner layer");
    return std::unexpected(std::move(err));
  };
  for (;;) {
    Frame& f = frames.back();
    token t = Next();
    bool done = false;
    switch (t.typ) {
      case tokenStartLine:
        f.buffer.append(std::move(t));
        break;
      case tokenCompositeType: {
        auto child = parseCompositeType<N>(f.buffer.flush(std::move(t)));
        if (!child) return fail(base::Wrap(child.error(), "failed to parse composite type"));
        f.node->AppendNode(*child);
        if (reader.layer && !f.has_art_dictionary && (*child)->Type == NodeDictionary) {
          keyChild(*f.node, "ArtDictionary", *child);
          f.has_art_dictionary = true;
        }
        break;
      }
      case tokenBlob:
        if (reader.layer && t.val.ends_with("Ln")) {
          std::string_view name = t.val;
          while (!name.empty() && (name.back() == 'L' || name.back() == 'n')) name.remove_suffix(1);
          f.node->ID = trimmedID(name);
        }
        f.buffer.flushJoinedInto(*f.node, std::move(t));
        break;
      case tokenSection: {
        std::string_view name = getSectionName(t.val);
        if (reader.layer && name.starts_with("BeginLayer")) {
          // One context phrase, not one per level: the message stays short.
          if (frames.size() >= static_cast<size_t>(base::json::kMaxDepth)) {
            return std::unexpected(base::Wrap(TooDeep(), "failed to parse inner layer"));
          }
          Frame inner = open(f.buffer.flush(std::move(t)));
          frames.push_back(std::move(inner));  // invalidates f
          break;
        }
        if (name.starts_with("BeginRaster")) {
          auto raster = parseRaster<N>(f.buffer.flush(std::move(t)));
          if (!raster) return fail(base::Wrap(raster.error(), "failed to parse layer raster"));
          if (reader.layer) indexNode(*raster);
          f.node->AppendNode(*raster);
          break;
        }
        if (name.starts_with(reader.end_name)) f.ended = true;
        f.buffer.flushJoinedInto(*f.node, std::move(t));
        break;
      }
      case tokenNewLine:
        done = f.ended;
        f.buffer.flushJoinedInto(*f.node, std::move(t));
        break;
      case tokenEOF:
        // The text ends inside: close every open layer here.
        f.buffer.flushJoinedInto(*f.node, std::move(t));
        while (frames.size() > 1) {
          N inner = frames.back().node;
          frames.pop_back();
          frames.back().node->AppendNode(inner);
        }
        return frames.back().node;
      default:
        f.buffer.flushJoinedInto(*f.node, std::move(t));
    }
    if (done) {
      N inner = frames.back().node;
      frames.pop_back();
      if (frames.empty()) return inner;
      frames.back().node->AppendNode(inner);  // nested layers are not filed
    }
  }
}

template <class N>
base::Result<N> Parser::parseRaster(std::span<const token> tokens) {
  N node = newNode<N>(NodeRaster);
  node->ASTIndexKey = "rasters";
  node->AppendTokens(tokens);
  token opening_end = Next();
  bool at_end = opening_end.typ == tokenEOF;
  node->AppendToken(std::move(opening_end));
  if (at_end) return node;
  Lexer.setRasterLex(true);
  bool ended = false;
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenError) return std::unexpected(ErrInvalidRaster);
    if (type == tokenSection && getSectionName(t.val).starts_with("EndRaster")) ended = true;
    node->AppendToken(std::move(t));
    if ((type == tokenNewLine && ended) || type == tokenEOF) return node;
  }
}

// Nested composites are read with a stack of their own rather than by
// recursion, so that deep nesting fails with an error instead of exhausting
// the stack.
template <class N>
base::Result<N> Parser::parseCompositeType(std::span<const token> tokens) {
  std::optional<NodeType> kind = classifyCompositeType(tokens.back());
  if (!kind) return parseBlob<N>(tokens);
  if (*kind == NodeBinary) return parseBinaryCompositeType<N>(tokens);

  struct Frame {
    N node;
    tokenBuffer buffer{};
    bool ended = false;
  };
  std::vector<Frame> frames;
  auto open = [&](NodeType type, std::span<const token> given) {
    N node = newNode<N>(type);
    node->AppendTokens(given);
    frames.push_back(Frame{std::move(node)});
  };
  auto add_child = [&](const N& parent, const N& child) {
    parent->AppendNode(child);
    indexNode(child);
    if (parent->Type == NodeDictionary && !child->ID.empty()) keyChild(*parent, child->ID, child);
  };
  open(*kind, tokens);
  for (;;) {
    Frame& f = frames.back();
    token t = Next();
    bool done = false;
    switch (t.typ) {
      case tokenStartLine:
        f.buffer.append(std::move(t));
        break;
      case tokenCompositeType: {
        std::optional<NodeType> inner = classifyCompositeType(t);
        std::span<const token> given = f.buffer.flush(std::move(t));
        if (!inner) {
          add_child(f.node, parseBlob<N>(given));
        } else if (*inner == NodeBinary) {
          add_child(f.node, parseBinaryCompositeType<N>(given));
        } else {
          if (frames.size() >= static_cast<size_t>(base::json::kMaxDepth)) {
            return std::unexpected(base::Wrap(TooDeep(), "failed to parse inner composite type"));
          }
          open(*inner, given);  // invalidates f
        }
        break;
      }
      case tokenValue:
      case tokenStringValue: {
        bool deform = t.val.ends_with("=");
        bool string_in_array = t.typ == tokenStringValue && f.node->Type == NodeArray;
        std::span<const token> given = f.buffer.flush(std::move(t));
        add_child(f.node, deform ? parseDeformValue<N>(given) : parseValue<N>(string_in_array, given));
        break;
      }
      case tokenXMLType:
        add_child(f.node, parseXMLType<N>(f.buffer.flush(std::move(t))));
        break;
      case tokenCompositeTypeEnd:
        f.buffer.flushInto(*f.node, std::move(t));
        f.ended = true;
        break;
      case tokenKey:
        f.node->ID = trimmedID(t.val);
        f.buffer.flushInto(*f.node, std::move(t));
        break;
      case tokenSection:
        // A section line cuts the composite short; it is read next by the
        // enclosing reader.
        Lexer.bufferToken(std::move(t));
        done = true;
        break;
      case tokenNewLine:
        done = f.ended;
        f.buffer.flushInto(*f.node, std::move(t));
        break;
      case tokenEOF:
        // The text ends inside: close every open composite here.
        f.buffer.flushInto(*f.node, std::move(t));
        while (frames.size() > 1) {
          N inner = frames.back().node;
          frames.pop_back();
          add_child(frames.back().node, inner);
        }
        return frames.back().node;
      default:
        f.buffer.flushInto(*f.node, std::move(t));
    }
    if (done) {
      N inner = frames.back().node;
      frames.pop_back();
      if (frames.empty()) return inner;
      add_child(frames.back().node, inner);
    }
  }
}

template <class N>
N Parser::parseValue(bool string_in_array, std::span<const token> tokens) {
  N node = newNode<N>(NodeValue);
  node->AppendTokens(tokens);
  std::string_view first = tokens.back().val;
  if (tokens.back().typ == tokenStringValue) {
    if (first.starts_with('(')) first.remove_prefix(1);
    if (first.ends_with(')')) first.remove_suffix(1);
  }
  addValue(*node, first);
  bool keyed = false;
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenValueType) setValueType(*node, t.val);
    if (type == tokenValue) addValue(*node, t.val);
    if (type == tokenKey) {
      node->ID = trimmedID(t.val);
      keyed = true;
    }
    node->AppendToken(std::move(t));
    if ((type == tokenNewLine && (keyed || string_in_array)) || type == tokenEOF) return node;
  }
}

template <class N>
N Parser::parseDeformValue(std::span<const token> tokens) {
  N node = newNode<N>(NodeValue);
  node->AppendTokens(tokens);
  bool keyed = false;
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenKey) {
      if (std::string_view id = trimmedID(t.val); !id.empty()) {
        node->ID = id;
        keyed = true;
      }
    }
    node->AppendToken(std::move(t));
    if ((type == tokenNewLine && keyed) || type == tokenEOF) return node;
  }
}

template <class N>
N Parser::parseBinaryCompositeType(std::span<const token> tokens) {
  N node = newNode<N>(NodeBinary);
  node->AppendTokens(tokens);
  bool keyed = false;
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenKey) keyed = true;
    node->AppendToken(std::move(t));
    if ((type == tokenNewLine && keyed) || type == tokenEOF) return node;
  }
}

template <class N>
N Parser::parseXMLType(std::span<const token> tokens) {
  N node = newNode<N>(NodeXMLUID);
  node->AppendTokens(tokens);
  // The value is the piece between the first and the second "(": with no
  // "(" at all the node has no value.
  std::string_view opener = tokens.back().val;
  if (size_t open = opener.find('('); open != std::string_view::npos) {
    std::string_view value = opener.substr(open + 1);
    value = value.substr(0, value.find('('));
    if (value.ends_with(") ")) value.remove_suffix(2);
    addValue(*node, value);
  }
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenSemiColon) {
      std::string_view text = t.val;
      if (size_t open = text.find('('); open != std::string_view::npos) {
        std::string_view inner = text.substr(open + 1);
        node->ID = trimmedID(inner.substr(0, inner.find(')')));
      }
    }
    node->AppendToken(std::move(t));
    if (type == tokenNewLine || type == tokenEOF) return node;
  }
}

}  // namespace files::illustrator
