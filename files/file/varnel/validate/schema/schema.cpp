/*
 * Compiles JSON schemas with valijson, runs documents against them and turns the validator's
 * messages into short texts that name the place. Validate takes the compiled schema from the cache
 * in Compiled, decodes the document and passes it to Schema::Check, which drains the validator's
 * error queue. Compile rewrites its own clone of the schema before the parser sees it, and that
 * rewritten clone is kept beside the compiled form. Check needs it for type failures: the helpers
 * walk schema and document side by side along the failure's path to find which types were allowed
 * there.
 */
#include "files/file/varnel/validate/schema/schema.h"

#include <cctype>
#include <cmath>
#include <charconv>
#include <exception>
#include <mutex>
#include <regex>
#include <unordered_map>
#include <utility>

#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "base/json/decode.h"
#include "files/file/varnel/validate/schema/internal/json_adapter.h"

namespace files::file::varnel::validate::schema {

namespace json = base::json;
using internal::JsonAdapter;

// Filled by Compile and only read afterwards, which lets concurrent Check calls share it.
struct Schema::Impl {
  json::Value source;  // as compiled, for naming the types a "type" constraint expected
  valijson::Schema compiled;
};

namespace {

// std::regex refuses a brace that does not belong to a quantifier, which
// ECMAScript reads as a literal: escape those.
void EscapeLiteralBraces(const json::Value& v) {
  // The rewriting happens in place although `v` is const, because lists and maps are shared
  // handles. Callers therefore pass a clone they own.
  if (const json::List* l = v.IfList()) {
    for (const json::Value& e : *l) EscapeLiteralBraces(e);
  }
  const json::Map* m = v.IfMap();
  if (m == nullptr) return;
  for (json::Map::Entry& e : *m) {
    // Only a text counts as a pattern. A property that happens to be named "pattern" has a schema
    // object as its value and is walked like any other member.
    if (e.key == "pattern" && e.value.IsText()) {
      const std::string& p = e.value.AsText();
      std::string out;
      for (size_t i = 0; i < p.size(); ++i) {
        // The casts matter because std::isdigit is undefined for negative char values, which bytes
        // of non-ASCII text can be.
        const bool digit_after = i + 1 < p.size() && std::isdigit(static_cast<unsigned char>(p[i + 1]));
        const bool digit_before = i > 0 && std::isdigit(static_cast<unsigned char>(p[i - 1]));
        // A brace stays bare only when a digit stands on its inner side. "^{\d+}$" becomes
        // "^\{\d+\}$", since "{" is followed by a backslash and "}" preceded by "+"; in "a{2,3}"
        // both braces touch a digit and stay.
        if ((p[i] == '{' && !digit_after) || (p[i] == '}' && !digit_before)) out += '\\';
        out += p[i];
      }
      // `p` refers to the text inside e.value, so the new text is built apart and assigned only
      // once the loop is done with `p`.
      e.value = out;
    } else {
      EscapeLiteralBraces(e.value);
    }
  }
}

// valijson stops at the first member that fails a patternProperties schema,
// so the members after it would go unreported. The one pattern "." (every
// property name) is checked as additionalProperties instead, which goes on,
// with the empty name, which "." does not match, left free as it was (only a
// name made of line breaks alone is now checked where it was not).
void PatternAnyAsAdditional(const json::Value& v) {
  if (const json::List* l = v.IfList()) {
    for (const json::Value& e : *l) PatternAnyAsAdditional(e);
  }
  const json::Map* m = v.IfMap();
  if (m == nullptr) return;
  // Children go first, so the schema under "." has already been rewritten when it is moved below.
  for (const json::Map::Entry& e : *m) PatternAnyAsAdditional(e.value);
  const json::Value* patterns = m->Find("patternProperties");
  const json::Map* by_pattern = patterns ? patterns->IfMap() : nullptr;
  // A node that already has "properties" or "additionalProperties" is left alone: the Set calls
  // below would overwrite them.
  if (by_pattern == nullptr || by_pattern->Size() != 1 || !by_pattern->Contains(".") ||
      m->Contains("properties") || m->Contains("additionalProperties")) {
    return;
  }
  // Taken out before the Erase, which removes the entry that `by_pattern` points into.
  json::Value any = *by_pattern->Find(".");
  m->Erase("patternProperties");
  m->Set("additionalProperties", std::move(any));
  // The empty schema accepts anything, which exempts the member named "". So
  // {"patternProperties":{".":S}} ends as {"properties":{"":{}},"additionalProperties":S}.
  m->Set("properties", json::Map{{"", json::Map()}});
}

// The keys and list positions of a failure's place: the validator names it
// "<root>" followed by "[key]" for each step.
std::vector<std::string> PathOf(const std::vector<std::string>& context) {
  std::vector<std::string> path;
  // Starts at 1 to drop "<root>": the context "<root>", "[pages]", "[0]" gives "pages", "0". Only
  // the outer brackets go, so a key that has brackets itself keeps them.
  for (size_t i = 1; i < context.size(); ++i) {
    const std::string& step = context[i];
    path.push_back(step.size() >= 2 && step.front() == '[' && step.back() == ']' ? step.substr(1, step.size() - 2)
                                                                                 : step);
  }
  return path;
}

std::string FieldOf(const std::vector<std::string>& path) {
  if (path.empty()) return "(root)";
  std::string field;
  for (const std::string& step : path) {
    if (!field.empty()) field += '.';
    field += step;
  }
  return field;
}

// Null in gives null out, so callers can chain steps and test once at the end.
const json::Value* Step(const json::Value* v, const std::string& step) {
  if (v == nullptr) return nullptr;
  if (const json::Map* m = v->IfMap()) return m->Find(step);
  if (const json::List* l = v->IfList()) {
    size_t i = 0;
    const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), i);
    // The whole step must be a number within the list: "1x", "-1", an empty step and a position
    // past the end all give nullptr.
    if (ec != std::errc() || end != step.data() + step.size() || i >= l->Size()) return nullptr;
    return &(*l)[i];
  }
  return nullptr;
}

