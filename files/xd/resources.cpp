// The resources document of an XD package (symbols, document library,
// colour swatches, gradients, clip paths, artboard list), its resource files,
// and the linked-element references of symbols from other documents.
#include <filesystem>
#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json/encode.h"
#include "files/varnelref/ref.h"
#include "files/xd/internal/members.h"
#include "files/xd/internal/writer.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/logger/logger.h"
#include "foundation/zip/header.h"

namespace files::xd {

namespace json = base::json;
using internal::ListAt;
using internal::MapAt;
using internal::NumberAt;
using internal::TextAt;
using internal::TextOrEmpty;

namespace {

// Returns a reference into the given map, or to one static empty list when the type is absent. The
// caller must therefore keep its SharedItems alive while it walks the result.
const std::vector<std::shared_ptr<fileapi::SharedItem>>& ItemsOf(const fileapi::SharedItems& shared,
                                                                 std::string_view type) {
  static const std::vector<std::shared_ptr<fileapi::SharedItem>> kNone;
  auto it = shared.find(type);
  return it == shared.end() ? kNone : it->second;
}

// A URL path segment: unreserved characters and the sub-delimiters that a
// segment allows stay; every other byte is percent-escaped.
std::string EscapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The slash, the semicolon and the comma are not in the kept set, because
    // linkedElementRefFromPaths uses the last two as separators of its data URL. For example, "a
    // b/c" becomes "a%20b%2Fc".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Splits a path that cleanPath has already normalised: "/a/b" and "a/b" both give a and b, while
// "." and "/" give nothing. The parts are views into the argument's text, so that string must
// outlive them.
std::vector<std::string_view> Elements(std::string_view clean) {
  std::vector<std::string_view> parts;
  if (clean == ".") return parts;
  if (clean.starts_with('/')) clean.remove_prefix(1);
  while (!clean.empty()) {
    const size_t slash = clean.find('/');
    parts.push_back(clean.substr(0, slash));
    if (slash == std::string_view::npos) break;
    clean.remove_prefix(slash + 1);
  }
  return parts;
}

// Puts a relative path under the working directory and returns a rooted one unchanged. An empty
// path, such as the parent of a bare file name, yields the working directory itself. The result is
// not normalised; relativePath does that.
base::Result<std::string> Absolute(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(base::Error::New("getwd: " + ec.message()));
  return (cwd / path).string();
}

}  // namespace

// Works on the text alone: the file system is not consulted and symbolic links are not resolved.
// Normalising can leave a trailing slash, as "a/b/.." becomes "a/", so the loop trims it but keeps
// a lone "/". An empty path becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string clean = std::filesystem::path(path).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// Skips the leading elements that both paths share, climbs one ".." for each element left in the
// base, then descends into the rest of the target. From "/a/b" to "/a/c/d" one element is shared,
// "b" gives "..", and the result is "../c/d". An empty base cleans to "." and has no elements, so
// a relative target comes back in its cleaned form.
base::Result<std::string> relativePath(std::string_view base_path, std::string_view target_path) {
  const std::string base = cleanPath(base_path);
  const std::string target = cleanPath(target_path);
  if (base == target) return std::string(".");
  const bool base_rooted = base.starts_with('/');
  // A rooted and a relative path have no common starting point unless the working directory is
  // known, and this function does not look it up.
  if (base_rooted != target.starts_with('/')) {
    return std::unexpected(base::Errorf("Rel: can't make {} relative to {}", target, base));
  }
  const std::vector<std::string_view> from = Elements(base);
  const std::vector<std::string_view> to = Elements(target);
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  // A ".." left in the base would have to be climbed back down, but the name of that folder is
  // unknown. From "../x" to "y" nothing is shared and the base still starts with "..", so it
  // fails.
  if (common < from.size() && from[common] == "..") {
    return std::unexpected(base::Errorf("Rel: can't make {} relative to {}", target, base));
  }
  std::string out;
  for (size_t i = common; i < from.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < to.size(); ++i) {
    if (!out.empty()) out += '/';
    out += to[i];
  }
  return out.empty() ? std::string(".") : out;
}

// The paths travel as parameters of a data URL whose content, after the final comma, is empty.
// "/e/f" with "../f" gives "data:text/plain;path=%2Fe%2Ff;relativePath=..%2Ff,".
std::string linkedElementRefFromPaths(std::string_view edit_path, std::string_view relative_path) {
  return "data:text/plain;path=" + EscapePathSegment(edit_path) + ";relativePath=" + EscapePathSegment(relative_path) +
         ",";
}

// Uses fileRefHelper without testing it, so a caller must first check that it is set, as
// insertSymbolDependencies does. The editing path goes into the result as the helper returned it,
// next to its form relative to the package.
base::Result<std::string> writer::createLinkedElementRef(const json::Map& object) {
  const varnelref::Ref ref{.ProjectID = TextOrEmpty(object, {"projectId"}),
                           .BranchID = TextOrEmpty(object, {"branchId"}),
                           .FileID = TextOrEmpty(object, {"fileId"})};
  base::Result<std::string> edit_path = fileRefHelper->EditPath(ref);
  if (!edit_path) {
    return std::unexpected(base::Wrapf(edit_path.error(), "failed to generate editing path for ref: {}",
                                       varnelref::String(ref)));
  }
  // Relative to the package's folder. A writer without a path keeps the
  // lexical rule for the empty base: a relative editing path gives itself.
  base::Result<std::string> relative;
  if (path.empty()) {
    relative = relativePath("", *edit_path);
  } else {
    // Both sides are made absolute because relativePath refuses a mix of rooted and relative
    // paths. The parent is taken so that the link starts from the folder and not from the package
    // file.
    base::Result<std::string> folder = Absolute(std::filesystem::path(path).parent_path().string());
    base::Result<std::string> target = Absolute(*edit_path);
    relative = folder && target ? relativePath(*folder, *target) : std::unexpected(folder ? target.error() : folder.error());
  }
  if (!relative) return std::unexpected(base::Wrap(relative.error(), "failed to generate relative path"));
  return linkedElementRefFromPaths(*edit_path, *relative);
}

// Fills resourceSymbols, which writeResources puts into the resources document, so this has to run
// first. The first symbol that fails ends the walk, with the earlier ones already appended.
base::Error writer::insertSymbolDependencies() {
  ASSIGN_OR_RETURN(fileapi::SharedItems shared, file->Shared());
  const std::vector<std::shared_ptr<fileapi::SharedItem>>& symbols = ItemsOf(shared, "symbol");
  for (size_t i = 0; i < symbols.size(); ++i) {
    base::Result<json::Map> data = symbols[i]->DataAsMap();
    if (!data) return base::Wrap(data.error(), "error reading symbol");
    RETURN_IF_ERROR(base::Wrap(insertDependencies(*data, symbols[i]->ID()), "error inserting symbol dependencies"));
    // The symbol is appended before its members below are edited. Maps share their members, so the
    // position and the link set afterwards still show up in the appended symbol.
    resourceSymbols.Append(*data);
    const json::Map* ux = MapAt(*data, {"meta", "ux"});
    if (ux == nullptr) return base::Error::New("symbol ux is not a map");
    ux->Set("listViewPosition", static_cast<int64_t>(i));
    if (const json::Map* ref = MapAt(*ux, {"varnelFileRef"})) {
      if (fileRefHelper) {
        base::Result<std::string> linked = createLinkedElementRef(*ref);
        if (!linked) return base::Wrap(linked.error(), "failed to created linked element ref");
        ux->Set("linkedElementRef", *linked);
      }
      // The reference is removed even when no helper was there to turn it into a link, so it does
      // not end up in the resources document.
      ux->Erase("varnelFileRef");
    }
  }
  return {};
}

// Appends the items of one type to the list that the caller shares between its calls for all
// library types. For audio files it also records in resourceIDToGUID the file name that
// writeResourceFiles later looks up.
base::Error writer::addLibraryElements(const fileapi::SharedItems& shared, std::string_view type,
                                       const json::List& elements) {
  const std::vector<std::shared_ptr<fileapi::SharedItem>>& items = ItemsOf(shared, type);
  for (size_t i = 0; i < items.size(); ++i) {
    base::Result<json::Map> data = items[i]->DataAsMap();
    if (!data) return base::Wrap(data.error(), "error reading object");
    // The place in XD's library that the element had stays; a new element
    // takes the next one.
    if (!NumberAt(*data, {"index"})) data->Set("index", static_cast<int64_t>(elements.Size()));
    data->Set("listViewPosition", static_cast<int64_t>(i));
    if (const json::List* representations = ListAt(*data, {"representations"})) {
      for (const json::Value& representation : *representations) {
        const json::Map* object = representation.IfMap();
        if (object == nullptr) continue;
        const std::string* resource_id = TextAt(*object, {"varnelResourceId"});
        if (resource_id == nullptr) {
          foundation::logger::Default()->Errorf("missing resource id for audio file {}", items[i]->ID());
          continue;
        }
        // Copied before the erase, since the pointer leads to the very member that is removed.
        const std::string id = *resource_id;
        object->Erase("varnelResourceId");
        resourceIDToGUID[id] = TextOrEmpty(*object, {"content", "guid"});
      }
    }
    elements.Append(*data);
  }
  return {};
}

// Gathers clip paths, library elements, swatches and gradients, checks the references against
// them, then writes the document and after it the resource files. That order matters:
// addLibraryElements must have filled resourceIDToGUID before writeResourceFiles chooses names.
base::Error writer::writeResources() {
  ASSIGN_OR_RETURN(fileapi::SharedItems shared, file->Shared());
  json::Map clip_paths;
  for (const std::shared_ptr<fileapi::SharedItem>& item : ItemsOf(shared, "clipPath")) {
    base::Result<json::Map> data = item->DataAsMap();
    if (!data) return base::Wrap(data.error(), "error reading clip path");
    clip_paths.Set(item->ID(), *data);
    noteReferences(*data, item->ID());
  }
  json::List elements;
  RETURN_IF_ERROR(base::Wrap(addLibraryElements(shared, "documentLibraryColor", elements), "error adding document colors"));
  RETURN_IF_ERROR(base::Wrap(addLibraryElements(shared, "documentLibraryCharacterStyle", elements),
                             "error adding document character styles"));
  RETURN_IF_ERROR(
      base::Wrap(addLibraryElements(shared, "documentLibraryGradient", elements), "error adding document gradients"));
  RETURN_IF_ERROR(base::Wrap(addLibraryElements(shared, "documentLibraryAudioFile", elements),
                             "error adding document audio files"));
  // In XD's library order when every element has a place of its own.
  std::set<double> places;
  for (const json::Value& element : elements) {
    if (std::optional<double> index = element.IsMap() ? NumberAt(element.AsMap(), {"index"}) : std::nullopt) {
      places.insert(*index);
    }
  }
  // A missing or repeated index makes the set smaller than the list: 0, 2, 2 leaves two places for
  // three elements, and the list keeps its order by type. Equal counts also prove that each
  // element is a map with a number as index, which the comparison dereferences without a test.
  if (places.size() == elements.Size()) {
    std::stable_sort(elements.Items().begin(), elements.Items().end(), [](const json::Value& a, const json::Value& b) {
      return *NumberAt(a.AsMap(), {"index"}) < *NumberAt(b.AsMap(), {"index"});
    });
  }
  json::List swatches;
  for (const std::shared_ptr<fileapi::SharedItem>& item : ItemsOf(shared, "colorSwatch")) {
    base::Result<json::Map> data = item->DataAsMap();
    if (!data) return base::Wrap(data.error(), "error reading color swatch");
    swatches.Append(*data);
  }
  // A gradient that cannot be read fails the write like the other parts: a
  // null gradient would break every fill that names it.
  json::Map gradients;
  for (const std::shared_ptr<fileapi::SharedItem>& item : ItemsOf(shared, "gradient")) {
    base::Result<json::Map> data = item->DataAsMap();
    if (!data) return base::Wrap(data.error(), "error reading gradient");
    gradients.Set(item->ID(), *data);
  }
  // Needs both maps complete, and runs before anything is written to the zip here, so a failure
  // leaves no resources document behind.
  RETURN_IF_ERROR(checkReferences(clip_paths, gradients));
  const json::Map document{
      {"version", "1.5.0"},
      {"children", json::List()},
      {"artboards", resourceArtboardsRefs},
      {"resources",
       json::Map{{"gradients", gradients},
                 {"clipPaths", clip_paths},
                 {"meta", json::Map{{"ux", json::Map{{"symbols", resourceSymbols},
                                                     {"colorSwatches", swatches},
                                                     {"documentLibrary", json::Map{{"version", 4},
                                                                                   {"elements", elements}}}}}}}}},
  };
  // Has to come before the encode, or anything it adds to the document would be missing from the
  // written bytes.
  completeResources(document);
  base::Result<std::string> bytes = json::Encode(document);
  if (!bytes) return base::Wrap(bytes.error(), "marshal resources into json");
  RETURN_IF_ERROR(base::Wrap(writeToZip("resources/graphics/graphicContent.agc", foundation::zip::kDeflate, *bytes),
                             "write to zip"));
  return base::Wrap(writeResourceFiles(), "write resource files");
}

// Writes in two passes: first the kept package files under their old paths, then the remaining
// resources under "resources/" with names unique in that folder. The second pass also appends each
// file's manifest component, so the manifest is complete only after this has run.
base::Error writer::writeResourceFiles() {
  ASSIGN_OR_RETURN(fileapi::Resources resources, file->Resources());
  // "graphics" is the folder of the resources document.
  std::set<std::string, std::less<>> taken = {"graphics"};
  // The package's other files go back to their own place; a path that
  // would leave the package is passed over, as the reader does.
  packageFilesWritten.clear();
  std::set<std::string, std::less<>> package_only;
  if (const json::Map* package_files = MapAt(fileData, {"packageFiles"})) {
    for (const auto& [package_path, sha] : *package_files) {
      if (!sha.IsText() || foundation::fileutil::CheckRelativePath("package file", package_path)) continue;
      // Kept files may not claim these names. "artwork" is matched without a slash, so a path such
      // as "artwork.bin" is passed over as well.
      if (package_path.starts_with("resources/") || package_path == "mimetype" || package_path == "manifest" ||
          package_path.starts_with("artwork") || package_path.starts_with("interactions/") ||
          package_path == "META-INF/metadata.xml") {
        continue;
      }
      auto resource = resources.find(sha.AsText());
      if (resource == resources.end()) continue;
      base::Result<std::string> bytes = resource->second->Bytes();
      if (!bytes) return base::Wrap(bytes.error(), "error reading resource");
      RETURN_IF_ERROR(base::Wrapf(writeToZip(package_path, foundation::zip::kStore, *bytes), "write file name: '{}' to zip",
                                  package_path));
      packageFilesWritten.emplace(package_path, sha.AsText());
      // Only a resource whose own name is the package path is left out of the second pass. One
      // with the same content but another name is written again under "resources/".
      if (resource->second->Name() == package_path) package_only.insert(sha.AsText());
    }
  }
  for (const auto& [id, resource] : resources) {
    if (package_only.contains(id)) continue;
    auto guid = resourceIDToGUID.find(id);
    std::string name = guid != resourceIDToGUID.end() ? guid->second : resource->Name();
    // A name that is not one safe segment, or that another file has, would
    // leave "resources/" or overwrite an entry: the content id names the
    // file instead.
    if (foundation::fileutil::CheckPathSegment("resource file name", name) || taken.contains(name)) name = id;
    // The content id may itself be taken, for instance as the name of an earlier resource. With
    // "ab" and "ab-1" both in use, the file becomes "ab-2".
    for (int n = 1; taken.contains(name); ++n) name = id + "-" + std::to_string(n);
    taken.insert(name);
    manifestResourcesComponents.Append(newManifestResourceComponent("primary", resource->Type(), resource->Name(), name));
    base::Result<std::string> bytes = resource->Bytes();
    if (!bytes) return base::Wrap(bytes.error(), "error reading resource");
    RETURN_IF_ERROR(base::Wrapf(writeToZip("resources/" + name, foundation::zip::kStore, *bytes),
                                "write file name: '{}' to zip", id));
  }
  return {};
}

}  // namespace files::xd
