// The module that reads an Illustrator document's PDF with qpdf (see
// document.h). It stands on qpdf and the standard library alone.
#include <qpdf/Pl_Discard.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/illustrator/pdf/document.h"

namespace files::illustrator::pdf {

namespace {

using Handle = QPDFObjectHandle;

// A missing key, or a value that is no dictionary, gives the null value.
Handle Key(Handle dict, const std::string& key) {
  if (!dict.isDictionary()) return Handle::newNull();
  return dict.getKey(key);
}

std::optional<long long> Integer(Handle h) {
  if (!h.isInteger()) return std::nullopt;
  return h.getIntValue();
}

// Appends the stream's decoded data to `out`, without a buffer of qpdf's
// between: the private data's blocks are the bulk of a file. Gives why it
// could not, or nothing.
std::optional<std::string> AppendStreamData(Handle h, std::string& out) {
  if (!h.isStream()) return "object is not a stream";
  try {
    Pl_String sink("stream data", nullptr, out);
    // As getStreamData: a stream that cannot be decoded is refused, a
    // decoding problem is qpdf's warning (and the repair check's to judge).
    bool filtered = false;
    (void)h.pipeStreamData(&sink, &filtered, 0, qpdf_dl_generalized, false, false);
    if (!filtered) return "getStreamData called on unfilterable stream";
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

Stream StreamData(Handle h) {
  Stream s;
  s.error = AppendStreamData(h, s.data);
  if (s.error) s.data.clear();
  return s;
}

Handle FindRootPage(Handle node) {
  Handle kids = Key(node, "/Kids");
  if (!kids.isArray()) return Handle::newNull();
  for (int i = 0; i < kids.getArrayNItems(); ++i) {
    Handle kid = kids.getArrayItem(i);
    Handle type = Key(kid, "/Type");
    if (!type.isName()) continue;
    if (type.getName() == "/Pages") {
      Handle found = FindRootPage(kid);
      if (Key(found, "/Type").isName() && Key(found, "/Type").getName() == "/Page") return found;
    } else if (type.getName() == "/Page") {
      return kid;
    }
  }
  return Handle::newNull();
}

void Read(const char* path, Document* out) {
  Document& doc = *out;
  QPDF pdf;
  // qpdf's warnings (a damaged file it repairs, a value of the wrong type)
  // stay off standard error, which belongs to the program's own output.
  auto logger = QPDFLogger::create();
  auto discard = std::make_shared<Pl_Discard>();
  logger->setInfo(discard);
  logger->setWarn(discard);
  logger->setError(discard);
  pdf.setLogger(logger);
  pdf.setSuppressWarnings(true);
  Handle trailer, page, ai_data;
  try {
    pdf.processFile(path);
    trailer = pdf.getTrailer();
    page = FindRootPage(Key(Key(trailer, "/Root"), "/Pages"));
    ai_data = Key(Key(Key(page, "/PieceInfo"), "/Illustrator"), "/Private");
    if (Handle id = Key(trailer, "/ID"); id.isArray() && id.getArrayNItems() > 0 && id.getArrayItem(0).isString()) {
      doc.id = id.getArrayItem(0).getStringValue();
    }
    if (Handle title = Key(Key(trailer, "/Info"), "/Title"); title.isString()) doc.title = title.getUTF8Value();
    doc.creator_version = Integer(Key(ai_data, "/CreatorVersion"));
    doc.roundtrip_version = Integer(Key(ai_data, "/RoundtripVersion"));
  } catch (const std::exception& e) {
    doc = Document{};
    doc.open_error = e.what();
    return;
  }

  doc.meta = StreamData(Key(ai_data, "/AIMetaData"));
  if (!doc.meta.error) {
    doc.blocks = Integer(Key(ai_data, "/NumBlock"));
    for (long long i = 1; i <= doc.blocks.value_or(0); ++i) {
      auto error = AppendStreamData(Key(ai_data, "/AIPrivateData" + std::to_string(i)), doc.private_data);
      if (error) {
        doc.failed_block = i;
        doc.block_error = std::move(error);
        break;
      }
    }
    doc.stream_type = Integer(Key(ai_data, "/RoundtripStreamType"));
  }
  if (pdf.anyWarnings()) {
    const std::vector<QPDFExc> warnings = pdf.getWarnings();
    if (!warnings.empty()) {
      const QPDFExc& first = warnings.front();
      doc.repair = Repair{.object = first.getObject(),
                          .offset = static_cast<long long>(first.getFilePosition()),
                          .detail = first.getMessageDetail()};
    }
  }

  try {
    if (Handle dict = Key(trailer, "/Info"); dict.isDictionary()) {
      for (const std::string& key : dict.getKeys()) {
        Handle value = dict.getKey(key);
        // The title is the document's name; the working-copy metadata is
        // the writer's own.
        if (key == "/Title" || !value.isString()) continue;
        doc.info.emplace_back(key.substr(1), value.getUTF8Value());
      }
    }
    for (const char* name : {"/MediaBox", "/CropBox", "/BleedBox", "/TrimBox", "/ArtBox"}) {
      Handle box = Key(page, name);
      if (!box.isArray() || box.getArrayNItems() != 4) continue;
      std::vector<double> numbers;
      for (int i = 0; i < 4; ++i) {
        Handle n = box.getArrayItem(i);
        if (!n.isNumber()) break;
        numbers.push_back(n.getNumericValue());
      }
      if (numbers.size() == 4) doc.boxes.emplace_back(name + 1, std::move(numbers));
    }
    doc.xmp = StreamData(Key(Key(trailer, "/Root"), "/Metadata"));
  } catch (const std::exception& e) {
    doc.info.clear();
    doc.boxes.clear();
    doc.xmp = Stream{};
    doc.kept_error = e.what();
  }
}

constexpr Module kModule{.version = kModuleVersion, .read = Read};

}  // namespace

}  // namespace files::illustrator::pdf

extern "C" __attribute__((visibility("default"))) const files::illustrator::pdf::Module*
varnel_illustrator_pdf_module() {
  return &files::illustrator::pdf::kModule;
}
