#include "gitengine/plumbing/format/config/encoder.h"

#include <string>
#include <string_view>

namespace gitengine::plumbing::format::config {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Unquoted, git drops leading and trailing blanks, turns other blanks into
// spaces, starts a comment at ";" or "#" and reads backslashes and quotes as
// syntax; any of these puts the value between quotes.
bool NeedsQuotes(std::string_view value) {
  if (value.empty()) return false;
  if (IsSpace(value.front()) || IsSpace(value.back())) return true;
  return value.find_first_of(";#\"\\\n\t\b\r\v\f") != std::string_view::npos;
}

// The escapes git's reader knows: \\ \" \n \t \b. Other bytes stay as they
// are, which inside quotes reads back unchanged.
void AppendValue(std::string& out, std::string_view value) {
  const bool quoted = NeedsQuotes(value);
  if (quoted) out += '"';
  for (char c : value) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  if (quoted) out += '"';
}

void AppendSubsectionName(std::string& out, std::string_view name) {
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
}

base::Error AppendOptions(std::string& out, const Options& options) {
  for (const auto& o : options) {
    if (o.Value.find('\0') != std::string::npos) return ErrUnwritableValue;
    out += '\t';
    out += o.Key;
    if (o.NoValue && o.Value.empty()) {
      out += '\n';
      continue;
    }
    out += " = ";
    AppendValue(out, o.Value);
    out += '\n';
  }
  return {};
}

}  // namespace

base::Error Encoder::Encode(const Config& config) {
  // Built whole before writing, so that a name that cannot be written leaves
  // the output untouched.
  std::string out;
  for (const auto& section : config.Sections) {
    if (!section->Options.empty()) {
      out += '[';
      out += section->Name;
      out += "]\n";
      RETURN_IF_ERROR(AppendOptions(out, section->Options));
    }
    for (const auto& sub : section->Subsections) {
      if (sub->Name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) return ErrUnwritableName;
      out += '[';
      out += section->Name;
      out += " \"";
      AppendSubsectionName(out, sub->Name);
      out += "\"]\n";
      RETURN_IF_ERROR(AppendOptions(out, sub->Options));
    }
  }
  return base::WriteString(*w_, out);
}

}  // namespace gitengine::plumbing::format::config