std::string TypeName(const json::Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsBool()) return "boolean";
  if (v.IsText()) return "string";
  if (v.IsList()) return "array";
  if (v.IsMap()) return "object";
  if (v.IsInt()) return "integer";
  // Only a double is left here. 3.0 is named "integer" and 2.5 "number", in line with how the
  // adapter classifies them.
  const double d = v.AsDouble();
  return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
}

// Follows local references ("#/definitions/x") from `node`.
const json::Value* Resolve(const json::Value& root, const json::Value* node) {
  // The hop limit ends a circle of references; the node reached by then is returned as it stands.
  // A pointer that leads nowhere makes `node` null and ends the loop too.
  for (int hops = 0; node != nullptr && hops < 32; ++hops) {
    const json::Value* ref = node->Find("$ref");
    if (ref == nullptr || !ref->IsText() || !ref->AsText().starts_with("#")) return node;
    const std::string& pointer = ref->AsText();
    const json::Value* target = &root;
    // `pos` rests on the "/" before each token. For "#/definitions/x" it is 1, then 13, giving
    // "definitions" and "x". A bare "#" skips the loop and means the root.
    size_t pos = 1;
    while (target != nullptr && pos < pointer.size()) {
      const size_t next = pointer.find('/', pos + 1);
      std::string token = pointer.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      // JSON Pointer writes "/" as "~1" and "~" as "~0". Stepping past each replacement keeps a
      // produced "~" from being read again, so "~01" gives "~1" and not "/".
      for (size_t i = 0; (i = token.find('~', i)) != std::string::npos; ++i) {
        token.replace(i, 2, i + 1 < token.size() && token[i + 1] == '1' ? "/" : "~");
      }
      target = Step(target, token);
      pos = next == std::string::npos ? pointer.size() : next;
    }
    node = target;
  }
  return node;
}

