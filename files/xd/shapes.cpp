// The access to archive entries and the shape walk of the XD reader.
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "base/json/decode.h"
#include "files/xd/internal/members.h"
#include "files/xd/internal/reader.h"
#include "files/xd/internal/references.h"
#include "foundation/zip/reader.h"

namespace files::xd {

namespace json = base::json;
using internal::At;
using internal::TextAt;

std::string_view zipFile::Name() const { return entry_.Name(); }

base::Result<std::unique_ptr<base::ReadCloser>> zipFile::Open() const { return entry_.Open(); }

uint64_t zipFile::Size() const { return entry_.UncompressedSize64(); }

namespace {

// The room first given to an entry: a damaged archive may declare more
// than it holds, so larger entries grow as they are read.
constexpr uint64_t kMaxFirstRoom = uint64_t{64} << 20;

// The bytes of an opened entry, closed here, read into one buffer of its
// declared size; a read past them must meet the end, which is where the
// archive checks the size and the checksum.
base::Result<std::string> ReadOpened(std::unique_ptr<base::ReadCloser> r, uint64_t size) {
  std::string out(std::min(size, kMaxFirstRoom), '\0');
  std::byte past;
  base::Error err;
  for (size_t done = 0;;) {
    if (done == out.size() && done < size) out.resize(std::min<uint64_t>(size, 2 * done));
    const std::span<std::byte> room =
        done < out.size() ? std::as_writable_bytes(std::span(out)).subspan(done) : std::span(&past, 1);
    base::Result<size_t> n = r->Read(room);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
      else if (done < size) err = base::ErrUnexpectedEOF;
      break;
    }
    if (done == size) {
      err = base::Wrap(base::ErrUnexpectedEOF, "entry holds more data than its declared size");
      break;
    }
    done += *n;
  }
  RETURN_IF_ERROR(base::CheckClose(*r, std::move(err)));
  return out;
}

}  // namespace

base::Result<std::string> readZippedFile(const ZipFile& file) {
  base::Result<std::unique_ptr<base::ReadCloser>> r = file.Open();
  if (!r) return std::unexpected(base::Wrap(r.error(), "zip file open"));
  base::Result<std::string> content = ReadOpened(std::move(*r), file.Size());
  if (!content) return std::unexpected(base::Wrap(content.error(), "read zip file"));
  return content;
}

base::Result<json::Map> parseZippedJSONObject(const ZipFile& file) {
  ASSIGN_OR_RETURN(std::unique_ptr<base::ReadCloser> r, file.Open());
  ASSIGN_OR_RETURN(std::string content, ReadOpened(std::move(r), file.Size()));
  ASSIGN_OR_RETURN(json::FirstValue first, json::DecodeFirst(content));
  if (!first.value.IsMap()) return std::unexpected(ErrNotJSONObject);
  return first.value.AsMap();
}

void stripAudioFileData(const json::Value& value) {
  const json::Map* object = value.IfMap();
  if (object == nullptr) return;
  if (const json::Value* list = At(*object, {"meta", "ux", "interactions"}); list != nullptr && list->IsList()) {
    for (const json::Value& interaction : list->AsList()) {
      if (const json::Value* props = interaction.FindPath({"data", "interaction", "properties"});
          props != nullptr && props->IsMap()) {
        props->AsMap().Erase("audioFile");
      }
    }
  }
  if (const json::Value* props = object->Find("properties"); props != nullptr && props->IsMap()) {
    props->AsMap().Erase("audioFile");
  }
}

// Iterative, so that deeply nested content cannot exhaust the stack: every
// object is visited after all objects below it, in document order.
void reader::readShape(const json::Map& object, const std::string& root) {
  struct Pending {
    json::Map object;
    bool children_pushed;
  };
  std::vector<Pending> stack;
  stack.push_back({object, false});
  while (!stack.empty()) {
    if (stack.back().children_pushed) {
      json::Map current = std::move(stack.back().object);
      stack.pop_back();
      if (const std::string* id = TextAt(current, {"id"})) {
        if (deferredRoot) deferredRoot->shapes.push_back(*id);
        else shapeParentIndex[*id] = root;
      }
      extractDependencies(current, root);
      stripAudioFileData(json::Value(current));
      continue;
    }
    stack.back().children_pushed = true;
    const std::vector<json::Map> children = internal::NestedShapes(stack.back().object);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false});
  }
}

