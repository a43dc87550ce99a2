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

namespace base::json {
class Encoder;
}  // namespace base::json

namespace files::sketch::internal {

// Layer id -> the layer members kept as "<id>.<member>" user preferences.
using LayerPrefs = std::unordered_map<std::string, std::vector<std::pair<std::string_view, base::json::Value>>>;

// A top-level layer's package JSON: its stored bytes with the members that
// restoring puts back. It is written straight into the page's text, so that
// the layer's text is not first copied whole into one of its own.
struct StoredLayer {
  // One change to the stored text: at `at`, `remove` bytes give way to the
  // member `key` with `value` (kBefore a member, kAfter the last one), or to
  // `value` alone (kReplace); kNone changes nothing.
  struct Edit {
    enum Form { kNone, kBefore, kAfter, kReplace };
    size_t at;
    size_t remove;
    Form form;
    std::string_view key;    // of the table of restored members
    std::string_view value;  // of that table, unless `pref` names it
    std::optional<size_t> pref;
  };

  std::string stored;                    // the item's stored bytes
  std::vector<Edit> edits;               // in the order of their offsets
  std::vector<std::string> prefs;        // the encoded preference values that edits name
  std::optional<std::string> object_id;  // its text "do_objectID", when it has one

  // Writes the layer's text as one value.
  void WriteTo(base::json::Encoder& e) const;
};

// The package JSON of the top-level layer `id` stored as `stored`. Nullopt
// when the bytes are not exactly the encoder's output for what they decode
// to, or when the layer needs more than putting members back (a nested layer
// without an id of its own is given one, a preference the writers do not
// know); the caller then decodes the layer instead.
std::optional<StoredLayer> RestoreStoredLayer(std::string stored, const std::string& id, const LayerPrefs& prefs);

}  // namespace files::sketch::internal
