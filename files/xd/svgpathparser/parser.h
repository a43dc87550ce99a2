// Parses the path data of XD path shapes: move, line, cubic curve and close
// commands with space-separated numbers.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "files/xd/svgpathparser/path.h"

namespace files::xd::svgpathparser {

class Lexer;

// A plain record: the caller puts in the text and a lexer over the same text.
//   Parser p{.input = text, .lexer = newLexer(text)};
// One parse per parser.
struct Parser {
  std::string input = {};
  SVGPath commands = {};  // built so far
  bool debug = false;
  std::shared_ptr<Lexer> lexer = {};

  // Every command up to the end of the input. Fails with "unknown token
  // value: %v" on text that is not a supported command, and with "could not
  // build command: ..." when a command is malformed.
  base::Result<SVGPath> Parse();
};

// The path of `text`, through a new lexer and parser.
base::Result<SVGPath> ParsePath(const std::string& text);

}  // namespace files::xd::svgpathparser
