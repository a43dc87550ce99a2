/*
 * Recognises the application's bundle identifiers and finds the version of the installed copy.
 * GetAppVersion locates the bundle, reads its Info.plist and hands the bytes to
 * parseInfoPlistVersion, which needs no installed application.
 */
#include "files/xd/bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "base/file.h"
#include "platform/apps/bundles.h"

namespace files::xd {

// Built on the first call and kept until the program ends, so the reference stays valid.
// std::less<> lets IsXDBundle search by string_view without building a string.
const std::set<std::string, std::less<>>& BundleIDs() {
  static const std::set<std::string, std::less<>> ids = {std::string(kBundleID)};
  return ids;
}

bool IsXDBundle(std::string_view bundle_id) { return BundleIDs().contains(bundle_id); }

std::string FindBundleIDOrStable(const std::vector<std::string>& bundle_ids) {
  const char* variant = std::getenv("USE_XD_VARIANT");
  if (variant != nullptr && std::string_view(variant) == "stable") return std::string(kBundleID);
  // The caller's order decides which identifier wins.
  for (const std::string& id : bundle_ids) {
    if (IsXDBundle(id)) return id;
  }
  return std::string(kBundleID);
}

base::Result<std::string> GetAppVersion() {
  // XD's default place is a bundle folder like any other application's here.
  std::optional<platform::apps::Bundle> bundle = platform::apps::FindBundle(kBundleID);
  if (!bundle) {
    return std::unexpected(base::Wrap(base::Errorf("no application with the bundle identifier {}", kBundleID),
                                      "failed to read xd plist file"));
  }
  base::Result<std::string> bytes = base::ReadFile(bundle->path / "Contents" / "Info.plist");
  if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "failed to read xd plist file"));
  base::Result<std::string> version = parseInfoPlistVersion(*bytes);
  if (!version) return std::unexpected(base::Wrap(version.error(), "failed to parse info plist version"));
  return version;
}

base::Result<std::string> parseInfoPlistVersion(std::string_view bytes) {
  // libplist's XML reader alone: a binary property list is refused, as it is
  // no XML.
  plist_t root = nullptr;
  // Empty input skips the parser; root then stays null and ends in the same error as a text that
  // does not parse.
  if (!bytes.empty()) plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  // Frees the tree on every return below; value belongs to the tree and must not be freed by
  // itself.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (root == nullptr) {
    return std::unexpected(base::Wrap(base::Error::New("not an XML property list"), "failed to unmarshal plist xml"));
  }
  if (plist_get_node_type(root) != PLIST_DICT) return std::string();
  plist_t value = plist_dict_get_item(root, "CFBundleShortVersionString");
  if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::string();
  char* text = nullptr;
  // The library allocates this copy, so it is copied into version first and then freed.
  plist_get_string_val(value, &text);
  std::string version = text == nullptr ? std::string() : std::string(text);
  free(text);
  return version;
}

}  // namespace files::xd