// The subschema that governs the value at `path`, where the schema says so
// plainly (properties, patternProperties, additionalProperties, items);
// nullptr elsewhere (inside alternatives, say).
const json::Value* SubschemaAt(const json::Value& root, const json::Value& doc, const std::vector<std::string>& path) {
  const json::Value* node = Resolve(root, &root);
  const json::Value* value = &doc;
  for (const std::string& step : path) {
    if (node == nullptr || value == nullptr) return nullptr;
    const json::Value* next = nullptr;
    // The document decides which keywords apply: a step into a list follows "items", a step into a
    // map the property keywords. "items" is followed only when it is a single schema.
    if (value->IsList()) {
      const json::Value* items = node->Find("items");
      if (items != nullptr && items->IsMap()) next = items;
    } else if (value->IsMap()) {
      const json::Value* props = node->Find("properties");
      // The order is a named property first, then the first matching pattern, then
      // additionalProperties; a later source is used only while `next` is null.
      if (props != nullptr) next = props->Find(step);
      const json::Value* patterns = node->Find("patternProperties");
      if (next == nullptr && patterns != nullptr && patterns->IsMap()) {
        for (const json::Map::Entry& e : patterns->AsMap()) {
          if (std::regex_search(step, std::regex(e.key))) {
            next = &e.value;
            break;
          }
        }
      }
      const json::Value* additional = node->Find("additionalProperties");
      if (next == nullptr && additional != nullptr && additional->IsMap()) next = additional;
    }
    // With no subschema found this stays null, and a further step then returns at the check above.
    node = Resolve(root, next);
    value = Step(value, step);
  }
  return node;
}

// An empty result means that no type is known, and Describe then leaves the expectation out. The
// list ["array","null"] gives "array or null".
std::string ExpectedTypes(const json::Value* schema) {
  const json::Value* type = schema ? schema->Find("type") : nullptr;
  if (type == nullptr) return "";
  if (type->IsText()) return type->AsText();
  std::string out;
  if (const json::List* l = type->IfList()) {
    for (const json::Value& t : *l) {
      if (!t.IsText()) continue;
      if (!out.empty()) out += " or ";
      out += t.AsText();
    }
  }
  return out;
}

// The validator's lines that only say that something inside failed.
bool IsSummary(std::string_view d) {
  return d.starts_with("Failed to validate against schema associated with ") || d.starts_with("Failed to validate item #") ||
         d.starts_with("Failed to validate against additional properties schema");
}

// The text between `prefix` and `suffix` when `d` is exactly such a line.
bool Between(std::string_view d, std::string_view prefix, std::string_view suffix, std::string_view* inner) {
  // The length test comes first so that prefix and suffix cannot overlap, which would make the
  // subtraction below wrap around.
  if (d.size() < prefix.size() + suffix.size() || !d.starts_with(prefix) || !d.ends_with(suffix)) return false;
  *inner = d.substr(prefix.size(), d.size() - prefix.size() - suffix.size());
  return true;
}

// The comparisons depend on valijson's exact wording; a message that matches none of them is
// passed on unchanged.
std::string Describe(const json::Value& schema, const json::Value& doc, const std::vector<std::string>& path,
                     std::string_view d) {
  std::string_view inner;
  if (Between(d, "Missing required property '", "'.", &inner)) return std::string(inner) + " is required";
  if (Between(d,
              "Object contains a property that could not be validated using 'properties' or "
              "'additionalProperties' constraints: '",
              "'.", &inner)) {
    return "Additional property " + std::string(inner) + " is not allowed";
  }
  if (d == "Value type not permitted by 'type' constraint.") {
    const json::Value* value = &doc;
    for (const std::string& step : path) value = Step(value, step);
    const std::string given = value ? TypeName(*value) : "unknown";
    const std::string expected = ExpectedTypes(SubschemaAt(schema, doc, path));
    return expected.empty() ? "Invalid type. Given: " + given : "Invalid type. Expected: " + expected + ", given: " + given;
  }
  if (d == "Failed to match regex specified by 'pattern' constraint.") return "Does not match pattern";
  if (d == "Failed to match against any enum values.") return "Must be one of the values of the enumeration";
  return std::string(d);
}

}  // namespace

