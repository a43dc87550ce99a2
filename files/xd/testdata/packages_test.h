// Test packages: XD archives written by python3's zipfile from entries given
// here, and what python3 finds in a package.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/json/value.h"
#include "base/context.h"
#include "base/file.h"
#include "files/fileapi/file.h"
#include "files/fileapi/ref_helper.h"
#include "files/xd/writer.h"
#include "testutil/testutil.h"

namespace files::xd::testpackages {

struct Entry {
  std::string name;
  std::optional<std::string> text;  // none: a folder entry
  bool stored = false;              // not deflated
};

// Refers edit paths "/edits/<project>/<branch>/<file>.xd" to their documents;
// only "/edits/p1/b1/f1.xd" parses back. Keeps the paths it was asked about.
class TestRefHelper : public fileapi::RefHelper {
 public:
  base::Result<std::string> EditPath(const varnelref::Ref& ref) override {
    return "/edits/" + ref.ProjectID + "/" + ref.BranchID + "/" + ref.FileID + ".xd";
  }
  std::optional<varnelref::Ref> ParseEditPath(std::string_view path) override {
    seen.emplace_back(path);
    if (path != "/edits/p1/b1/f1.xd") return std::nullopt;
    return varnelref::Ref{.ProjectID = "p1", .BranchID = "b1", .FileID = "f1"};
  }
  std::vector<std::string> seen;
};

inline std::string Encoded(const base::json::Value& value) { return base::json::Encode(value).value(); }

// Writes `file` as the package at `path` with the XD writer; the error of
// Write, or of making or closing the file.
inline base::Error WriteXd(const std::shared_ptr<fileapi::File>& file, const std::filesystem::path& path,
                           std::shared_ptr<fileapi::RefHelper> helper = nullptr) {
  base::Result<base::File> out = base::File::Create(path);
  if (!out) return out.error();
  std::shared_ptr<fileapi::Writer> w = NewWriter(file, &*out, path);
  if (helper) w = w->WithRefHelper(std::move(helper));
  base::Error err = w->Write(base::Context::Background());
  return base::First(std::move(err), out->Close());
}

inline std::string Oracle() { return (testutil::SourceDir() / "files/xd/testdata/xd_oracle.py").string(); }

inline void WritePackage(const std::filesystem::path& target, const std::vector<Entry>& entries) {
  base::json::List list;
  for (const Entry& e : entries) {
    list.Append(base::json::List{e.name, e.text ? base::json::Value(*e.text) : base::json::Value(), e.stored});
  }
  const std::filesystem::path spec = target.string() + ".json";
  testutil::WriteFileOrDie(spec, base::json::Encode(list).value());
  testutil::MustRun("python3 '" + Oracle() + "' zip '" + spec.string() + "' '" + target.string() + "'");
}

// What python3 finds in the package (see xd_oracle.py).
inline base::json::Map PackageOracle(const std::filesystem::path& package) {
  testutil::TempDir dir;
  testutil::MustRun("python3 '" + Oracle() + "' package '" + package.string() + "' out.json", dir.path());
  base::Result<base::json::Value> v = base::json::Decode(testutil::ReadFileOrDie(dir / "out.json"));
  EXPECT_TRUE(v.has_value() && v->IsMap());
  return v && v->IsMap() ? v->AsMap() : base::json::Map();
}

inline std::string Manifest(const std::string& extra_keys = R"("uxdesign#version":"45",)") {
  return "{" + extra_keys + R"("children":[{"name":"artwork","path":"artwork","children":[
    {"path":"pasteboard","name":"pasteboard"},
    {"path":"artboard-A","name":"A","uxdesign#bounds":{"x":0,"y":0,"width":375,"height":812}},
    {"path":"artboard-B","name":"B"}]},
  {"name":"resources","path":"resources","components":[
    {"path":"img1","type":"image/png","name":"photo.png"},{"path":"aud1","type":"audio/mpeg","name":""}]}]})";
}

inline constexpr std::string_view kPasteboard = R"({"version":"1.5.0","children":[
  {"type":"shape","id":"pb1","name":"Box","transform":{"tx":10,"ty":20},
   "shape":{"type":"rect","x":0,"y":0,"width":30,"height":40}},
  {"type":"group","id":"pbg","name":"Empty","group":{"children":[]}},
  {"type":"shape","name":"No id","shape":{"type":"rect","x":0,"y":0,"width":1,"height":1}}]})";

