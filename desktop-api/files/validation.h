// The result of validating stored files: per file id, the stored-file check
// of its container version.
#pragma once

#include <map>
#include <string>

#include "base/json/record.h"
#include "files/file/varnel/validate/validate.h"

namespace desktopapi::files {

struct Validation {
  std::string ProjectID;
  std::string BranchID;
  std::string SHA;  // as requested: "HEAD", a 40-digit SHA or "WorkingCopySHA"
  bool Ok = true;   // every result ok; also with no results
  std::map<std::string, ::files::file::varnel::validate::FileResult> Results;
};
constexpr auto JSONFields(const Validation*) {
  using base::json::Field;
  return base::json::Fields(Field{"projectId", &Validation::ProjectID}, Field{"branchId", &Validation::BranchID},
                            Field{"sha", &Validation::SHA}, Field{"ok", &Validation::Ok},
                            Field{"results", &Validation::Results});
}

}  // namespace desktopapi::files
