// The parser of Illustrator's private document text (and of its shorter
// metadata text): groups the lexer's tokens into a syntax tree that prints
// back byte for byte and files the nodes the document reader looks for.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/illustrator/lexer.h"
#include "files/illustrator/node.h"

namespace files::illustrator {

inline const base::Error ErrInvalidRaster = base::Error::New("invalid raster");
// Constructs nested deeper than base::json's limit.
inline const base::Error ErrNestingTooDeep = base::Error::New("nesting too deep");

class Parser {
 public:
  // The input must outlive the parser and the tree: token texts view it.
  explicit Parser(std::string_view input) : Input(input), AST(NewAST()), Lexer(input) {}

  // Reads the whole text once. A text that ends inside an unfinished
  // construct closes it there, so the tree still prints the input back.
  base::Result<std::shared_ptr<::files::illustrator::AST>> Parse();

  // Settled reading, for the document reader: each finished top-level node
  // that holds nothing the reader takes out of the tree (a layer, a raster,
  // the artboard array, the metadata dictionaries) is sorted at once and
  // joins the plain text before it, as a view of the input where the sort
  // moved nothing and as its printed text where it did; the nodes that only
  // the index keeps ("AIMetadata", "patterns") are not filed. The tree of a
  // large text then holds little more than its layers, and prints what the
  // whole tree would print after AST::Sort.
  bool Settle = false;

  std::string InputVersion;
  std::string_view Input;
  std::shared_ptr<::files::illustrator::AST> AST;
  lexer Lexer;

 private:
  struct Reader;
  class LightTree;
  class LightRef;

  // The node being read holds one that the document reader takes out.
  bool holds_ = false;
  // Reused by every construct that is settled.
  std::shared_ptr<LightTree> light_;
  LightTree& light();

  token Next();
  void appendNode(const NodePtr& node);
  template <class N>
  void indexNode(const N& node);
  template <class N>
  N newNode(NodeType type);
  // Joins the printed node to the plain text that stands last, or starts it.
  void settle(const NodePtr& node);
  void settleText(token text);
  // Reads a construct with `parse` into the light tree and settles it; false,
  // with the lexer back where it stood, when the construct holds a node that
  // the document reader takes out (or its text does not lie in place), so
  // that it is read again as a tree.
  template <class Read>
  base::Result<bool> settleLight(Read&& parse);
  template <class N>
  N parseBlob(std::span<const token> tokens);
  // Makes the blob a metadata line (or thumbnail) and reads the rest of it.
  template <class N>
  void parseAiMetadata(std::string_view prefix, const N& node);
  template <class N>
  void parseAiBeginData(const N& node);
  base::Result<NodePtr> parseSection(std::span<const token> tokens);
  template <class N>
  base::Result<N> parseLayerOrPattern(std::span<const token> tokens, const Reader& reader);
  template <class N>
  base::Result<N> parseRaster(std::span<const token> tokens);
  template <class N>
  base::Result<N> parseSVGFilterSection(std::string_view name, std::span<const token> tokens);
  NodePtr parseRangeSection(std::string_view end_name, std::span<const token> tokens);
  // Plug-in group info and image settings: up to the first section line whose
  // name begins with `end_name`, which is given back to the lexer.
  NodePtr parseUntilSection(std::string_view end_name, std::span<const token> tokens);
  template <class N>
  base::Result<N> parseCompositeType(std::span<const token> tokens);
  template <class N>
  N parseDeformValue(std::span<const token> tokens);
  template <class N>
  N parseXMLType(std::span<const token> tokens);
  template <class N>
  N parseBinaryCompositeType(std::span<const token> tokens);
  template <class N>
  N parseValue(bool string_in_array, std::span<const token> tokens);
  // Appends tokens up to and including the line's line end (or the end).
  template <class N>
  void TakeLine(const N& node);
};

inline std::unique_ptr<Parser> NewParser(std::string_view input) { return std::make_unique<Parser>(input); }

// "%AI5_BeginLayer" has the name "BeginLayer".
std::string_view getSectionName(std::string_view text);

}  // namespace files::illustrator
