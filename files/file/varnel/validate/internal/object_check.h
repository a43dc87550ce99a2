// What the object checks of every container version share: reading the
// manifest, the expected objects that the manifest lists, the scan of the
// objects that the tree holds under "data", "resources" and "shared", and the
// report of the expected objects that are not stored. A version's check
// fills in the expected objects from its own manifest record in between.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json/value.h"
#include "files/file/varnel/validate/internal/result.h"
#include "store/storeapi/storeapi.h"

namespace files::file::varnel::validate::internal {

struct ManifestObject {
  std::string id;
  std::string typ;
  std::string path;
};

// "type:<typ or unknown>, id:<id>, path:<path>".
std::string Describe(const ManifestObject& o);

class ObjectCheck {
 public:
  // Both are kept by reference; errors are appended to `result`.
  ObjectCheck(store::storeapi::Tree& tree, CheckResult& result) : tree_(tree), result_(result) {}

  // The manifest's bytes (kept by the check), or null once the reason is
  // reported.
  const std::string* ReadManifest();
  // Reports a manifest that is not the version's record.
  void ManifestUndecodable(const base::Error& cause);

  // True, after reporting it, when the manifest holds null at `steps` (keys
  // and list positions from its top), where a reference object belongs. Ask
  // only for entries whose decoded id is empty: a null decodes as an empty
  // record.
  bool NullEntry(const std::vector<std::string>& steps);

  // Calls fn(position, reference) for each reference of a list at `steps`,
  // skipping (and reporting) those that are null in the manifest.
  template <class Ref, class Fn>
  void EachRef(const std::vector<Ref>& refs, std::vector<std::string> steps, Fn fn) {
    steps.emplace_back();
    for (size_t i = 0; i < refs.size(); ++i) {
      if (refs[i].ID.empty()) {
        steps.back() = std::to_string(i);
        if (NullEntry(steps)) continue;
      }
      fn(i, refs[i]);
    }
  }

  // An object the manifest lists; a later one at the same path replaces it.
  void Expect(std::string id, std::string typ, std::string path);
  bool ExpectedID(std::string_view id) const { return expected_ids_.contains(std::string(id)); }

  void Error(std::string text) { result_.errors.push_back(std::move(text)); }

  // The stored objects, each compared with the expected ones: those under
  // "data", the resources (version 3), those of each collection under
  // "shared".
  void ScanData();
  void ScanResources();
  void ScanShared();
  // The expected objects that are not stored, in the order they were first
  // expected; `skip_colors` leaves out the one of type and id "colors".
  void ReportMissing(bool skip_colors);

 private:
  // One object subtree, `name` in `folder` (the view of the folder that
  // lists it), at `path` in the document.
  void ScanObject(store::storeapi::Tree& folder, std::string name, std::string path, bool with_causes);
  // The names in "data", "resources" or "shared": none when it does not
  // exist, nothing (reported) when that cannot be told or it cannot be listed.
  std::optional<std::vector<std::string>> ListTopFolder(const std::string& dir);
  // The objects of a listed folder.
  void ScanFolder(const std::string& dir, std::vector<std::string>& names, bool with_causes);

  store::storeapi::Tree& tree_;
  CheckResult& result_;
  std::string manifest_;
  std::optional<base::json::Value> raw_;  // the manifest decoded as plain JSON, once asked for
  std::vector<ManifestObject> expected_;
  std::unordered_map<std::string, size_t> expected_paths_;  // into expected_
  std::unordered_set<std::string> expected_ids_;
  std::unordered_set<std::string> stored_paths_;
};

// The whole object check: reads the manifest, decodes it with `decode` into
// the version's record, lets `expect(check, record)` list the objects it
// names (reporting what it finds wrong in the record itself), then scans the
// tree, resources included where `with_resources`.
template <class Decode, class ExpectFn>
CheckResult RunObjectCheck(store::storeapi::Tree& tree, Decode decode, ExpectFn expect, bool with_resources,
                           bool skip_colors) {
  CheckResult result;
  ObjectCheck check(tree, result);
  const std::string* bytes = check.ReadManifest();
  if (bytes == nullptr) return result;
  auto manifest = decode(*bytes);
  if (!manifest) {
    check.ManifestUndecodable(manifest.error());
    return result;
  }
  expect(check, *manifest);
  check.ScanData();
  if (with_resources) check.ScanResources();
  check.ScanShared();
  check.ReportMissing(skip_colors);
  return result;
}

}  // namespace files::file::varnel::validate::internal
