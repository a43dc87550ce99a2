/*
 * Rebuilds Illustrator's private text from a document's items and packs it into a PDF. The stored
 * "file-data" text is the frame: it is copied from front to back, and the metadata, the artboards
 * and the layers go in at marker lines found in it. The result is cut into blocks, which are hung
 * on the PDF's first page together with the document's metadata text. Page boxes, information
 * entries and the XMP packet come from what the reader kept, or are derived from the document. The
 * PDF is complete in memory before the PDF writer gets it.
 */
#include "files/illustrator/writer.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/json/decode.h"
#include "base/text.h"
#include "base/zlib.h"
#include "files/fileapi/object.h"
#include "files/illustrator/node.h"
#include "files/illustrator/reader.h"
#include "files/varnel/internal/digest.h"
#include "foundation/tracing/tracing.h"

namespace files::illustrator {

namespace {

// The markers are searched from the end of the text and match anywhere in it, not just at the
// start of a line.
constexpr std::string_view kDocumentMarker = "%_/Document :";
constexpr std::string_view kDictionaryLine = "%_/Dictionary :";
constexpr std::string_view kArtboardsEnd = "%_; (ArtboardArray)";
constexpr std::string_view kEndSetup = "%%EndSetup";

// The message names the marker, while ErrMarkerNotFound stays as the cause that a caller can test
// for.
base::Error Missing(std::string_view marker) {
  return base::Error::WithCause(fmt::format("marker {} not found", base::Quote(marker)), ErrMarkerNotFound);
}

// The length of the line end (CR, LF or CR LF) at `at`, 0 for none.
size_t LineEnd(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  if (at < text.size() && text[at] == '\n') return 1;
  return 0;
}

// The position after the last "%_/Document :" line that a "%_/Dictionary :"
// line follows, both with their line ends, whichever those are.
std::optional<size_t> AfterDocumentDictionary(std::string_view text) {
  // Walks backwards from the last marker. The test for 0 is needed because at - 1 would wrap round
  // to npos and start the search again from the end, without end.
  for (size_t at = text.rfind(kDocumentMarker); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind(kDocumentMarker, at - 1)) {
    size_t p = at + kDocumentMarker.size();
    size_t eol = LineEnd(text, p);
    // A marker with more text on its line, or with another line after it, is not the document's
    // dictionary; the search goes on to the one before.
    if (eol == 0 || text.substr(p + eol, kDictionaryLine.size()) != kDictionaryLine) continue;
    p += eol + kDictionaryLine.size();
    eol = LineEnd(text, p);
    // The dictionary line has to be ended too, since the caller inserts a whole entry right behind
    // it.
    if (eol == 0) continue;
    return p + eol;
  }
  return std::nullopt;
}

// The last occurrence of `marker` at or after `from`.
std::optional<size_t> LastFrom(std::string_view text, std::string_view marker, size_t from) {
  size_t at = text.rfind(marker);
  // The last occurrence lies before `from`, so there is none at or after it either.
  if (at == std::string_view::npos || at < from) return std::nullopt;
  return at;
}

// Puts each marked raster's text in place of its whole marker line.
base::Error writeAiLayerRaster(std::string& out, std::string_view layer, fileapi::File& file) {
  // Each round copies the text up to the next marker, then the raster, and shortens `layer` by
  // what it has used. Raster bytes go straight to `out` and are not searched for markers
  // themselves. On an error `out` is left half written; the caller drops it.
  for (;;) {
    size_t at = layer.find(kRasterMarker);
    if (at == std::string_view::npos) {
      out += layer;
      return {};
    }
    out += layer.substr(0, at);
    layer.remove_prefix(at + kRasterMarker.size());
    // A SHA-1 is 40 hex digits. Checking the length first keeps a cut marker from being looked up
    // as a shorter name.
    if (layer.size() < 40) {
      return base::Wrap(base::Error::New("raster marker without a SHA-1"), "error reading raster");
    }
    const std::string sha(layer.substr(0, 40));
    auto resource = file.Resource(sha);
    if (!resource) return base::Wrapf(resource.error(), "error reading raster {}", sha);
    auto bytes = (*resource)->Bytes();
    if (!bytes) return base::Wrapf(bytes.error(), "error reading raster {}", sha);
    out += *bytes;
    layer.remove_prefix(40);
    // The raster's text ends with its own line end; the marker's line feed
    // is the reader's and goes with the marker.
    if (layer.starts_with('\n')) layer.remove_prefix(1);
  }
}

}  // namespace

// `p` is how far `stored` has been copied. Each later marker is searched from `p` on, so the copy
// only moves forward and no part of the frame is written twice. The order of the steps is
// therefore the order of the insertion points in the text: document dictionary, end of the
// artboard array, end of the setup.
base::Result<std::string> aiDocumentDataWithLayers(fileapi::File& file) {
  auto data_item = file.Object("file-data");
  if (!data_item) return std::unexpected(base::Wrap(data_item.error(), "error reading document data"));
  auto stored_bytes = (*data_item)->Bytes();
  if (!stored_bytes) return std::unexpected(base::Wrap(stored_bytes.error(), "error reading document data"));
  const std::string_view stored = *stored_bytes;
  std::string out;
  out.reserve(stored.size() * 2);
  size_t p = 0;

  // Without metadata nothing is inserted here: `p` stays 0 and the document marker is not
  // required.
  if (std::shared_ptr<fileapi::Metadata> metadata = file.Metadata()) {
    std::optional<size_t> after = AfterDocumentDictionary(stored);
    if (!after) {
      return std::unexpected(base::Wrap(Missing(kDocumentMarker), "error writing document dictionary"));
    }
    p = *after;
    out += stored.substr(0, p);
    out += createDictionaryNode("VarnelMetadata", metadata->MapString())->MarshalString();
  }

  auto pages = file.Pages();
  if (!pages) return std::unexpected(base::Wrap(pages.error(), "error reading pages"));
  if (pages->empty()) return std::unexpected(base::Error::New("error reading pages: the document has no layers page"));
  // A document with a single page has only layers. With two or more, the first page holds the
  // artboards and the second the layers; further pages are not written.
  std::shared_ptr<fileapi::Page> layers_page = pages->front();
  if (pages->size() >= 2) {
    layers_page = (*pages)[1];
    const auto boards = pages->front()->Items();
    // The artboards go in front of the line that closes their array. Without that line the text
    // can still be written if there are no artboards: `p` stays put and the next step copies this
    // stretch.
    std::optional<size_t> end = LastFrom(stored, kArtboardsEnd, p);
    if (end) {
      out += stored.substr(p, *end - p);
      p = *end;
    } else if (!boards.empty()) {
      return std::unexpected(base::Wrap(Missing(kArtboardsEnd), "error writing document dictionary"));
    }
    // Items stand last entry first; written back in the entries' order.
    for (auto it = boards.rbegin(); it != boards.rend(); ++it) {
      auto bytes = (*it)->Bytes();
      if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "error reading artboard"));
      out += *bytes;
    }
  }

  std::optional<size_t> setup = LastFrom(stored, kEndSetup, p);
  if (!setup) return std::unexpected(base::Wrap(Missing(kEndSetup), "error writing document data"));
  // `q` is just behind the setup line and its line end, where the layers start. A last line
  // without a line end adds 0.
  const size_t q = *setup + kEndSetup.size() + LineEnd(stored, *setup + kEndSetup.size());
  out += stored.substr(p, q - p);

  for (const auto& layer : layers_page->Items()) {
    auto bytes = layer->Bytes();
    if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "error reading layer"));
    auto meta = layer->Meta();
    if (!meta) return std::unexpected(base::Wrap(meta.error(), "error reading layer meta"));
    const base::json::Value* raster = (*meta)->Meta().Find("hasRaster");
    // Only a flag that is really true has the layer searched for markers; any other layer is
    // copied as it stands, even if its text holds the marker's prefix.
    if (raster && raster->IsBool() && raster->AsBool()) {
      if (base::Error err = writeAiLayerRaster(out, *bytes, file)) {
        return std::unexpected(base::Wrap(err, "error writing layer raster"));
      }
    } else {
      out += *bytes;
    }
  }
  out += stored.substr(q);
  return out;
}

