#include "files/illustrator/parser.h"

#include <array>
#include <optional>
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
// line turns out to start.
class tokenBuffer {
 public:
  void append(token t) { pending_.push_back(std::move(t)); }
  std::vector<token> flush(token t) {
    std::vector<token> out = std::move(pending_);
    pending_.clear();
    out.push_back(std::move(t));
    return out;
  }
  // The pending tokens and `t` appended to the node, with no list made for
  // them: most tokens of a text go this way.
  void flushInto(Node& node, token t) {
    for (token& p : pending_) node.AppendToken(std::move(p));
    pending_.clear();
    node.AppendToken(std::move(t));
  }
  void flushJoinedInto(Node& node, token t) {
    for (token& p : pending_) node.AppendJoinedToken(std::move(p));
    pending_.clear();
    node.AppendJoinedToken(std::move(t));
  }

 private:
  std::vector<token> pending_;
};

base::Error TooDeep() {
  return base::Wrapf(ErrNestingTooDeep, "more than {} levels", base::json::kMaxDepth);
}

// A line that the parser gave no meaning: no id, no index, no children.
bool IsPlainBlob(const Node& node) {
  return node.Type == NodeBlob && node.ID.empty() && node.ASTIndexKey.empty() && node.Nodes.empty();
}

}  // namespace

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
        auto node = parseCompositeType(buffer.flush(std::move(t)));
        if (!node) return std::unexpected(base::Wrap(node.error(), "failed to parse composite type"));
        appendNode(*node);
        break;
      }
      case tokenSection: {
        auto node = parseSection(buffer.flush(std::move(t)));
        if (!node) return std::unexpected(base::Wrap(node.error(), "failed to parse section"));
        appendNode(*node);
        break;
      }
      case tokenEOF: {
        // Pending start lines or a last byte that the end token carries.
        std::vector<token> rest = buffer.flush(std::move(t));
        if (rest.size() > 1 || !rest.back().val.empty()) {
          NodePtr tail = NewNode(NodeBlob);
          tail->AppendTokens(rest);
          appendNode(tail);
        }
        return AST;
      }
      default: {
        // A run of plain lines is one node: documents hold many thousands of
        // them, and nothing looks at them one by one.
        NodePtr blob = parseBlob(buffer.flush(std::move(t)));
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

void Parser::indexNode(const NodePtr& node) {
  if (!node->ASTIndexKey.empty()) {
    const bool taken = node->ASTIndexKey == "layers" || node->ASTIndexKey == "rasters";
    holds_ = holds_ || taken;
    if (!Settle || taken) AST->Index(node->ASTIndexKey, node);
  }
  for (const auto& [id, key] : {std::pair<std::string_view, std::string_view>{"ArtboardArray", "ArtboardArray"},
                                {"VarnelMetadata", "VarnelMetadataDictionary"},
                                {"VarnelMeta", "VarnelMeta"}}) {
    if (node->ID != id) continue;
    AST->Index(std::string(key), node);
    holds_ = true;
  }
}

void Parser::settle(const NodePtr& node) {
  token text{tokenBlob, {}, nullptr};
  std::optional<std::string_view> input = node->Sort() ? std::nullopt : node->InputText();
  if (input) {
    text.val = *input;
  } else {
    text = token::Owned(tokenBlob, node->MarshalString());
  }
  if (text.val.empty()) return;
  if (AST->Nodes.empty() || !IsPlainBlob(*AST->Nodes.back())) {
    NodePtr blob = NewNode(NodeBlob);
    blob->AppendToken(std::move(text));
    AST->Append(blob);
    return;
  }
  AST->Nodes.back()->AppendJoinedTokens({std::move(text)});
}

void Parser::TakeLine(Node& node) {
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    node.AppendToken(std::move(t));
    if (type == tokenNewLine || type == tokenEOF) return;
  }
}

NodePtr Parser::parseBlob(std::vector<token> tokens) {
  NodePtr node = NewNode(NodeBlob);
  node->AppendTokens(tokens);
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenBlob) {
      if (auto prefix = isAIMetadata(t.val)) {
        node->AppendToken(std::move(t));
        return parseAiMetadata(*prefix, node->Tokens);
      }
    }
    node->AppendToken(std::move(t));
    if (type == tokenNewLine || type == tokenEOF) return node;
  }
}

NodePtr Parser::parseAiMetadata(std::string_view prefix, std::vector<token> tokens) {
  if (prefix == "%%BeginData") return parseAiBeginData(std::move(tokens));
  NodePtr node = NewNode(NodeBlob);
  node->ID = std::string(prefix);
  node->ASTIndexKey = "AIMetadata";
  node->AppendTokens(tokens);
  TakeLine(*node);
  return node;
}

