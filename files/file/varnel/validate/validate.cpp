/*
 * Runs the info, manifest and object checks that fit a stored document's container version and
 * joins their errors into one result. The document is first read through the registry, which
 * yields the version; if that fails, none of the checks run. Problems are returned as error texts
 * in the result.
 */
#include "files/file/varnel/validate/validate.h"

#include <initializer_list>

#include "files/file/varnel/validate/v1/v1.h"
#include "files/file/varnel/validate/v2/v2.h"
#include "files/file/varnel/validate/v3/v3.h"
#include "files/registry/registry.h"
#include "foundation/tracing/tracing.h"

namespace files::file::varnel::validate {

namespace {

using internal::CheckResult;

// The errors of the checks in order; ok when there are none.
Result ResultFromResults(std::initializer_list<const CheckResult*> results) {
  Result joined;
  for (const CheckResult* r : results) {
    // Errors are appended in argument order, so callers decide which check's errors come first.
    joined.Errors.insert(joined.Errors.end(), r->Errors().begin(), r->Errors().end());
  }
  joined.Ok = joined.Errors.empty();
  return joined;
}

}  // namespace

FileResult File(const base::Context& ctx, std::string_view file_id, const store::storeapi::TreePtr& tree) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "file.varnel.validate.File");
  foundation::tracing::FinishOnExit finish(span);
  FileResult result{.ID = std::string(file_id), .Ok = true, .Info = std::nullopt, .Manifest = std::nullopt};

  auto file = registry::ReadFromTree(span_ctx, tree);
  if (!file) {
    result.Ok = false;
    // Manifest stays nullopt, which tells "not checked" apart from "checked and failed".
    result.Info = Result{.Ok = false, .Errors = {base::Wrap(file.error(), "failed to read info").Message()}};
    return result;
  }

  // ReadFromTree reads versions 0 to 3 only.
  CheckResult info, manifest, objects;
  switch ((*file)->Version()) {
    case 3:
      info = v3::InfoSchema(tree);
      manifest = v3::ManifestSchema(tree);
      objects = v3::ManifestObjects(tree);
      break;
    case 2:
      info = v2::InfoSchema(tree);
      manifest = v1::ManifestSchema(tree);
      objects = v1::ManifestObjects(tree);
      break;
    // Takes versions 0 and 1. A newly readable version needs its own case, or it would be checked
    // as version 1.
    default:
      info = v1::InfoSchema(tree);
      manifest = v1::ManifestSchema(tree);
      objects = v1::ManifestObjects(tree);
      break;
  }
  result.Info = ResultFromResults({&info});
  // Schema errors come before object errors, an order the tests compare.
  result.Manifest = ResultFromResults({&manifest, &objects});
  result.Ok = result.Info->Ok && result.Manifest->Ok;
  return result;
}

}  // namespace files::file::varnel::validate
