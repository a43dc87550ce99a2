// The JSON that varnel-cli prints for a project's changeset and for a branch,
// read into value objects. A required key that is missing or of another type
// fails with the reader's text; an optional key of another type is ignored.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::api {

struct Changeset {
  std::string projectID, branchID, changesetID, sha, compareToSHA;
  base::json::List changes;
  std::optional<base::json::Value> additionalSize;  // a number, absent when the JSON has none

  static base::Result<Changeset> FromJSON(const base::json::Value& json);
};

struct ChangesetResponse {
  Changeset changeset;
  std::optional<base::json::List> files, pages, layers, sharedData;

  static base::Result<ChangesetResponse> FromJSON(const base::json::Value& json);
};

struct BranchInfo {
  std::string projectID, branchID, headSHA;
  std::optional<std::string> name, branchDescription, status, createdAt, updatedAt;

  static base::Result<BranchInfo> FromJSON(const base::json::Value& json);
};

}  // namespace sketchplugin::api
