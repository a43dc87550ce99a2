// Running the draft-06 JSON-schema validator over base::json values. Each
// failure is told as "field: description": the place of the offending value
// ("(root)" for the document itself, else its keys and list positions joined
// by full stops) and what is wrong there ("id is required", "Invalid type.
// Expected: string, given: integer").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace files::file::varnel::validate::schema {

struct Violation {
  std::string Field;
  std::string Description;
};

// "field: description".
std::string Text(const Violation& v);

// A compiled schema; shared and used from several tasks at once.
class Schema {
 public:
  // Patterns keep the ECMAScript leniency of literal braces ("^{\d+}$" has a
  // literal "{"), which the regular-expression engine underneath refuses, so
  // such braces are escaped on the way in; a patternProperties of "." alone
  // is checked as additionalProperties, so that every failing member is
  // reported. Fails on a schema the validator cannot compile.
  [[nodiscard]] static base::Result<std::shared_ptr<const Schema>> Compile(const base::json::Value& schema);
  ~Schema();

  // Every failure of `doc`, in the validator's order; empty when it is
  // valid. The validator's summary lines (a property or item that failed
  // because something inside it did) are left out: the failure inside is
  // reported itself. Fails only when the validator cannot run (a pattern of
  // the schema that does not compile).
  [[nodiscard]] base::Result<std::vector<Violation>> Check(const base::json::Value& doc) const;

 private:
  struct Impl;
  explicit Schema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The schema text compiled, once per process for each text.
[[nodiscard]] base::Result<std::shared_ptr<const Schema>> Compiled(std::string_view schema);

// Checks the document text against the schema text: nothing when it is
// valid, else one "schema: field: description" per failure. A schema that
// does not compile fails with "failed to get schema: ..."; a document that
// is not JSON with "failed to validate info schema: ..." (the same words for
// every document).
[[nodiscard]] base::Result<std::vector<std::string>> Validate(std::string_view schema, std::string_view document);

}  // namespace files::file::varnel::validate::schema
