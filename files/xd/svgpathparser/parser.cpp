/*
 * Builds path commands from the lexer's tokens. Parse takes a command token and hands it to
 * buildCommand, which reads values up to the end of that command and appends the result to the
 * path according to the letter. Both draw from the same lexer, so buildCommand must consume the
 * end-of-command token for Parse to find the next letter. The first error ends the parse, and the
 * caller gets the error instead of a partial path.
 */
#include "files/xd/svgpathparser/parser.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "files/xd/svgpathparser/lexer.h"

namespace files::xd::svgpathparser {

namespace {

// Writing the bound as i + 1 keeps an empty list from wrapping the unsigned size; a last unpaired
// number would be left out.
std::vector<SVGPoint> Pairs(const std::vector<double>& parameters) {
  std::vector<SVGPoint> points;
  for (size_t i = 0; i + 1 < parameters.size(); i += 2) points.push_back({parameters[i], parameters[i + 1]});
  return points;
}

std::string FormatParameters(const std::vector<double>& parameters) {
  std::string out = "[";
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (i) out += ' ';
    out += base::FormatG(parameters[i]);
  }
  return out + "]";
}

void buildCurveCommand(char32_t letter, std::vector<double> parameters, SVGPath& path) {
  SVGCommand command{.Command = letter};
  if (parameters.size() % 2 == 0) {
    // Pairs 1 and 2 are the control points and every later pair an on-path
    // point: the numbering does not restart for further segments.
    const std::vector<SVGPoint> pairs = Pairs(parameters);
    // The minimum keeps the split inside the list when there are fewer than two pairs: "c 1 2"
    // gives one control point and no points.
    const auto split = pairs.begin() + std::min<ptrdiff_t>(2, std::ssize(pairs));
    command.ControlPoints.assign(pairs.begin(), split);
    command.Points.assign(split, pairs.end());
  }
  command.Parameters = std::move(parameters);
  path.Commands.push_back(std::move(command));
}

// Dropped numbers still affect the checks below, which see only what converted: "L 1e400 5" keeps
// a single number and so gets no points, and "M10,20" reaches the move case with none.
base::Error buildCommand(Lexer& lexer, token command_token, SVGPath& path) {
  std::vector<double> parameters;
  for (;;) {
    ASSIGN_OR_RETURN(const token t, lexer.nextToken());
    if (t.typ == tokenType::kEndOfCommand || t.typ == tokenType::kEndOfInput) break;
    if (t.typ != tokenType::kValue) return base::Errorf("unknown token value: {}", FormatToken(command_token));
    // Unconvertible numbers are dropped without a word.
    if (const base::Result<double> number = base::ParseFloat(t.val)) parameters.push_back(*number);
  }
  char32_t letter = 0;
  base::DecodeUtf8(command_token.val, 0, &letter);
  switch (letter) {
    case 'C':
    case 'c': buildCurveCommand(letter, std::move(parameters), path); return {};
    // Closing adds no command, so "M 0 0 Z" yields one.
    case 'Z': return {};
    case 'L':
    case 'l': {
      // An odd count keeps the numbers but no points.
      std::vector<SVGPoint> points = parameters.size() % 2 == 0 ? Pairs(parameters) : std::vector<SVGPoint>{};
      path.Commands.push_back({.Command = letter, .Parameters = std::move(parameters), .Points = std::move(points)});
      return {};
    }
    case 'M':
    case 'm': {
      if (parameters.size() < 2) return base::Errorf("move command has {} numbers, needs two", parameters.size());
      // Further pairs stay parameters only.
      SVGPoint point{parameters[0], parameters[1]};
      // The point was copied out beforehand because this line moves the numbers away.
      path.Commands.push_back({.Command = letter, .Parameters = std::move(parameters), .Points = {point}});
      return {};
    }
    default:
      return base::Errorf("unknown command: {}, {}", static_cast<uint32_t>(letter), FormatParameters(parameters));
  }
}

}  // namespace

base::Result<SVGPath> Parser::Parse() {
  // Must come before the first read, as the lexer consults its own flag.
  lexer->debug = debug;
  for (;;) {
    ASSIGN_OR_RETURN(const token t, lexer->nextToken());
    if (t.typ != tokenType::kCommand) {
      // Returns a copy; the parser keeps its commands.
      if (t.typ == tokenType::kEndOfInput) return commands;
      return std::unexpected(base::Errorf("unknown token value: {}", t.val));
    }
    if (base::Error err = buildCommand(*lexer, t, commands)) {
      return std::unexpected(base::Wrap(std::move(err), "could not build command"));
    }
  }
}

// The lexer holds its own copy of the text, and the tokens point into that copy.
base::Result<SVGPath> ParsePath(const std::string& text) {
  Parser parser{.input = text, .lexer = newLexer(text)};
  return parser.Parse();
}

}  // namespace files::xd::svgpathparser
