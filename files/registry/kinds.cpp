/*
 * Ties document types, path extensions and container versions together. ExtForType holds the
 * pairing of type and extension; TypeForPath searches it backwards, and CheckKindForPath builds on
 * that. Version errors carry no payload, so NewVersionError and IsVersionError must agree on one
 * shared text.
 */
#include "files/registry/kinds.h"

#include <fmt/format.h>

#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv3/file.h"
#include "files/varnel/varnelv2/metadata.h"
#include "files/varnel/varnelv3/metadata.h"

namespace files::registry {

namespace {
constexpr std::string_view kVersionErrorText = "unsupported file version: ";
}  // namespace

std::string ExtForType(std::string_view type) {
  if (type == kTypeSketch) return std::string(kExtSketch);
  if (type == kTypeIllustrator) return std::string(kExtIllustrator);
  if (type == kTypeXD) return std::string(kExtXD);
  return "";
}

std::string Extension(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const size_t slash = text.rfind('/');
  // Cutting at the last slash first keeps a full stop in a folder's name out of the search:
  // "a.b/noext" gives "".
  const std::string_view element = slash == std::string::npos ? std::string_view(text)
                                                              : std::string_view(text).substr(slash + 1);
  // Unlike path::extension(), a name that starts with its only full stop counts as an extension:
  // ".sketch" gives ".sketch".
  const size_t dot = element.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(element.substr(dot));
}

std::string TypeForPath(const std::filesystem::path& path) {
  const std::string ext = Extension(path);
  for (std::string_view type : {kTypeSketch, kTypeXD, kTypeIllustrator}) {
    if (ext == ExtForType(type)) return std::string(type);
  }
  return "";
}

base::Error NewKindMismatchError(std::string_view have, std::string_view want, std::string text) {
  return base::Error::WithPayload(std::move(text), KindMismatchError{std::string(have), std::string(want)});
}

base::Error CheckKindForPath(std::string_view type, const std::filesystem::path& path) {
  const std::string want = TypeForPath(path);
  // For type "xd", "a.sketch" gives want "sketch" and fails, while "a.varnel" gives "" and passes.
  if (want.empty() || want == type) return {};
  return NewKindMismatchError(type, want, fmt::format("tried to write {} file as {} file", type, want));
}

base::Result<std::shared_ptr<fileapi::File>> NewFile(int64_t version) {
  if (version < 3) return varnel::varnelv2::NewFile();
  if (version == 3) return varnel::varnelv3::NewFile();
  return std::unexpected(NewVersionError(std::to_string(version)));
}

// Unlike NewFile it has no failing case: 4 gets the version-3 record. The record is stamped with
// its own format's number, not the argument, so 1 reports 2.
std::shared_ptr<fileapi::Metadata> NewMetadataVersion(int64_t version) {
  if (version > 2) {
    auto record = std::make_shared<varnelv3::Metadata>();
    record->Version = varnelv3::kMetadataVersion;
    return varnelv3::Wrap(std::move(record));
  }
  auto record = std::make_shared<varnelv2::Metadata>();
  record->Version = varnelv2::kMetadataVersion;
  return varnelv2::Wrap(std::move(record));
}

base::Error NewVersionError(std::string_view version) {
  return base::Error::New(fmt::format("{}{}", kVersionErrorText, version));
}

bool IsVersionError(const base::Error& err) {
  if (!err) return false;
  // Follows the causes down to the innermost error, so that the phrase in a wrapper's text does
  // not count.
  base::Error root = err;
  while (base::Error cause = root.Cause()) root = cause;
  return root.Message().find(kVersionErrorText) != std::string::npos;
}

}  // namespace files::registry
