// A page's top-level layer written from its stored bytes. Reading a package
// strips from every layer what the writers put back (an artboard's default
// members, export options without formats, the layer list state, which goes
// into user preferences); stored in the encoder's own form, the layer's
// package JSON is then its stored bytes with those members put back in place.
// Making it that way gives the same text as decoding the layer, restoring it
// and encoding it again, without building the decoded tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/value.h"

namespace files::sketch::internal {

// Layer id -> the layer members kept as "<id>.<member>" user preferences.
using LayerPrefs = std::unordered_map<std::string, std::vector<std::pair<std::string_view, base::json::Value>>>;

struct StoredLayer {
  std::string json;                      // the layer's text in the package
  std::optional<std::string> object_id;  // its text "do_objectID", when it has one
};

// The package JSON of the top-level layer `id` stored as `stored`. Nullopt
// when the bytes are not exactly the encoder's output for what they decode
// to, or when the layer needs more than putting members back (a nested layer
// without an id of its own is given one, a preference the writers do not
// know); the caller then decodes the layer instead.
std::optional<StoredLayer> RestoreStoredLayer(std::string_view stored, const std::string& id,
                                              const LayerPrefs& prefs);

}  // namespace files::sketch::internal
