// Test support: the corpus's documents as the host holds them in memory.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VarnelSketchPlugin/disassembly/disassembler.h"
#include "VarnelSketchPlugin/host/runtime.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "base/base64.h"
#include "base/json/value.h"
#include "testutil/testutil.h"

namespace sketchplugin::testsupport {

// The corpus's .sketch files, in name order.
inline std::vector<std::filesystem::path> CorpusPackages() {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(testutil::SharedDir() / "corpus" / "sketch")) {
    if (entry.path().extension() == ".sketch") paths.push_back(entry.path());
  }
  std::ranges::sort(paths);
  return paths;
}

// The host holds images in memory as "MSImageData" objects with their digest
// and bytes; the stand-in keeps references to the package's "images/"
// entries. This puts each referenced entry's bytes (read by `unzip -p`) and
// their SHA-1 (python3's hashlib) in place, as the host would hold them.
inline void InlineImages(const base::json::Value& value, const std::filesystem::path& package) {
  if (const auto* list = value.IfList()) {
    for (const auto& element : *list) InlineImages(element, package);
    return;
  }
  const auto* map = value.IfMap();
  if (!map) return;
  const auto* ref = map->Find("_ref");
  if (ref && ref->IsText() && ref->AsText().starts_with("images/")) {
    const std::string unzip = "unzip -p '" + package.string() + "' '" + ref->AsText() + "'";
    auto bytes = testutil::MustRun(unzip);
    auto name = testutil::MustRun(unzip +
                                  " | /usr/bin/python3 -c \"import hashlib, sys; "
                                  "print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest(), end='')\"");
    std::string digest;
    for (size_t i = 0; i + 1 < name.size(); i += 2) {
      digest.push_back(static_cast<char>(std::stoi(name.substr(i, 2), nullptr, 16)));
    }
    map->Clear();
    map->Set("$class", "MSImageData");
    map->Set("sha1", base::json::Map{{"$class", "NSData"}, {"$data$", base::Base64Encode(digest)}});
    map->Set("data", base::json::Map{{"$class", "NSData"}, {"$data$", base::Base64Encode(bytes)}});
    return;
  }
  for (const auto& entry : *map) InlineImages(entry.value, package);
}

// The stand-in archives only a document's pages as model objects and keeps
// the layers below them as the file's JSON ("_class": "artboard"); the host
// archives every model object with its class ("$class":
// "MSImmutableArtboardGroup"). This gives every object of a class the
// stand-in models that form.
inline void ArchiveNestedObjects(const base::json::Value& value) {
  if (const auto* list = value.IfList()) {
    for (const auto& element : *list) ArchiveNestedObjects(element);
    return;
  }
  const auto* map = value.IfMap();
  if (!map) return;
  const auto* file_class = map->Find("_class");
  if (file_class && file_class->IsText()) {
    const std::string name = host::ModelClassName(file_class->AsText(), true);
    if (host::FileClassOf(name) == file_class->AsText()) {
      map->Erase("_class");
      map->Set("$class", name);
    }
  }
  for (const auto& entry : *map) ArchiveNestedObjects(entry.value);
}

// Takes an open corpus document apart into a container folder, as a plug-in
// of build 150 inside Sketch 95.1 does.
inline void WriteCorpusContainer(const std::shared_ptr<hostapi::Document>& document,
                                 const std::filesystem::path& package, const std::filesystem::path& folder) {
  auto root = document->DocumentDataObject()->Root();
  disassembly::SketchFileDisassembler disassembler(
      document, "Doc", root->ObjectID(), std::nullopt,
      {api::HostFacts{"95.1", 1234, "com.bohemiancoding.sketch3", 150}, base::json::Map{{"version", 146}}, nullptr});
  auto graph = disassembler.ArchivedGraph();
  ASSERT_TRUE(graph.has_value()) << graph.error().Message();
  InlineImages(*graph, package);
  ArchiveNestedObjects(*graph);
  auto drawing = disassembler.DrawingFromGraph(*graph, base::json::Map());
  ASSERT_TRUE(drawing.has_value()) << drawing.error().Message();
  auto tree = drawing->ToFileWrapper();
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  ASSERT_FALSE(container::WriteFileWrapper(*tree, folder));
}

}  // namespace sketchplugin::testsupport