inline constexpr std::string_view kArtboardA = R"({"version":"1.5.0","children":[{"id":"ab-A","type":"artboard",
  "properties":{"audioFile":{"data":"..."}},
  "artboard":{"ref":"artboard-A","children":[
    {"type":"shape","id":"img-shape","style":{"fill":{"type":"pattern","pattern":{"href":"img1.png","meta":{"ux":{"uid":"img1"}}}}}},
    {"type":"shape","id":"clipped","style":{"clipPath":{"ref":"c1"}}},
    {"type":"shape","id":"graded","style":{"fill":{"type":"gradient","gradient":{"ref":"g1"}}}},
    {"type":"syncRef","id":"inst1","meta":{"ux":{"symbolId":"sym1","linkedElementRef":"old"}}},
    {"type":"group","id":"grid","meta":{"ux":{"repeatGrid":{"width":10},"states":[{"id":"state1","type":"shape"}]}},
     "group":{"children":[{"type":"shape","id":"in-grid",
       "meta":{"ux":{"interactions":[{"guid":"int1","data":{"interaction":{"properties":
         {"audioFileGuid":"aud1","audioFile":{"data":"..."}}}}}]}}}]}}]}}]})";

inline constexpr std::string_view kArtboardB = R"({"version":"1.5.0","children":[]})";

inline std::string Resources(const std::string& library = R"("documentLibrary":{"version":1,"elements":[
    {"type":"application/vnd.adobe.element.color+dcx","id":"col-b","name":"Brand","index":3,"listViewPosition":1},
    {"type":"application/vnd.adobe.element.color+dcx","id":"col-a","listViewPosition":0,
     "representations":[{"content":{"value":{"r":255,"g":128,"b":0},"alpha":0.5}}]},
    {"type":"application/vnd.adobe.element.characterstyle+dcx","id":"cs1",
     "representations":[{"content":{"fontFamily":"Inter","fontSize":10.5}}]},
    {"type":"application/vnd.adobe.element.audio+dcx","id":"audio-el",
     "representations":[{"content":{"guid":"aud1"}},{"content":{"guid":"missing"}}]}]},)",
                             const std::string& gradients = R"({"g1":{"stops":[
    {"color":{"value":{"r":255,"g":0,"b":0}}},{"color":{"value":{"r":0,"g":0,"b":255}}}]}})") {
  return R"({"version":"1.5.0","resources":{"clipPaths":{
    "c1":{"children":[{"type":"shape","name":"Clip","id":"clip-shape"}]},
    "c2":{"children":[{"type":"shape","name":"Clip","id":"clip-shape"}]}},
  "gradients":)" + gradients + R"(,
  "meta":{"ux":{)" + library + R"(
    "colorSwatches":[{"value":{"r":1,"g":2,"b":3}},{"value":{"r":1,"g":2,"b":3}},"skip"],
    "symbols":[
      {"name":"Linked","meta":{"ux":{"symbolId":"sym1","listViewPosition":1,
        "linkedElementRef":"doc;path=%2Fedits%2Fp1%2Fb1%2Ff1.xd"}},"children":[{"id":"s1-shape"}]},
      {"name":"Outer","meta":{"ux":{"symbolId":"sym2"}},
       "children":[{"id":"nested","meta":{"ux":{"symbolId":"sym1","linkedElementRef":"old"}}}]}]}}}})";
}

inline constexpr std::string_view kInteractions = R"({"version":"1.0","homeArtboard":"ab-A","interactions":{
  "ab-A":[{"guid":"i-ab","properties":{"audioFile":{"data":"..."},"volume":1}}],
  "in-grid":[{"guid":"i-grid"}]}})";

// A package with every kind of entry; an entry of `replace` with the same
// name takes the place of the default one (a text of none drops it), the
// others are added at the end.
inline std::vector<Entry> SyntheticEntries(const std::vector<Entry>& replace = {}) {
  std::vector<Entry> entries = {
      {"mimetype", "application/vnd.adobe.sparkler.project+dcxucf", true},
      {"manifest", Manifest()},
      {"resources/img1", "PNG image bytes"},
      {"resources/aud1", "MP3 audio bytes"},
      {"resources/graphics/graphicContent.agc", Resources()},
      {"artwork/pasteboard/graphics/graphicContent.agc", std::string(kPasteboard)},
      {"artwork/artboard-A/graphics/graphicContent.agc", std::string(kArtboardA)},
      {"artwork/artboard-B/graphics/graphicContent.agc", std::string(kArtboardB)},
      {"interactions/interactions.json", std::string(kInteractions)},
  };
  for (const Entry& r : replace) {
    bool found = false;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->name != r.name) continue;
      found = true;
      if (r.text) *it = r;
      else entries.erase(it);
      break;
    }
    if (!found) entries.push_back(r);
  }
  return entries;
}