NodePtr Parser::parseAiBeginData(std::vector<token> tokens) {
  NodePtr node = NewNode(NodeBlob);
  node->ASTIndexKey = "AIMetadata";
  node->AppendTokens(tokens);
  bool ended = false;
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenBlob && t.val.size() > 8 && t.val.ends_with("%%EndData")) ended = true;
    node->AppendToken(std::move(t));
    if ((type == tokenNewLine && ended) || type == tokenEOF) return node;
  }
}

base::Result<NodePtr> Parser::parseSection(std::vector<token> tokens) {
  std::string_view name = getSectionName(tokens.back().val);
  if (const RangeSection* range = isAiRangeSection(name)) return parseRangeSection(range->end, std::move(tokens));
  if (name.starts_with("PluginGroupInfo")) return parseUntilSection("End_NonPrinting", std::move(tokens));
  if (name.starts_with("ImageSettings")) return parseUntilSection("", std::move(tokens));
  if (name.starts_with("BeginSVGFilter")) return parseSVGFilterSection(name, std::move(tokens));
  if (name.starts_with("BeginLayer")) return parseLayerOrPattern(std::move(tokens), {"layers", "EndLayer", true});
  if (name.starts_with("BeginPattern")) {
    return parseLayerOrPattern(std::move(tokens), {"patterns", "EndPattern", false});
  }
  if (name.starts_with("BeginBrushPattern")) {
    return parseLayerOrPattern(std::move(tokens), {"patterns", "EndBrushPattern", false});
  }
  NodePtr node = NewNode(NodeSection);
  node->ID = cleanID(name);
  node->AppendTokens(tokens);
  TakeLine(*node);
  return node;
}