void reader::AddDependency(const std::string& id, std::string_view object_type, std::string_view type,
                           const std::string& dependent) {
  if (deferredRoot) {
    deferredRoot->dependencies.emplace_back(id, std::string(object_type), std::string(type));
    return;
  }
  std::shared_ptr<fileapi::Dependency> dependency = file->NewDependency();
  dependency->SetID(id).SetObjectType(object_type).SetType(type).SetDependentIDs({dependent});
  file->AddDependency(std::move(dependency));
}

void reader::extractDependencies(const json::Map& object, const std::string& root) {
  // The values are rewritten in place: maps share their members.
  auto member = [&](internal::KeyPath path) { return json::Value(object).FindPath(path); };
  auto indexed = [&](const std::string* key) -> const std::string* {
    if (key == nullptr) return nullptr;
    auto it = identifierToHashIndex.find(*key);
    return it == identifierToHashIndex.end() ? nullptr : &it->second;
  };
  // 1. Pattern fills name an image resource by its uid.
  if (const std::string* uid = TextAt(object, {"style", "fill", "pattern", "meta", "ux", "uid"})) {
    if (const std::string* sha = indexed(uid)) {
      json::Value* href = member({"style", "fill", "pattern", "href"});
      if (href != nullptr && href->IsText() && !href->AsText().empty() && href->AsText() != *uid) {
        // The image's source, which XD shows and relinks from, is kept
        // beside the resource id that takes its place.
        const std::string source = href->AsText();
        *href = *uid;
        At(object, {"style", "fill", "pattern"})->AsMap().Set("varnelHref", source);
      }
      AddDependency(*sha, fileapi::kObjectTypeResource, "", root);
    } else {
      danglingRefs.push_back(internal::ReferenceText("image", *uid, root));
    }
  }
  // 2. Clip paths and 3. gradient fills point at their content ids. One
  // that names nothing the package holds is the document's own and stays.
  for (const internal::StyleReference& style : internal::StyleReferences(object)) {
    if (const std::string* id = indexed(style.ref->IfText())) {
      const std::string target = *id;
      *style.ref = target;
      AddDependency(target, fileapi::kObjectTypeSharedItem, style.type, root);
    } else {
      danglingRefs.push_back(internal::ReferenceText(internal::KindOfType(style.type), style.ref->AsText(), root));
    }
  }
  // 4. Symbol instances depend on their symbol; a symbol's own root does not.
  // The instance's link to the symbol's source comes back from the symbol,
  // so it is kept only where the package holds no such symbol.
  if (const std::string* symbol = TextAt(object, {"meta", "ux", "symbolId"}); symbol != nullptr && *symbol != root) {
    const std::string symbol_id = *symbol;
    if (symbolIDs.contains(symbol_id)) {
      At(object, {"meta", "ux"})->AsMap().Erase("linkedElementRef");
    } else {
      danglingRefs.push_back(internal::ReferenceText("symbol", symbol_id, root));
    }
    AddDependency(symbol_id, fileapi::kObjectTypeSharedItem, "symbol", root);
  }
  // 5. Interactions that play a library audio file depend on its element.
  if (const json::Value* list = At(object, {"meta", "ux", "interactions"}); list != nullptr && list->IsList()) {
    for (const json::Value& interaction : list->AsList()) {
      const json::Value* guid = interaction.FindPath({"data", "interaction", "properties", "audioFileGuid"});
      const json::Value* own = interaction.Find("guid");
      if (guid == nullptr || !guid->IsText() || own == nullptr || !own->IsText()) continue;
      auto it = audioGUIDToSharedItemIndex.find(guid->AsText());
      if (it != audioGUIDToSharedItemIndex.end()) {
        AddDependency(it->second, fileapi::kObjectTypeSharedItem, "", own->AsText());
      }
    }
  }
}

}  // namespace files::xd