// How python3 (zipfile, struct, json) sees a written package (see
// xd_oracle.py written).
inline base::json::Map WrittenOracle(const std::filesystem::path& package) {
  testutil::TempDir dir;
  testutil::MustRun("/usr/bin/python3 '" + Oracle() + "' written '" + package.string() + "' out.json", dir.path());
  base::Result<base::json::Value> v = base::json::Decode(testutil::ReadFileOrDie(dir / "out.json"));
  EXPECT_TRUE(v.has_value() && v->IsMap());
  return v && v->IsMap() ? v->AsMap() : base::json::Map();
}

// The method a written entry must have: the media type, the XMP packet,
// the resource files and the package's other files (previews, renditions,
// sharing settings) stored; the manifest, artwork, interactions and the
// resources object deflated.
inline int64_t WantedMethod(std::string_view name) {
  const bool deflated = name == "manifest" || name.starts_with("artwork/") || name.starts_with("interactions/") ||
                        name.starts_with("resources/graphics/");
  return deflated ? 8 : 0;
}

// What XD needs of a package, checked by unzip, zipinfo, python3 and xmllint:
// a sound archive whose first entry is the 45-byte media type, stored, its
// data at offset 38; each entry's method as WantedMethod says and no data
// descriptor; JSON entries that parse; a well-formed XMP packet. Returns
// python3's view of it.
inline base::json::Map ExpectSoundPackage(const std::filesystem::path& package) {
  const std::string p = "'" + package.string() + "'";
  EXPECT_EQ(testutil::Run("unzip -tq " + p).exit_code, 0) << testutil::Run("unzip -t " + p + " 2>&1").out;
  base::json::Map oracle = WrittenOracle(package);
  const base::json::List& entries = oracle.Find("entries")->AsList();
  EXPECT_FALSE(entries.Empty());
  if (entries.Empty()) return oracle;
  const base::json::Value& first = entries[0];
  EXPECT_EQ(first.Find("name")->AsText(), "mimetype");
  EXPECT_EQ(first.Find("method")->AsNumber(), 0);
  EXPECT_EQ(first.Find("size")->AsNumber(), 45);
  EXPECT_EQ(first.Find("local_size")->AsNumber(), 45);
  EXPECT_EQ(first.Find("data_offset")->AsNumber(), 38);
  EXPECT_EQ(testutil::MustRun("unzip -p " + p + " mimetype"), "application/vnd.adobe.sparkler.project+dcxucf");
  std::string methods;
  for (const base::json::Value& e : entries) {
    const std::string& name = e.Find("name")->AsText();
    EXPECT_EQ(e.Find("method")->AsNumber(), WantedMethod(name)) << name;
    EXPECT_EQ(static_cast<int64_t>(e.Find("flags")->AsNumber()) & 0x8, 0) << name;
    methods += WantedMethod(name) == 0 ? "none (stored)\n" : "deflated\n";
  }
  EXPECT_TRUE(oracle.Find("unparsed")->AsList().Empty()) << base::json::Encode(*oracle.Find("unparsed")).value();
  // zipinfo reads the central directory on its own.
  const std::string listed = testutil::MustRun(
      "zipinfo -v " + p + " | sed -n 's/^  compression method: *//p'");
  EXPECT_EQ(listed, methods);
  EXPECT_EQ(testutil::MustRun("zipinfo -v " + p + " | grep -c '^  extended local header: *no$'"),
            std::to_string(entries.Size()) + "\n");
  testutil::TempDir dir;
  testutil::MustRun("unzip -p " + p + " META-INF/metadata.xml > metadata.xml", dir.path());
  const testutil::CommandResult lint = testutil::Run("xmllint --noout metadata.xml 2>&1", dir.path());
  EXPECT_EQ(lint.exit_code, 0) << lint.out;
  return oracle;
}

}  // namespace files::xd::testpackages