std::string Text(const Violation& v) { return v.Field + ": " + v.Description; }

Schema::Schema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Schema::~Schema() = default;

base::Result<std::shared_ptr<const Schema>> Schema::Compile(const json::Value& schema) {
  auto impl = std::make_unique<Impl>();
  // The two rewrites below edit shared lists and maps in place, so they must work on a clone and
  // not on the caller's schema.
  impl->source = schema.Clone();
  EscapeLiteralBraces(impl->source);
  PatternAnyAsAdditional(impl->source);
  try {
    valijson::SchemaParser parser;
    // No document fetcher is passed, so a "$ref" to another document cannot be loaded.
    parser.populateSchema(JsonAdapter(impl->source), impl->compiled);
  } catch (const std::exception& e) {
    return std::unexpected(base::Error::New(e.what()));
  }
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<const Schema>(new Schema(std::move(impl)));
}

base::Result<std::vector<Violation>> Schema::Check(const json::Value& doc) const {
  valijson::ValidationResults results;
  try {
    // Made anew for each call, so concurrent checks have only the compiled schema in common.
    valijson::Validator validator;
    if (validator.validate(impl_->compiled, JsonAdapter(doc), &results)) return std::vector<Violation>{};
  } catch (const std::exception& e) {
    return std::unexpected(base::Error::New(e.what()));
  }
  std::vector<Violation> out;
  valijson::ValidationResults::Error e;
  while (results.popError(e)) {
    if (IsSummary(e.description)) continue;
    const std::vector<std::string> path = PathOf(e.context);
    // Looks types up in the rewritten source, the same form that the validator ran.
    out.push_back(Violation{FieldOf(path), Describe(impl_->source, doc, path, e.description)});
  }
  return out;
}

base::Result<std::shared_ptr<const Schema>> Compiled(std::string_view schema) {
  // Guards `cache`; compiling happens outside, so two first uses of one text
  // may both compile it and the first one stored wins.
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const Schema>> cache;
  {
    std::lock_guard lock(mu);
    // Only successes are stored, so a text that fails to decode or compile is tried again on each
    // call.
    if (auto it = cache.find(std::string(schema)); it != cache.end()) return it->second;
  }
  ASSIGN_OR_RETURN(json::Value value, json::Decode(schema));
  ASSIGN_OR_RETURN(std::shared_ptr<const Schema> compiled, Schema::Compile(value));
  std::lock_guard lock(mu);
  // emplace leaves an existing entry alone, and returning the stored one gives both racing callers
  // the same schema. The pointer is copied out before the lock is released.
  return cache.emplace(std::string(schema), std::move(compiled)).first->second;
}

base::Result<std::vector<std::string>> Validate(std::string_view schema, std::string_view document) {
  auto compiled = Compiled(schema);
  // The schema comes first, so when both texts are bad the schema's error is the one returned.
  if (!compiled) return std::unexpected(base::Wrap(compiled.error(), "failed to get schema"));
  auto doc = json::Decode(document);
  if (!doc) return std::unexpected(base::Wrap(doc.error(), "failed to validate info schema"));
  auto violations = (*compiled)->Check(*doc);
  if (!violations) return std::unexpected(base::Wrap(violations.error(), "failed to validate info schema"));
  std::vector<std::string> texts;
  texts.reserve(violations->size());
  for (const Violation& v : *violations) texts.push_back("schema: " + Text(v));
  return texts;
}

}  // namespace files::file::varnel::validate::schema
