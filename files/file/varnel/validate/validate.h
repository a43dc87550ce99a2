// Validation of a stored document: its "info" and "manifest" against the
// built-in JSON schemas of its container version, and the objects that the
// manifest lists against those that its tree holds. Validation never fails as
// an operation: every problem is an error text of the result.
//
//   FileResult r = validate::File(ctx, file_id, commit->TreeAt(file_id + ".varnel"));
//   std::string line = *base::json::EncodeRecord(r);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json/record.h"
#include "store/storeapi/storeapi.h"

namespace files::file::varnel::validate {

struct Result {
  bool Ok = false;
  std::vector<std::string> Errors;
};
constexpr auto JSONFields(const Result*) {
  using base::json::Field;
  return base::json::Fields(Field{"ok", &Result::Ok}, Field{"errors", &Result::Errors, base::json::kOmitEmpty});
}

struct FileResult {
  std::string ID;
  bool Ok = false;  // both parts present and ok
  std::optional<Result> Info;
  std::optional<Result> Manifest;  // the manifest's schema check and the object check
};
constexpr auto JSONFields(const FileResult*) {
  using base::json::Field;
  return base::json::Fields(Field{"id", &FileResult::ID}, Field{"ok", &FileResult::Ok},
                            Field{"info", &FileResult::Info}, Field{"manifest", &FileResult::Manifest});
}

// Validates the document stored in `tree` under the caller's file id. A
// document that cannot be read has only an "info" result, with the one error
// "failed to read info: ...", and a null "manifest".
FileResult File(const base::Context& ctx, std::string_view file_id, const store::storeapi::TreePtr& tree);

}  // namespace files::file::varnel::validate
