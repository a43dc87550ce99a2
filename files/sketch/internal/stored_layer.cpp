#include "files/sketch/internal/stored_layer.h"

#include <algorithm>
#include <array>

#include "base/json/canonical.h"
#include "base/json/encode.h"
#include "files/sketch/constants.h"

namespace files::sketch::internal {

namespace json = base::json;

namespace {

// Deeper layers are left to the decoding road, which has limits of its own.
constexpr int kMaxDepth = 512;

// A member that restoring a layer may put back, in the order of the keys.
struct RestoredMember {
  enum Kind { kArtboard, kEveryLayer, kPref };
  std::string key;
  Kind kind;
  std::string value;  // the encoded default; a preference's own value is the layer's
  size_t pref = 0;    // kPref: the place among the preference keys
};

constexpr size_t kMaxPrefKeys = 4;

// What EntryWriter::RestoreLayer puts back, from the same tables.
const std::vector<RestoredMember>& RestoredMembers() {
  static const std::vector<RestoredMember> members = [] {
    std::vector<RestoredMember> out;
    auto add_default = [&](std::string_view key, RestoredMember::Kind kind) {
      if (const json::Value* value = DefaultValue(key)) out.push_back({std::string(key), kind, *json::Encode(*value)});
    };
    for (std::string_view key : kArtboardStrippedKeys) add_default(key, RestoredMember::kArtboard);
    add_default("exportOptions", RestoredMember::kEveryLayer);
    for (size_t i = 0; i < kLayerUserPrefKeys.size(); ++i) {
      out.push_back({std::string(kLayerUserPrefKeys[i]), RestoredMember::kPref, {}, i});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
  }();
  return members;
}

class Splicer {
 public:
  Splicer(StoredLayer& out, const LayerPrefs& prefs) : out_(out), r_(out.stored, kMaxDepth), prefs_(prefs) {}

  bool Run(const std::string& id) {
    return kLayerUserPrefKeys.size() <= kMaxPrefKeys && Layer(&id, &out_.object_id) && r_.Done();
  }

 private:
  using Edit = StoredLayer::Edit;

  // What a layer's members tell of its id (identity.cpp's IDForObj).
  struct Ids {
    std::optional<std::string> cls, object, symbol, master_symbol, shared_style, swatch;
  };

  // A layer object at the reader: with `given_id` the top-level one (its id
  // is the item's), else a nested one. Edits are added in the order of their
  // offsets: each is placed where the reader is.
  bool Layer(const std::string* given_id, std::optional<std::string>* object_id) {
    if (!r_.BeginMap()) return false;
    const std::vector<RestoredMember>& restored = RestoredMembers();
    // The edit of each preference key, decided once the id is known.
    std::array<std::optional<size_t>, kMaxPrefKeys> pref_edits;
    Ids ids;
    bool artboard = false;
    bool any = false;
    size_t next = 0;
    // Puts back, before a member with `key` (or at the end), what comes
    // before it and is missing; the edit of a preference key that the member
    // itself holds, whose value a preference would replace.
    auto place = [&](std::string_view key, size_t at, bool at_end) -> std::optional<size_t> {
      std::optional<size_t> held;
      for (; next < restored.size() && (at_end || restored[next].key <= key); ++next) {
        const RestoredMember& m = restored[next];
        const bool present = !at_end && m.key == key;
        if (m.kind == RestoredMember::kPref) {
          pref_edits[m.pref] = out_.edits.size();
          if (present) held = out_.edits.size();
          out_.edits.push_back({at, 0, present ? Edit::kReplace : at_end ? Edit::kAfter : Edit::kBefore, m.key, {}, {}});
          continue;
        }
        if (present || (m.kind == RestoredMember::kArtboard && !artboard)) continue;
        out_.edits.push_back({at, 0, at_end ? Edit::kAfter : Edit::kBefore, m.key, m.value, {}});
      }
      return held;
    };
    json::CanonicalReader::Member member;
    while (r_.NextMember(member)) {
      any = true;
      const std::optional<size_t> held = place(member.key, member.start, false);
      const std::string_view key = member.key;
      bool ok = true;
      if (key == "_class") {
        Text(ids.cls);
        artboard = ids.cls && *ids.cls == "artboard";
      } else if (key == "do_objectID") {
        Text(ids.object);
      } else if (key == "symbolID") {
        Text(ids.symbol);
      } else if (key == "layers") {
        ok = LayerList();
      } else if (key == "symbolMaster") {
        ok = Container("symbolID", ids.master_symbol, /*layers=*/true);
      } else if (key == "localSharedStyle") {
        ok = Container("do_objectID", ids.shared_style, /*layers=*/false);
      } else if (key == "localSwatch") {
        ok = Container("do_objectID", ids.swatch, /*layers=*/false);
      } else {
        const size_t value_start = r_.Offset();
        r_.Skip();
        if (held) {
          out_.edits[*held].at = value_start;
          out_.edits[*held].remove = r_.Offset() - value_start;
        }
      }
      if (!ok || !r_.Ok()) return false;
    }
    // An empty layer has no id of its own.
    if (!r_.Ok() || !any) return false;
    place({}, member.start, true);

    std::string id;
    if (given_id != nullptr) {
      id = *given_id;
    } else if (!IDFor(ids, id)) {
      return false;
    }
    if (object_id != nullptr) *object_id = ids.object;
    const auto found = prefs_.find(id);
    const std::vector<std::pair<std::string_view, json::Value>> none;
    const auto& values = found == prefs_.end() ? none : found->second;
    for (size_t i = 0; i < kLayerUserPrefKeys.size(); ++i) {
      Edit& edit = out_.edits[*pref_edits[i]];
      // The last value set for the key is the one that stays.
      const auto value = std::find_if(values.rbegin(), values.rend(),
                                      [&](const auto& v) { return v.first == kLayerUserPrefKeys[i]; });
      if (value == values.rend()) {
        edit.form = Edit::kNone;  // a stored member stays as it is
        continue;
      }
      base::Result<std::string> encoded = json::Encode(value->second);
      if (!encoded) return false;
      edit.pref = out_.prefs.size();
      out_.prefs.push_back(std::move(*encoded));
    }
    for (const auto& value : values) {
      if (std::find(kLayerUserPrefKeys.begin(), kLayerUserPrefKeys.end(), value.first) == kLayerUserPrefKeys.end()) {
        return false;
      }
    }
    return true;
  }

  // identity.cpp's IDForObj for a layer that has an id of its own; false for
  // one that would be given a new one.
  static bool IDFor(const Ids& ids, std::string& id) {
    const std::string_view cls = ids.cls ? std::string_view(*ids.cls) : std::string_view();
    if (cls == "symbolMaster" && ids.symbol) {
      id = *ids.symbol;
    } else if (cls == "MSImmutableForeignSymbol") {
      id = ids.master_symbol.value_or(std::string());
    } else if (ids.shared_style) {
      id = *ids.shared_style;
    } else if (ids.swatch) {
      id = *ids.swatch;
    } else if (ids.object && !ids.object->empty()) {
      id = *ids.object;
    } else {
      return false;
    }
    return true;
  }

  // A text value into `out`; another kind is only skipped.
  void Text(std::optional<std::string>& out) {
    if (std::optional<std::string_view> text = r_.ReadText()) {
      out.emplace(*text);
    } else if (r_.Ok()) {
      r_.Skip();
    }
  }

  // A "layers" value: the maps of a list are layers.
  bool LayerList() {
    if (!r_.BeginList()) {
      r_.Skip();
      return r_.Ok();
    }
    while (r_.NextElement()) {
      if (r_.Peek() != json::ValueKind::kMap) {
        r_.Skip();
      } else if (!Layer(nullptr, nullptr)) {
        return false;
      }
    }
    return r_.Ok();
  }

  // A map value whose text `key` is kept in `out`; with `layers`, its
  // "layers" are layers too (a foreign symbol's master).
  bool Container(std::string_view key, std::optional<std::string>& out, bool layers) {
    if (!r_.BeginMap()) {
      r_.Skip();
      return r_.Ok();
    }
    json::CanonicalReader::Member member;
    while (r_.NextMember(member)) {
      if (member.key == key) {
        Text(out);
      } else if (layers && member.key == "layers") {
        if (!LayerList()) return false;
      } else {
        r_.Skip();
      }
    }
    return r_.Ok();
  }

  StoredLayer& out_;
  json::CanonicalReader r_;
  const LayerPrefs& prefs_;
};

}  // namespace

void StoredLayer::WriteTo(json::Encoder& e) const {
  const std::string_view text = stored;
  std::vector<std::string_view> pieces;
  pieces.reserve(edits.size() * 6 + 1);
  size_t last = 0;
  for (const Edit& edit : edits) {
    if (edit.form == Edit::kNone) continue;
    pieces.push_back(text.substr(last, edit.at - last));
    last = edit.at + edit.remove;
    const std::string_view value = edit.pref ? std::string_view(prefs[*edit.pref]) : edit.value;
    if (edit.form == Edit::kReplace) {
      pieces.push_back(value);
      continue;
    }
    pieces.insert(pieces.end(), {edit.form == Edit::kAfter ? ",\"" : "\"", edit.key, "\":", value});
    if (edit.form == Edit::kBefore) pieces.push_back(",");
  }
  pieces.push_back(text.substr(last));
  e.Raw(pieces);
}

std::optional<StoredLayer> RestoreStoredLayer(std::string stored, const std::string& id, const LayerPrefs& prefs) {
  StoredLayer out{std::move(stored), {}, {}, std::nullopt};
  if (!Splicer(out, prefs).Run(id)) return std::nullopt;
  return out;
}

}  // namespace files::sketch::internal