// 150000 bytes of plain text give blocks of 65536, 65536 and 18928 bytes; empty text gives none.
base::Result<std::vector<std::string>> aiDataBlocks(std::string_view text, bool compressed) {
  std::vector<std::string> blocks;
  auto cut = [&](std::string_view bytes) {
    for (size_t at = 0; at < bytes.size(); at += kDataBlockSize) blocks.emplace_back(bytes.substr(at, kDataBlockSize));
  };
  if (!compressed) {
    cut(text);
    return blocks;
  }
  // As Illustrator keeps it: the header lines and the thumbnail plain in a
  // block of their own, then the marker and the rest as one zlib stream.
  size_t head = text.find(kPostScriptStart);
  if (head == std::string_view::npos) head = 0;
  // This block is not cut, however long it is, so that the next block starts with the marker. Text
  // that begins with the PostScript line has no such block.
  if (head > 0) blocks.emplace_back(text.substr(0, head));
  auto packed = base::Deflate(base::AsBytes(text.substr(head)));
  if (!packed) return std::unexpected(base::Wrap(packed.error(), "error compressing document data"));
  // The marker is added before cutting and counts towards the first block: its 20 bytes leave room
  // for 65516 bytes of the stream.
  packed->insert(0, kZlibMarker);
  cut(*packed);
  return blocks;
}

