/*
 * Reads the JSON printed by varnel-cli into Changeset, ChangesetResponse and BranchInfo values.
 * The readers start from MapOrEmpty, so input that is not an object fails just like an object
 * without keys. Required keys go through helpers that fill the field in place and return an error,
 * optional texts and lists through helpers that return nothing for a missing key or another type.
 * ChangesetResponse::FromJSON hands its inner object to Changeset::FromJSON and passes that
 * reader's error on unchanged.
 */
#include "VarnelSketchPlugin/api/responses.h"

namespace sketchplugin::api {
namespace {

namespace json = base::json;

// Gives a reference into `value`, which must outlive it; the static map gives any other input
// something lasting to refer to.
const json::Map& MapOrEmpty(const json::Value& value) {
  static const json::Map empty;
  return value.IsMap() ? value.AsMap() : empty;
}

// On failure `out` keeps its old content, and the error text is exactly `missing` for an absent
// key and a wrong type alike.
base::Error RequiredText(const json::Map& map, std::string_view key, std::string& out, std::string_view missing) {
  const json::Value* value = map.Find(key);
  if (!value || !value->IsText()) return base::Error::New(std::string(missing));
  out = value->AsText();
  return {};
}

base::Error RequiredList(const json::Map& map, std::string_view key, json::List& out, std::string_view missing) {
  const json::Value* value = map.Find(key);
  if (!value || !value->IsList()) return base::Error::New(std::string(missing));
  out = value->AsList();
  return {};
}

std::optional<std::string> OptionalText(const json::Map& map, std::string_view key) {
  const json::Value* value = map.Find(key);
  if (!value || !value->IsText()) return std::nullopt;
  return value->AsText();
}

// An empty list still counts as given.
std::optional<json::List> OptionalList(const json::Map& map, std::string_view key) {
  const json::Value* value = map.Find(key);
  if (!value || !value->IsList()) return std::nullopt;
  return value->AsList();
}

}  // namespace

base::Result<Changeset> Changeset::FromJSON(const json::Value& json) {
  const json::Map& map = MapOrEmpty(json);
  Changeset c;
  // The braced list runs all the readers in order before the loop looks at the first error. So
  // {"changes":7} fails on projectId, although `changes` is wrong too.
  for (base::Error err : {RequiredText(map, "projectId", c.projectID, "projectId missing from changeset JSON"),
                          RequiredText(map, "branchId", c.branchID, "branchId missing from changeset JSON"),
                          RequiredText(map, "id", c.changesetID, "id missing from changeset JSON"),
                          RequiredText(map, "sha", c.sha, "sha missing from changeset JSON"),
                          RequiredText(map, "compareToSha", c.compareToSHA, "compareToSha missing from changeset JSON"),
                          RequiredList(map, "changes", c.changes, "changes missing from changeset JSON")}) {
    if (err) return std::unexpected(err);
  }
  if (const json::Value* size = map.Find("additionalSize"); size && size->IsNumber()) c.additionalSize = *size;
  return c;
}

base::Result<ChangesetResponse> ChangesetResponse::FromJSON(const json::Value& json) {
  const json::Map& map = MapOrEmpty(json);
  const json::Value* changeset = map.Find("changeset");
  if (!changeset || !changeset->IsMap()) {
    return std::unexpected(base::Error::New("changeset missing from changeset response JSON"));
  }
  auto read = Changeset::FromJSON(*changeset);
  if (!read) return std::unexpected(read.error());
  return ChangesetResponse{.changeset = std::move(*read),
                           .files = OptionalList(map, "files"),
                           .pages = OptionalList(map, "pages"),
                           .layers = OptionalList(map, "layers"),
                           .sharedData = OptionalList(map, "sharedData")};
}

base::Result<BranchInfo> BranchInfo::FromJSON(const json::Value& json) {
  const json::Map& map = MapOrEmpty(json);
  BranchInfo b;
  // The order decides the text here as well: with both id and head missing, the error speaks of
  // the branch id.
  for (base::Error err : {RequiredText(map, "projectId", b.projectID, "project id missing from branch info JSON"),
                          RequiredText(map, "id", b.branchID, "branch id missing from branch info JSON"),
                          RequiredText(map, "head", b.headSHA, "head sha missing from branch info JSON")}) {
    if (err) return std::unexpected(err);
  }
  b.name = OptionalText(map, "name");
  b.branchDescription = OptionalText(map, "description");
  b.status = OptionalText(map, "status");
  b.createdAt = OptionalText(map, "createdAt");
  b.updatedAt = OptionalText(map, "updatedAt");
  return b;
}

}  // namespace sketchplugin::api
