#include "files/illustrator/reader.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/io.h"
#include "base/json/encode.h"
#include "base/text.h"
#include "base/uuid.h"
#include "base/zlib.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/illustrator/parser.h"
#include "files/illustrator/pdf/read.h"
#include "files/illustrator/pdf_writer.h"
#include "files/package/invalid.h"
#include "files/varnel/varnelv3/file.h"
#include "foundation/tracing/tracing.h"

namespace files::illustrator {

namespace {

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The first repair qpdf made while reading (named by package::AtEntry with
// the object or offset that qpdf names): qpdf reads on past a cut file or a
// stream whose data does not match its declared length, and what it then
// gives is not the document that was saved.
base::Error RepairError(const pdf::Repair& repair) {
  std::string entry = repair.object;
  if (entry.empty() && repair.offset > 0) entry = fmt::format("offset {}", repair.offset);
  return package::AtEntry(entry,
                          base::Errorf("the document is damaged and was read only by repairing it: {}", repair.detail));
}

// The first value of a node's entry under `key`, or empty.
std::string FirstValue(const NodePtr& node, std::string_view key) {
  if (!node) return {};
  NodePtr entry = node->GetNode(key);
  if (!entry || entry->Values.empty()) return {};
  return entry->Values[0];
}

constexpr std::string_view kZstdMarker = "%AI24_ZStandard_Data";

// The least room asked for at a time while inflating.
constexpr size_t kMinRoom = size_t{1} << 20;

base::Error ErrTextTooLarge() { return base::Error::New("private data too large to hold in memory"); }

// A text grown in place with realloc, which moves a large block by
// remapping its pages rather than by copying them.
class Text {
 public:
  Text() = default;
  Text(Text&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Text& operator=(Text&&) = delete;
  ~Text() { std::free(data_); }

  std::string_view View() const { return {data_ ? data_ : "", size_}; }
  // Room for at least `want` more bytes, the block at least doubling; null
  // when no memory is left.
  char* Room(size_t want) {
    if (capacity_ - size_ < want) {
      const size_t capacity = std::max(capacity_ * 2, size_ + want);
      char* grown = static_cast<char*>(std::realloc(data_, capacity));
      if (!grown) return nullptr;
      data_ = grown;
      capacity_ = capacity;
    }
    return data_ + size_;
  }
  size_t Spare() const { return capacity_ - size_; }
  void Grew(size_t n) { size_ += n; }
  bool Append(std::string_view bytes) {
    if (bytes.empty()) return true;
    char* room = Room(bytes.size());
    if (!room) return false;
    std::memcpy(room, bytes.data(), bytes.size());
    Grew(bytes.size());
    return true;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

class reader : public fileapi::Reader, public std::enable_shared_from_this<reader> {
 public:
  explicit reader(std::filesystem::path p) : path(std::move(p)), file(varnel::varnelv3::NewFile()) {}

  base::Result<std::shared_ptr<fileapi::File>> Read(const base::Context& ctx) override;
  std::shared_ptr<fileapi::Reader> WithRefHelper(std::shared_ptr<fileapi::RefHelper>) override {
    return shared_from_this();
  }
  std::shared_ptr<fileapi::Reader> WithSerializer(std::shared_ptr<fileapi::Serializer>) override {
    return shared_from_this();
  }

 private:
  void readInfo();
  void readPDF();
  [[nodiscard]] base::Error readMeta();
  [[nodiscard]] base::Error readDocumentData();
  [[nodiscard]] base::Result<Text> documentText();

  std::filesystem::path path;
  std::shared_ptr<fileapi::File> file;
  pdf::Document parts;  // what the PDF around the private data gives
};

base::Result<std::shared_ptr<fileapi::File>> reader::Read(const base::Context& ctx) {
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "files.illustrator.Read");
  foundation::tracing::FinishOnExit finish(span);

  if (base::Error err = pdf::Read(path, parts)) return std::unexpected(err);
  if (parts.open_error) return std::unexpected(base::Error::New(*parts.open_error));

  readInfo();
  if (base::Error err = readMeta()) return std::unexpected(base::Wrap(err, "read meta"));
  if (base::Error err = readDocumentData()) return std::unexpected(base::Wrap(err, "read document data"));
  // qpdf reads on past what it repairs (a cut file, a stream longer or
  // shorter than its declared length): such a document is not taken in.
  if (parts.repair) return std::unexpected(RepairError(*parts.repair));
  if (parts.kept_error) return std::unexpected(base::Wrap(base::Error::New(*parts.kept_error), "read pdf"));
  readPDF();
  return file;
}

void reader::readInfo() {
  file->SetType("illustrator");
  // Without an ID the document keeps the fresh UUID it was made with.
  if (parts.id) {
    std::string hex = Hex(*parts.id);
    if (!hex.empty()) file->SetID(hex);
  }
  // Without a title the document is named after its file.
  if (parts.title) {
    file->SetName(stripSurroundingQuotes(*parts.title));
  } else {
    file->SetName(path.stem().string());
  }
  file->SetAppFileVersion(std::to_string(parts.creator_version.value_or(0)));
  file->SetAppCompatFileVersion(std::to_string(parts.roundtrip_version.value_or(0)));
}

base::Error reader::readMeta() {
  if (parts.meta.error) {
    return base::Wrap(package::AtEntry("/AIMetaData", base::Error::New(*parts.meta.error)),
                      "error copying document meta");
  }
  std::string text = std::move(parts.meta.data);
  // The text is kept whole: its header lines, thumbnail and settings are
  // Illustrator's and go back as they came. It is parsed only to refuse what
  // the document text's parser would refuse.
  auto parser = NewParser(text);
  if (auto ast = parser->Parse(); !ast) return base::Wrap(ast.error(), "parse ai metadata");
  auto item = file->NewSharedItem();
  item->SetID("document-meta").SetName("AIMetaData").SetType("file-data").SetBytes(std::move(text));
  file->AddSharedItem(item);
  return {};
}

void reader::readPDF() {
  base::json::Map record;
  base::json::Map info;
  for (const auto& [key, value] : parts.info) info.Set(key, value);
  if (!info.Empty()) record.Set("info", std::move(info));
  base::json::Map boxes;
  for (const auto& [name, numbers] : parts.boxes) {
    base::json::List list;
    for (double n : numbers) list.Append(n);
    boxes.Set(name, std::move(list));
  }
  if (!boxes.Empty()) record.Set("boxes", std::move(boxes));
  if (parts.stream_type) record.Set("streamType", *parts.stream_type);
  auto encoded = base::json::Encode(base::json::Value(std::move(record)));
  if (encoded) {
    auto item = file->NewSharedItem();
    item->SetID(kPDFInfoID).SetName("PDF Info").SetType("file-data").SetBytes(std::move(*encoded));
    file->AddSharedItem(item);
  }
  if (!parts.xmp.error && !parts.xmp.data.empty()) {
    auto item = file->NewSharedItem();
    item->SetID(kPDFMetadataID).SetName("XMP Metadata").SetType("file-data").SetBytes(std::move(parts.xmp.data));
    file->AddSharedItem(item);
  }
}

// The joined data blocks, inflated when they say they are compressed.
base::Result<Text> reader::documentText() {
  if (parts.block_error) {
    const std::string key = fmt::format("/AIPrivateData{}", parts.failed_block);
    return std::unexpected(
        base::Wrap(package::AtEntry(key, base::Error::New(*parts.block_error)), "error copying data chunk"));
  }
  std::string buffer = std::move(parts.private_data);
  const std::optional<long long> stream_type = parts.stream_type;
  // Zstandard is not inflated here; parsing its bytes as text would store
  // them as a document that no writer can give back.
  if (stream_type == 2 || buffer.find(kZstdMarker) != std::string::npos) {
    return std::unexpected(base::Error::WithPayload(
        "unsupported private data compression: Zstandard (Illustrator 24 and later) is not read",
        UnsupportedCompression{"Zstandard"}));
  }
  if (stream_type != 1) {
    Text text;
    if (!text.Append(buffer)) return std::unexpected(ErrTextTooLarge());
    return text;
  }
  const size_t marker = buffer.find(kZlibMarker);
  if (marker == std::string::npos) {
    return std::unexpected(base::Error::WithPayload(
        fmt::format("unsupported private data compression: compressed private data without the {} marker", kZlibMarker),
        UnsupportedCompression{"unknown"}));
  }
  std::string_view packed = std::string_view(buffer).substr(marker + kZlibMarker.size());
  // A zlib header: deflate method, a window of at most 32 KiB, check bits.
  const bool header_ok =
      packed.size() >= 2 && (static_cast<unsigned char>(packed[0]) & 0x0F) == 8 &&
      (static_cast<unsigned char>(packed[0]) >> 4) <= 7 &&
      ((static_cast<unsigned char>(packed[0]) << 8) | static_cast<unsigned char>(packed[1])) % 31 == 0;
  if (!header_ok) {
    return std::unexpected(base::Wrap(base::ErrZlibCorrupt, "error initializing zlib reader"));
  }
  // Inflated straight into one block grown with realloc: past the
  // allocator's mapping threshold a grown block is remapped, not copied, so
  // the text (the largest thing a read holds) is never held twice.
  base::BytesReader source(packed);
  base::Inflater inflater(base::ZFormat::kZlib);
  inflater.Reset(&source);
  Text text;
  if (!text.Append(std::string_view(buffer).substr(0, marker))) return std::unexpected(ErrTextTooLarge());
  buffer = std::string();
  while (!inflater.Finished()) {
    char* room = text.Room(packed.size() + kMinRoom);
    if (!room) return std::unexpected(ErrTextTooLarge());
    auto n = inflater.Read(std::span(reinterpret_cast<std::byte*>(room), text.Spare()));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return std::unexpected(base::Wrap(n.error(), "error decompressing data"));
    }
    if (*n == 0) break;
    text.Grew(*n);
  }
  if (!inflater.Finished()) {
    return std::unexpected(base::Wrap(base::ErrUnexpectedEOF, "error decompressing data"));
  }
  return text;
}

// A fresh id recorded in the dictionary. An object without a dictionary to
// record it in gets one made from its kind, its place and its name instead,
// so that every read of the same text gives it the same id.
std::string FreshID(const NodePtr& dictionary, std::string_view kind, size_t place, std::string_view name) {
  if (!dictionary || dictionary->Type != NodeDictionary) return NameUUID(fmt::format("{}:{}:{}", kind, place, name));
  std::string id = base::NewUUID();
  dictionary->AppendDictionaryValue("VarnelID", id);
  dictionary->Sort();
  return id;
}

base::Error reader::readDocumentData() {
  ASSIGN_OR_RETURN(const Text text, documentText());
  auto parser = NewParser(text.View());
  // What the reader does not take out is printed as it is read: the tree of
  // a large text would otherwise be many times the text's size.
  parser->Settle = true;
  auto parsed = parser->Parse();
  if (!parsed) return base::Wrap(parsed.error(), "error parsing document data");
  AST& ast = **parsed;
  file->SetAppVersion(parser->InputVersion);

  // Header lines, thumbnail, palettes, plug-in objects and settings stay
  // where they stand in the file data: they are Illustrator's and nothing
  // here rebuilds them.
  if (const auto& own = ast.GetNodes("VarnelMetadataDictionary"); !own.empty()) ast.RemoveNode(own[0]);
  ast.Sort();

  auto artboards = file->NewPage();
  artboards->SetID("artboards").SetName("Artboards");
  NodePtr meta;
  if (const auto& found = ast.GetNodes("VarnelMeta"); !found.empty()) meta = found[0];
  auto bounds_of = [&](const std::string& id) -> NodePtr {
    NodePtr entry = meta ? meta->GetNode(id) : nullptr;
    return entry ? entry->GetNode("bounds") : nullptr;
  };

  if (const auto& arrays = ast.GetNodes("ArtboardArray"); !arrays.empty()) {
    const NodePtr& array = arrays[0];
    for (auto it = array->Nodes.rbegin(); it != array->Nodes.rend(); ++it) {
      const NodePtr& board = *it;
      std::string id = board->Type == NodeDictionary ? FirstValue(board, "VarnelID") : "";
      if (id.empty()) id = FreshID(board, "artboard", array->Nodes.rend() - it - 1, FirstValue(board, "Name"));
      auto item = file->NewPageItem();
      item->SetID(id).SetName(FirstValue(board, "Name")).SetType("artboard");
      if (NodePtr bounds = bounds_of(id)) {
        auto extra = buildObjectMeta(*bounds);
        if (!extra) return base::Wrap(extra.error(), "build artboard meta");
        item->SetMetaExtra(std::move(*extra));
      } else if (std::optional<base::json::Map> corners = artboardBounds(*board)) {
        item->SetMetaExtra(std::move(*corners));
      }
      item->SetBytes(board->MarshalString());
      artboards->AddItem(item);
    }
    array->ClearNodes();
  }
  file->AddPage(artboards);

  // Rasters of layers become resources; their top-level layers are noted.
  std::set<const Node*> with_raster;
  const std::vector<NodePtr> rasters = ast.GetNodes("rasters");
  for (const NodePtr& raster : rasters) {
    auto resource = file->NewResource();
    resource->SetBytes(raster->MarshalString());
    const std::string sha = resource->ID();
    file->AddResource(resource);
    NodePtr top = raster;
    for (NodePtr up = top->Parent.lock(); up; up = up->Parent.lock()) top = up;
    with_raster.insert(top.get());
    NodePtr marker = NewNode(NodeBlob);
    marker->AppendToken(token::Owned(tokenBlob, fmt::format("{}{}", kRasterMarker, sha)));
    marker->AppendToken(token::Owned(tokenNewLine, "\n"));
    ast.ReplaceNode(raster, marker);
  }

  auto layers_page = file->NewPage();
  layers_page->SetID("layers").SetName("Layers");
  const std::vector<NodePtr>& layers = ast.GetNodes("layers");
  for (size_t place = 0; place < layers.size(); ++place) {
    const NodePtr& layer = layers[place];
    NodePtr art = layer->GetNode("ArtDictionary");
    std::string id = FirstValue(art, "VarnelID");
    if (id.empty()) id = FreshID(art, "layer", place, layer->ID);
    auto item = file->NewPageItem();
    item->SetID(id).SetName(layer->ID).SetType("layer");
    base::json::Map extra;
    if (NodePtr entry = meta ? meta->GetNode(id) : nullptr) {
      if (NodePtr bounds = entry->GetNode("bounds")) {
        auto built = buildObjectMeta(*bounds);
        if (!built) return base::Wrap(built.error(), "build layer meta");
        extra = std::move(*built);
      }
      if (NodePtr boards = entry->GetNode("artboards")) {
        for (const NodePtr& board : boards->Nodes) {
          if (!board->Values.empty()) file->AddDependencyOn(*item, board->Values[0]);
        }
      }
    }
    extra.Set("hasRaster", with_raster.contains(layer.get()));
    item->SetMetaExtra(std::move(extra));
    item->SetBytes(layer->MarshalString());
    layers_page->AddItem(item);
  }
  file->AddPage(layers_page);

  if (meta) ast.RemoveNode(meta);

  // The file data: what stands before the first and after the last layer.
  Nodes rest;
  if (layers.empty()) {
    rest = ast.Nodes;
  } else {
    std::set<const Node*> layer_set;
    for (const NodePtr& layer : layers) layer_set.insert(layer.get());
    size_t first = ast.Nodes.size(), last = 0;
    for (size_t i = 0; i < ast.Nodes.size(); ++i) {
      if (!layer_set.contains(ast.Nodes[i].get())) continue;
      first = std::min(first, i);
      last = i;
    }
    for (size_t i = 0; i < ast.Nodes.size(); ++i) {
      if (i < first || i > last) rest.push_back(ast.Nodes[i]);
    }
  }
  auto data = file->NewSharedItem();
  data->SetID("file-data").SetName("File Data").SetType("file-data").SetBytes(rest.MarshalString());
  file->AddSharedItem(data);
  return {};
}

}  // namespace

std::shared_ptr<fileapi::Reader> NewPathReader(const std::filesystem::path& path) {
  return std::make_shared<reader>(path);
}

base::Result<base::json::Map> buildObjectMeta(const Node& bounds) {
  double values[4] = {};
  const char* keys[4] = {"top", "bottom", "left", "right"};
  for (int i = 0; i < 4; ++i) {
    NodePtr entry = bounds.GetNode(keys[i]);
    std::string_view text = entry && !entry->Values.empty() ? std::string_view(entry->Values[0]) : "";
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), values[i]);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(base::Wrapf(base::Error::New(fmt::format("invalid number {}", base::Quote(text))),
                                         "parse {} bound", keys[i]));
    }
  }
  const auto [top, bottom, left, right] = values;
  return base::json::Map{{"x", left}, {"y", top}, {"width", right - left}, {"height", bottom - top}};
}

