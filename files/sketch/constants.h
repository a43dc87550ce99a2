// The fixed tables and JSON skeletons of Sketch documents: version numbers,
// the keys that move between objects and user preferences, the defaults of
// stripped keys, and the JSON of new documents, version records, layers and
// pages. Built once at start and only read afterwards.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace files::sketch {

// The member of "userInfo" (of the document, and of pages) that belongs to
// this system's Sketch plug-in.
inline constexpr std::string_view kPluginKey = "com.varnelapp.sketchplugin.1685a5c9-5230-4d37-963c-5efa0f361065";

// What a new document carries.
inline constexpr std::string_view kNewAppVersion = "52.1";
inline constexpr int kNewDocumentVersion = 112;
inline constexpr int kNewCompatibilityVersion = 99;
inline constexpr std::string_view kDocumentType = "sketch";
inline constexpr std::string_view kFirstPageName = "Page 1";

// Members of document.json held as user preferences under their own names.
extern const std::span<const std::string_view> kDocumentUserPrefKeys;
// Members of a page held as user preferences under "<page id>.<key>".
extern const std::span<const std::string_view> kPageUserPrefKeys;
// Member of a layer held as a user preference under "<layer id>.<key>".
extern const std::span<const std::string_view> kLayerUserPrefKeys;
// Dropped from pages and artboards when read while they hold their default
// value, and restored from the defaults when written; a value of the
// document's own stays in the object.
extern const std::span<const std::string_view> kPageStrippedKeys;
extern const std::span<const std::string_view> kArtboardStrippedKeys;

// The value restored for a stripped key that an object lacks; nullptr for the
// keys without a default ("style", "frame"), which are never stripped. The
// default of "exportOptions" (options without formats) is also what every
// layer without export formats carries.
const base::json::Value* DefaultValue(std::string_view key);
// True when `key` has a default and `value` equals it (numbers by value).
bool HoldsDefaultValue(std::string_view key, const base::json::Value& value);

// The compatibility version written beside a document version in meta.json;
// 99 for versions the table does not know.
int CompatibilityVersion(int document_version);

// "<id>.<member>": the user preference key of one object's member.
std::string PrefKeyWithIdentifier(std::string_view id, std::string_view member);

// A new random version-4 UUID in canonical lower-case form.
std::string NewRandomUUID();

// The document root every written package starts from; a fresh UUID as
// "do_objectID" when `id` is empty. Each call gives a new map.
base::json::Map NewSketchFileDocument(std::string_view id);
// The version record every written package starts from; a new map each call.
base::json::Map NewSketchFileMeta();
// The JSON of a new layer: class "layer" when `cls` is empty, a fresh UUID
// when `id` is empty, the name as given.
base::json::Map NewSketchLayer(std::string_view cls, std::string_view id, std::string_view name);
// A new page: a layer of class "page", named "Page" when `name` is empty.
base::json::Map NewSketchPage(std::string_view id, std::string_view name);

}  // namespace files::sketch
