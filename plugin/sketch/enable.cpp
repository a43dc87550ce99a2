#include "plugin/sketch/enable.h"

#include <memory>
#include <vector>

#include <plist/plist++.h>

#include "base/file.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/text.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/tracing/tracing.h"

namespace plugin::sketch {
namespace {

constexpr std::string_view kFileName = "plugins.plist";

struct PluginsPlist {
  std::unique_ptr<PList::Dictionary> dict;
  bool binary = false;  // the format it was read in
};

base::Result<PluginsPlist> Decode(const std::string& data) {
  PluginsPlist out;
  out.binary = plist_is_binary(data.data(), static_cast<uint32_t>(data.size())) != 0;
  std::unique_ptr<PList::Structure> root(out.binary ? PList::Structure::FromBin(std::vector<char>(data.begin(), data.end()))
                                                    : PList::Structure::FromXml(data));
  if (!root) return std::unexpected(base::Error::New("invalid property list"));
  if (root->GetType() != PLIST_DICT) return std::unexpected(base::Error::New("top level is not a dictionary"));
  out.dict.reset(static_cast<PList::Dictionary*>(root.release()));
  return out;
}

base::Result<PluginsPlist> readPluginsPlist() {
  auto path = pluginsPlistPath();
  if (!path) return std::unexpected(base::Wrapf(path.error(), "could not get path to {}", kFileName));
  auto data = base::ReadFile(*path);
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
  struct Finish {
    foundation::tracing::Span& span;
    ~Finish() { span.Finish(); }
  } finish{*span};

  auto settings = readPluginsPlist();
  if (!settings) {
    if (base::ErrnoOf(settings.error()) == ENOENT) return {};
    return base::Wrapf(settings.error(), "could not read {}", kFileName);
  }
  PList::Dictionary& dict = *settings->dict;
  if (dict.Find(std::string(kPluginIdentifier)) == dict.End()) return {};
  dict.Remove(std::string(kPluginIdentifier));

  std::string encoded;
  if (settings->binary) {
    std::vector<char> bin = dict.ToBin();
    encoded.assign(bin.begin(), bin.end());
  } else {
    encoded = dict.ToXml();
  }
  if (encoded.empty()) return base::Errorf("could not encode new {}", kFileName);

  auto path = pluginsPlistPath();
  if (!path) return base::Wrapf(path.error(), "could not get path to {}", kFileName);
  // The temporary sits beside the file: a rename across file systems fails.
  bool created = false;
  base::Error write_err;
  base::Error err = base::ReplaceFile(*path, base::TempPathBeside(*path), [&](base::File& file) {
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
