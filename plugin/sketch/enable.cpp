/*
 * Removes the plug-in's entry from Sketch's settings file and leaves the rest of the content in
 * place. Enable finds the file and passes it to RemovePluginEntry, which reads and decodes it,
 * drops the entry, and replaces the file through a temporary. Decoding yields either a library
 * node tree or, for the older text form, the original text with the position of each entry; which
 * of the two is filled decides how the entry is removed. When there is nothing to remove, the
 * function returns before any write.
 */
#include "plugin/sketch/enable.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <plist/plist.h>

#include "base/file.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/text.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/tracing/tracing.h"
#include "plugin/sketch/internal/text_plist.h"

namespace plugin::sketch {
namespace {

constexpr std::string_view kFileName = "plugins.plist";

// Owns a plist node tree of the C library.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

struct PluginsPlist {
  PlistPtr dict;
  bool binary = false;  // the format it was read in
  // The older text form, which the library cannot read: its text and the
  // entries of its dictionary. An entry is removed from the text itself, so
  // everything else stays as it was.
  std::optional<std::vector<internal::TextPlistEntry>> text_entries;
  std::string text;
};

base::Result<PluginsPlist> Decode(const std::string& data) {
  PluginsPlist out;
  out.binary = plist_is_binary(data.data(), static_cast<uint32_t>(data.size())) != 0;
  // The binary check comes first, so binary data never reaches the text reader. For the text form
  // dict stays null, and text_entries is what tells later code which branch to take.
  if (!out.binary && internal::IsTextPlist(data)) {
    ASSIGN_OR_RETURN(out.text_entries, internal::ReadTextPlistDict(data));
    out.text = data;
    return out;
  }
  plist_t root = nullptr;
  if (out.binary) {
    plist_from_bin(data.data(), static_cast<uint32_t>(data.size()), &root);
  } else {
    plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &root);
  }
  // Ownership is taken before the checks, so a tree whose top level is not a dictionary is freed
  // on the error return.
  out.dict.reset(root);
  if (!root) return std::unexpected(base::Error::New("invalid property list"));
  if (plist_get_node_type(root) != PLIST_DICT) return std::unexpected(base::Error::New("top level is not a dictionary"));
  return out;
}

// The encoded form, empty when the library could not encode it.
std::string Encode(plist_t dict, bool binary) {
  char* buf = nullptr;
  uint32_t len = 0;
  if (binary) {
    plist_to_bin(dict, &buf, &len);
  } else {
    plist_to_xml(dict, &buf, &len);
  }
  // The bytes are copied because the library owns the buffer, which must be released with the call
  // that matches the encoder used.
  std::string out = buf ? std::string(buf, len) : std::string();
  if (binary) {
    plist_to_bin_free(buf);
  } else {
    plist_to_xml_free(buf);
  }
  return out;
}

base::Result<PluginsPlist> readPluginsPlist(const std::filesystem::path& path) {
  auto data = base::ReadFile(path);
  // RemovePluginEntry looks for ENOENT in this error, so wrapping has to keep the original cause.
  if (!data) return std::unexpected(base::Wrapf(data.error(), "could not open {}", kFileName));
  auto decoded = Decode(*data);
  if (!decoded) return std::unexpected(base::Wrapf(decoded.error(), "could not decode {}", kFileName));
  return decoded;
}

}  // namespace

base::Result<std::filesystem::path> pluginsPlistPath() {
  auto app_data = foundation::desktop::config::AppDataPath();
  if (!app_data) return std::unexpected(base::Wrap(app_data.error(), "could not get app data path"));
  return *app_data / "com.bohemiancoding.sketch3" / kFileName;
}

base::Error Enable(const base::Context& ctx) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "plugin.sketch.Enable");
  // Ends the span on each way out of the function, the early error return included.
  struct Finish {
    foundation::tracing::Span& span;
    ~Finish() { span.Finish(); }
  } finish{*span};

  auto path = pluginsPlistPath();
  if (!path) {
    return base::Wrapf(base::Wrapf(path.error(), "could not get path to {}", kFileName), "could not read {}", kFileName);
  }
  return RemovePluginEntry(*path);
}

base::Error RemovePluginEntry(const std::filesystem::path& path) {
  auto settings = readPluginsPlist(path);
  if (!settings) {
    // No settings file means no entry, so there is nothing to enable; other read errors are
    // reported.
    if (base::ErrnoOf(settings.error()) == ENOENT) return {};
    return base::Wrapf(settings.error(), "could not read {}", kFileName);
  }
  std::string encoded;
  const std::string key(kPluginIdentifier);
  if (settings->text_entries) {
    auto entry = std::find_if(settings->text_entries->begin(), settings->text_entries->end(),
                              [&](const internal::TextPlistEntry& e) { return e.Key == key; });
    if (entry == settings->text_entries->end()) return {};
    encoded = settings->text;
    // Begin and End are offsets into the original text, End being one past the entry. They fit
    // here because encoded is still an unchanged copy of that text.
    encoded.erase(entry->Begin, entry->End - entry->Begin);
  } else {
    plist_t dict = settings->dict.get();
    if (!plist_dict_get_item(dict, key.c_str())) return {};
    plist_dict_remove_item(dict, key.c_str());
    encoded = Encode(dict, settings->binary);
    if (encoded.empty()) return base::Errorf("could not encode new {}", kFileName);
  }

  // The temporary sits beside the file: a rename across file systems fails.
  bool created = false;
  // Kept outside the callback so that a failed write can be told from a failed rename. The checks
  // below run in that order: not created, not written, and otherwise not moved into place.
  base::Error write_err;
  base::Error err = base::ReplaceFile(path, base::TempPathBeside(path), [&](base::File& file) {
    created = true;
    write_err = base::Wrapf(base::WriteString(file, encoded), "could not encode new {}", kFileName);
    return write_err;
  });
  if (!err) return {};
  if (!created) return base::Wrap(err, "could not create temp file");
  if (write_err) return write_err;
  return base::Wrapf(err, "could not move temp {}", kFileName);
}

}  // namespace plugin::sketch