namespace {

// The two numbers of a point entry ("%_x y /RealPointRelToROrigin").
std::optional<std::pair<double, double>> Point(const NodePtr& entry) {
  if (!entry || entry->Values.size() < 2) return std::nullopt;
  double xy[2];
  for (int i = 0; i < 2; ++i) {
    std::string_view text = entry->Values[i];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), xy[i]);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  }
  return std::pair{xy[0], xy[1]};
}

}  // namespace

std::optional<base::json::Map> artboardBounds(const Node& artboard) {
  const auto first = Point(artboard.GetNode("PositionPoint1"));
  const auto second = Point(artboard.GetNode("PositionPoint2"));
  if (!first || !second) return std::nullopt;
  const double left = std::min(first->first, second->first), right = std::max(first->first, second->first);
  // Adding 0 turns a negated 0 into a plain one.
  const double top = 0.0 - std::max(first->second, second->second);
  const double bottom = 0.0 - std::min(first->second, second->second);
  return base::json::Map{{"x", left}, {"y", top}, {"width", right - left}, {"height", bottom - top}};
}

std::optional<base::json::Map> artboardBoundsOfText(std::string_view text) {
  auto parsed = NewParser(text)->Parse();
  if (!parsed || (*parsed)->Nodes.empty() || (*parsed)->Nodes[0]->Type != NodeDictionary) return std::nullopt;
  return artboardBounds(*(*parsed)->Nodes[0]);
}

std::string stripSurroundingQuotes(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

}  // namespace files::illustrator
