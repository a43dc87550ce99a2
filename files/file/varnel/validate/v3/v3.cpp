/*
 * Checks the info and manifest of container version 3 against their schemas, and the manifest's
 * object lists against the tree. The object check first registers pages, layers, shared items and
 * resources, then tests the dependencies against the ids registered so far. That order matters,
 * since a dependency names objects that are listed elsewhere.
 */
#include "files/file/varnel/validate/v3/v3.h"

#include <string>
#include <vector>

#include "files/file/varnel/validate/internal/blob_schema.h"
#include "files/file/varnel/validate/internal/object_check.h"
#include "files/varnel/varnelv3/records.h"

namespace files::file::varnel::validate::v3 {

namespace {

using internal::ObjectCheck;
namespace records = files::varnel::varnelv3;

void ExpectObjects(ObjectCheck& check, const records::Manifest& manifest) {
  check.EachRef(manifest.PageRefs, {"pages"}, [&](size_t i, const records::PageRef& page) {
    check.Expect(page.ID, "page", "data/" + page.ID);
    check.EachRef(page.Layers, {"pages", std::to_string(i), "layers"}, [&](size_t, const records::ItemRef& layer) {
      check.Expect(layer.ID, "layer", "data/" + layer.ID);
    });
  });
  // The collection's name is also its directory, so a new collection needs no change here: C in
  // "colors" is expected at shared/colors/C.
  for (const auto& [collection, refs] : manifest.SharedRefs) {
    const std::string dir = "shared/" + collection + "/";
    check.EachRef(refs, {"shared", collection},
                  [&](size_t, const records::ItemRef& ref) { check.Expect(ref.ID, "shared-item", dir + ref.ID); });
  }
  // A resource is stored under the id its record names, not under its key.
  for (const auto& [key, ref] : manifest.ResourceRefs) {
    // A null map value decodes to a record with an empty id, so the null lookup is made just for
    // those. A null is reported, as resources.r for instance, and skipped.
    if (ref.ID.empty() && check.NullEntry({"resources", key})) continue;
    check.Expect(ref.ID, "resource", "resources/" + ref.ID);
  }
}

void CheckDependencies(ObjectCheck& check, const records::Manifest& manifest) {
  for (const auto& [key, dep] : manifest.Dependencies) {
    if (dep.ID.empty() && check.NullEntry({"dependencies", key})) continue;
    // With R1 a resource and P a page, a dependency on R1 with the dependents P, U1 and U2 gives
    // two errors, for U1 and U2. An unknown dependency does not stop the check of its dependents.
    if (!check.ExpectedID(dep.ID)) {
      check.Error("data: dependency not in manifest - dependencyId:" + dep.ID + ", type:" + dep.Type);
    }
    if (!dep.DependentIDs) continue;
    for (const std::string& dependent : *dep.DependentIDs) {
      if (check.ExpectedID(dependent)) continue;
      check.Error("data: dependency dependent not in manifest - dependencyId:" + dep.ID + ", type:" + dep.Type +
                  ", dependentId:" + dependent);
    }
  }
}

}  // namespace

Result InfoSchema(const store::storeapi::TreePtr& tree) { return internal::BlobSchema(*tree, "info", kInfoSchema); }

Result ManifestSchema(const store::storeapi::TreePtr& tree) {
  return internal::BlobSchema(*tree, "manifest", kManifestSchema);
}

Result ManifestObjects(const store::storeapi::TreePtr& tree) {
  const auto expect = [](ObjectCheck& check, const records::Manifest& manifest) {
    // Must come before CheckDependencies, which would otherwise find none of the manifest's ids
    // registered.
    ExpectObjects(check, manifest);
    CheckDependencies(check, manifest);
  };
  return internal::RunObjectCheck(*tree, records::DecodeManifest, expect, /*with_resources=*/true,
                                  /*skip_colors=*/false);
}

}  // namespace files::file::varnel::validate::v3