NodePtr Parser::parseRangeSection(std::string_view end_name, std::vector<token> tokens) {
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

NodePtr Parser::parseUntilSection(std::string_view end_name, std::vector<token> tokens) {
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

base::Result<NodePtr> Parser::parseSVGFilterSection(std::string_view name, std::vector<token> tokens) {
  NodePtr node = NewNode(NodeSection);
  node->ID = cleanID(name);
  node->AppendTokens(tokens);
  Lexer.forceStartLineLex = true;
  bool ended = false;
  for (;;) {
    token t = Next();
    switch (t.typ) {
      case tokenCompositeType: {
        auto child = parseCompositeType({std::move(t)});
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
base::Result<NodePtr> Parser::parseLayerOrPattern(std::vector<token> tokens, const Reader& reader) {
  struct Frame {
    NodePtr node;
    tokenBuffer buffer;
    bool ended = false;
    bool has_art_dictionary = false;
  };
  auto open = [&](std::vector<token> given) {
    Frame f;
    f.node = NewNode(NodeSection);
    f.node->ASTIndexKey = std::string(reader.index_key);
    f.node->AppendJoinedTokens(given);
    return f;
  };
  std::vector<Frame> frames;
  frames.push_back(open(std::move(tokens)));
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
        auto child = parseCompositeType(f.buffer.flush(std::move(t)));
        if (!child) return fail(base::Wrap(child.error(), "failed to parse composite type"));
        f.node->AppendNode(*child);
        if (reader.layer && !f.has_art_dictionary && (*child)->Type == NodeDictionary) {
          f.node->KeyNodeIndex["ArtDictionary"] = *child;
          f.has_art_dictionary = true;
        }
        break;
      }
      case tokenBlob:
        if (reader.layer && t.val.ends_with("Ln")) {
          std::string_view name = t.val;
          while (!name.empty() && (name.back() == 'L' || name.back() == 'n')) name.remove_suffix(1);
          f.node->ID = cleanID(name);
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
          std::vector<token> given = f.buffer.flush(std::move(t));
          frames.push_back(open(std::move(given)));  // invalidates f
          break;
        }
        if (name.starts_with("BeginRaster")) {
          auto raster = parseRaster(f.buffer.flush(std::move(t)));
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
          NodePtr inner = frames.back().node;
          frames.pop_back();
          frames.back().node->AppendNode(inner);
        }
        return frames.back().node;
      default:
        f.buffer.flushJoinedInto(*f.node, std::move(t));
    }
    if (done) {
      NodePtr inner = frames.back().node;
      frames.pop_back();
      if (frames.empty()) return inner;
      frames.back().node->AppendNode(inner);  // nested layers are not filed
    }
  }
}

base::Result<NodePtr> Parser::parseRaster(std::vector<token> tokens) {
  NodePtr node = NewNode(NodeRaster);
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
base::Result<NodePtr> Parser::parseCompositeType(std::vector<token> tokens) {
  std::optional<NodeType> kind = classifyCompositeType(tokens.back());
  if (!kind) return parseBlob(std::move(tokens));
  if (*kind == NodeBinary) return parseBinaryCompositeType(std::move(tokens));

  struct Frame {
    NodePtr node;
    tokenBuffer buffer;
    bool ended = false;
  };
  std::vector<Frame> frames;
  auto open = [&](NodeType type, const std::vector<token>& given) {
    frames.emplace_back();
    frames.back().node = NewNode(type);
    frames.back().node->AppendTokens(given);
  };
  auto add_child = [&](const NodePtr& parent, const NodePtr& child) {
    parent->AppendNode(child);
    indexNode(child);
    if (parent->Type == NodeDictionary && !child->ID.empty()) parent->KeyNodeIndex[child->ID] = child;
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
        std::vector<token> given = f.buffer.flush(std::move(t));
        if (!inner) {
          add_child(f.node, parseBlob(std::move(given)));
        } else if (*inner == NodeBinary) {
          add_child(f.node, parseBinaryCompositeType(std::move(given)));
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
        std::vector<token> given = f.buffer.flush(std::move(t));
        add_child(f.node, deform ? parseDeformValue(std::move(given)) : parseValue(string_in_array, std::move(given)));
        break;
      }
      case tokenXMLType:
        add_child(f.node, parseXMLType(f.buffer.flush(std::move(t))));
        break;
      case tokenCompositeTypeEnd:
        f.buffer.flushInto(*f.node, std::move(t));
        f.ended = true;
        break;
      case tokenKey:
        f.node->ID = cleanID(t.val);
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
          NodePtr inner = frames.back().node;
          frames.pop_back();
          add_child(frames.back().node, inner);
        }
        return frames.back().node;
      default:
        f.buffer.flushInto(*f.node, std::move(t));
    }
    if (done) {
      NodePtr inner = frames.back().node;
      frames.pop_back();
      if (frames.empty()) return inner;
      add_child(frames.back().node, inner);
    }
  }
}

NodePtr Parser::parseValue(bool string_in_array, std::vector<token> tokens) {
  NodePtr node = NewNode(NodeValue);
  node->AppendTokens(tokens);
  std::string_view first = tokens.back().val;
  if (tokens.back().typ == tokenStringValue) {
    if (first.starts_with('(')) first.remove_prefix(1);
    if (first.ends_with(')')) first.remove_suffix(1);
  }
  node->Values.emplace_back(first);
  bool keyed = false;
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenValueType) node->ValueType = std::string(t.val);
    if (type == tokenValue) node->Values.emplace_back(t.val);
    if (type == tokenKey) {
      node->ID = cleanID(t.val);
      keyed = true;
    }
    node->AppendToken(std::move(t));
    if ((type == tokenNewLine && (keyed || string_in_array)) || type == tokenEOF) return node;
  }
}

NodePtr Parser::parseDeformValue(std::vector<token> tokens) {
  NodePtr node = NewNode(NodeValue);
  node->AppendTokens(tokens);
  bool keyed = false;
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenKey) {
      std::string id = cleanID(t.val);
      if (!id.empty()) {
        node->ID = std::move(id);
        keyed = true;
      }
    }
    node->AppendToken(std::move(t));
    if ((type == tokenNewLine && keyed) || type == tokenEOF) return node;
  }
}

NodePtr Parser::parseBinaryCompositeType(std::vector<token> tokens) {
  NodePtr node = NewNode(NodeBinary);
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

NodePtr Parser::parseXMLType(std::vector<token> tokens) {
  NodePtr node = NewNode(NodeXMLUID);
  node->AppendTokens(tokens);
  // The value is the piece between the first and the second "(": with no
  // "(" at all the node has no value.
  std::string_view opener = tokens.back().val;
  if (size_t open = opener.find('('); open != std::string_view::npos) {
    std::string_view value = opener.substr(open + 1);
    value = value.substr(0, value.find('('));
    if (value.ends_with(") ")) value.remove_suffix(2);
    node->Values.emplace_back(value);
  }
  for (;;) {
    token t = Next();
    tokenType type = t.typ;
    if (type == tokenSemiColon) {
      std::string_view text = t.val;
      if (size_t open = text.find('('); open != std::string_view::npos) {
        std::string_view inner = text.substr(open + 1);
        node->ID = cleanID(inner.substr(0, inner.find(')')));
      }
    }
    node->AppendToken(std::move(t));
    if (type == tokenNewLine || type == tokenEOF) return node;
  }
}

}  // namespace files::illustrator