namespace {

// Has to be owned by a shared_ptr, because the With methods return shared_from_this, which throws
// otherwise. NewWriter sees to that.
class writer : public fileapi::Writer, public std::enable_shared_from_this<writer> {
 public:
  writer(std::shared_ptr<fileapi::File> f, std::shared_ptr<pdfWriter> w) : file(std::move(f)), pdf_writer(std::move(w)) {}

  // The PDF is handed over only once it is filled, so an error while building it comes back before
  // the PDF writer has been given anything.
  base::Error Write(const base::Context& ctx) override {
    auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "files.illustrator.Write");
    foundation::tracing::FinishOnExit finish(span);
    if (!pdf_writer) return base::Error::New("error writing file - pdf writer not set");
    ASSIGN_OR_RETURN(std::shared_ptr<PDF> pdf, NewPDF(file->ID(), file->Name()));
    RETURN_IF_ERROR(addAIFileToPDF(*pdf));
    pdf_writer->PDF = pdf;
    return pdf_writer->Write();
  }
  // Without a PDF writer there is nothing to close, which counts as success, although Write fails
  // in that case.
  base::Error Close() override { return pdf_writer ? pdf_writer->Close() : base::Error(); }
  std::shared_ptr<fileapi::Writer> WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) override {
    // The helper is set on the shared file itself, so it holds for whoever else uses that file;
    // the serializer below likewise.
    file->SetRefHelper(std::move(helper));
    return shared_from_this();
  }
  std::shared_ptr<fileapi::Writer> WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) override {
    file->SetSerializer(std::move(serializer));
    return shared_from_this();
  }

 private:
  // Fills `pdf` step by step; an error leaves it partly filled, and Write then discards it.
  base::Error addAIFileToPDF(PDF& pdf) {
    if (std::shared_ptr<fileapi::Metadata> metadata = file->Metadata()) {
      auto dict = std::make_shared<PDFVarnelMetadata>();
      dict->VarnelMetadata = metadata;
      pdf.Info->VarnelMetadata = dict;
      pdf.AddObject(dict);
    }
    auto illustrator = std::make_shared<PDFIllustrator>();
    pdf.AddObject(illustrator);
    auto private_data = std::make_shared<PDFIllustratorPrivateData>();
    private_data->ContainerVersion = "11";
    // An empty version would leave a key without a value; 0 is what a
    // reader takes for a missing one.
    auto version = [](std::string v) { return v.empty() ? std::string("0") : v; };
    std::shared_ptr<fileapi::Info> info = file->Info();
    private_data->CreatorVersion = version(info ? info->AppFileVersion() : "");
    private_data->RoundtripVersion = version(info ? info->AppCompatFileVersion() : "");
    pdf.AddObject(private_data);
    illustrator->PrivateData = private_data;

    // This item is required, unlike the two PDF items that readStored looks for.
    auto meta_item = file->Object("document-meta");
    if (!meta_item) return base::Wrap(meta_item.error(), "error reading document meta");
    auto meta_bytes = (*meta_item)->Bytes();
    if (!meta_bytes) return base::Wrap(meta_bytes.error(), "error reading document meta");
    auto meta = std::make_shared<PDFData>();
    (void)meta->Write(base::AsBytes(*meta_bytes));
    private_data->MetaData = meta;
    pdf.AddObject(meta);

    auto text = aiDocumentDataWithLayers(*file);
    if (!text) {
      return base::Wrap(base::Wrap(text.error(), "error assembling document data"), "error reading data chunks");
    }
    ASSIGN_OR_RETURN(const Stored stored, readStored());
    private_data->RoundtripStreamType = stored.stream_type;
    // Only stream type 1 compresses the text. Any other type, or none, compares unequal and gives
    // plain blocks.
    ASSIGN_OR_RETURN(std::vector<std::string> blocks, aiDataBlocks(*text, stored.stream_type == 1));
    // The blocks are pushed in text order, which is what lets them be joined into the same text
    // again.
    for (std::string& bytes : blocks) {
      auto block = std::make_shared<PDFData>();
      (void)block->Write(base::AsBytes(bytes));
      private_data->Data.push_back(block);
      pdf.AddObject(block);
    }
    std::shared_ptr<PDFPage> page = pdf.Root->Pages->Kids[0];
    page->PieceInfo.Piece = PDFPiece{"Illustrator", illustrator};
    // Comes after the text is assembled, because a newly made XMP packet takes its instance ID
    // from the text's hash.
    applyStored(pdf, stored, *text);
    return {};
  }

  // What the reader kept of the PDF around the private data.
  struct Stored {
    std::vector<PDFBox> boxes;
    std::map<std::string, std::string> info;
    std::optional<int64_t> stream_type;
    // Unset means that a packet has to be made; an item that exists but is empty still counts as a
    // packet.
    std::optional<std::string> xmp;
  };

  // A lookup that fails counts as an absent item and leaves the fields unset. An item that is
  // found but cannot be read, or whose "pdf-info" is not a JSON object, is an error.
  base::Result<Stored> readStored() {
    Stored stored;
    if (auto item = file->Object(kPDFInfoID)) {
      auto bytes = (*item)->Bytes();
      if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "error reading pdf info"));
      auto decoded = base::json::Decode(*bytes);
      if (!decoded || !decoded->IsMap()) {
        return std::unexpected(base::Wrap(decoded ? base::Error::New("not a JSON object") : decoded.error(),
                                          "error reading pdf info"));
      }
      const base::json::Map& record = decoded->AsMap();
      if (const base::json::Value* info = record.Find("info"); info && info->IsMap()) {
        for (const auto& [name, value] : info->AsMap()) {
          if (value.IsText()) stored.info[name] = value.AsText();
        }
      }
      if (const base::json::Value* boxes = record.Find("boxes"); boxes && boxes->IsMap()) {
        for (const auto& [name, value] : boxes->AsMap()) {
          // A box is taken whole or not at all: [0, 0, 612] and [0, 0, 612, "x"] are both passed
          // over without an error.
          if (!value.IsList() || value.AsList().Size() != 4) continue;
          PDFBox box{name, {}};
          bool numbers = true;
          for (size_t i = 0; i < 4; ++i) {
            const base::json::Value& n = value.AsList()[i];
            numbers = numbers && n.IsNumber();
            // Once one value is not a number, the rest are no longer converted.
            if (numbers) box.Rect[i] = n.AsNumber();
          }
          if (numbers) stored.boxes.push_back(std::move(box));
        }
      }
      if (const base::json::Value* type = record.Find("streamType"); type && type->IsNumber()) {
        stored.stream_type = static_cast<int64_t>(type->AsNumber());
      }
    }
    if (auto item = file->Object(kPDFMetadataID)) {
      auto bytes = (*item)->Bytes();
      if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "error reading pdf metadata"));
      stored.xmp = std::move(*bytes);
    }
    return stored;
  }

  // The page's boxes, the information dictionary's entries and the XMP
  // packet of the file the document was read from; for a document without
  // them, a page of its first artboard's size and a packet made from the
  // document, so that the same document always gives the same file.
  void applyStored(PDF& pdf, const Stored& stored, std::string_view text) {
    std::shared_ptr<PDFPage> page = pdf.Root->Pages->Kids[0];
    page->Boxes = stored.boxes;
    const bool has_media_box = std::any_of(page->Boxes.begin(), page->Boxes.end(),
                                           [](const PDFBox& box) { return box.Name == "MediaBox"; });
    // Only a missing MediaBox is filled in, ahead of the other stored boxes, which stay. If the
    // artboard's size is unknown too, none is added.
    if (!has_media_box) {
      if (std::optional<std::array<double, 4>> size = firstArtboardSize()) {
        page->Boxes.insert(page->Boxes.begin(), PDFBox{"MediaBox", *size});
      }
    }
    pdf.Info->Entries = stored.info;
    // Has to happen before the XMP dates are set, as they are taken from this field. Without a
    // stored date the field keeps what NewPDF gave it.
    if (auto it = stored.info.find("CreationDate"); it != stored.info.end()) pdf.Info->CreationDate = it->second;
    std::shared_ptr<PDFMetadata> xmp = pdf.Root->Metadata;
    // A stored packet is used byte for byte, so the fields that a new one is made from are left
    // alone.
    if (stored.xmp) {
      xmp->SetPacket(*stored.xmp);
      return;
    }
    xmp->CreatedAt = XMPDate(pdf.Info->CreationDate);
    auto modified = stored.info.find("ModDate");
    // Without a modification date the document counts as modified when it was created.
    xmp->ModifiedAt = modified == stored.info.end() ? xmp->CreatedAt : XMPDate(modified->second);
    // The same document ID and text give the same instance ID; a change in a layer or artboard
    // changes the text and with it the ID.
    xmp->InstanceID = NameUUID(xmp->DocumentID + ":" + varnel::internal::SHA1Hex(text));
    xmp->SetPacket(xmp->xmlBytes());
  }

  // [0 0 width height] of the first artboard (the artboards page's last
  // item), when its bounds are known.
  std::optional<std::array<double, 4>> firstArtboardSize() {
    auto pages = file->Pages();
    if (!pages || pages->size() < 2) return std::nullopt;
    const auto boards = pages->front()->Items();
    if (boards.empty()) return std::nullopt;
    auto meta = boards.back()->Meta();
    if (!meta) return std::nullopt;
    // Kept in a local because `width` and `height` point into it.
    const base::json::Map extra = (*meta)->Meta();
    const base::json::Value* width = extra.Find("width");
    const base::json::Value* height = extra.Find("height");
    if (!width || !height || !width->IsNumber() || !height->IsNumber()) return std::nullopt;
    return std::array<double, 4>{0, 0, width->AsNumber(), height->AsNumber()};
  }

  std::shared_ptr<fileapi::File> file;
  // May be null; Write and Close check for that.
  std::shared_ptr<pdfWriter> pdf_writer;
};

}  // namespace

std::shared_ptr<fileapi::Writer> NewWriter(std::shared_ptr<fileapi::File> file,
                                           std::shared_ptr<pdfWriter> pdf_writer) {
  return std::make_shared<writer>(std::move(file), std::move(pdf_writer));
}

}  // namespace files::illustrator
