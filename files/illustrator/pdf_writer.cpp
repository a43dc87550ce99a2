/*
 * Builds a small PDF out of linked objects and writes it with its cross-reference table. NewPDF
 * makes the catalog, metadata, page tree, one page and information dictionary, and AddObject gives
 * each its number. The objects point at one another, and their Bytes methods turn those pointers
 * into numbered references, so an object must be added before anything that refers to it is
 * written. pdfWriter then writes the objects in the order they were added, noting their offsets
 * for the table. Helpers turn numbers, text, dates and identifiers into the forms that PDF and XMP
 * take.
 */
#include "files/illustrator/pdf_writer.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "base/uuid.h"
#include "files/illustrator/node.h"
#include "files/varnel/internal/digest.h"

namespace files::illustrator {

namespace {

// pdf_ai_meta.xml.tmpl: 1389 bytes in 32 lines, LF line ends. The blank that
// ends the rdf:Description line belongs to it.
constexpr std::string_view kAIMetaTemplate =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 5.6-c143 79.161356, 2017/09/07-01:11:22        \">\n"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "<rdf:Description rdf:about=\"\" \n"
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "xmlns:xmpGImg=\"http://ns.adobe.com/xap/1.0/g/img/\"\n"
    "xmlns:xmpTPg=\"http://ns.adobe.com/xap/1.0/t/pg/\"\n"
    "xmlns:stDim=\"http://ns.adobe.com/xap/1.0/sType/Dimensions#\"\n"
    "xmlns:xmpG=\"http://ns.adobe.com/xap/1.0/g/\"\n"
    "xmlns:illustrator=\"http://ns.adobe.com/illustrator/1.0/\"\n"
    "xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\">\n"
    "<dc:format>application/pdf</dc:format>\n"
    "<dc:title>\n"
    "<rdf:Alt>\n"
    "<rdf:li xml:lang=\"x-default\">{{ .Title }}</rdf:li>\n"
    "</rdf:Alt>\n"
    "</dc:title>\n"
    "<xmp:ModifyDate>{{ .ModifiedAt }}</xmp:ModifyDate>\n"
    "<xmp:CreateDate>{{ .CreatedAt }}</xmp:CreateDate>\n"
    "<xmp:MetadataDate>{{ .CreatedAt }}</xmp:MetadataDate>\n"
    "<xmpTPg:NPages>1</xmpTPg:NPages>\n"
    "<xmpTPg:HasVisibleTransparency>False</xmpTPg:HasVisibleTransparency>\n"
    "<xmpTPg:HasVisibleOverprint>False</xmpTPg:HasVisibleOverprint>\n"
    "<illustrator:Type>Document</illustrator:Type>\n"
    "<xmpMM:RenditionClass>proof:pdf</xmpMM:RenditionClass>\n"
    "<xmpMM:DocumentID>uuid:{{ .DocumentID }}</xmpMM:DocumentID>\n"
    "<xmpMM:InstanceID>uuid:{{ .InstanceID }}</xmpMM:InstanceID>\n"
    "</rdf:Description>\n"
    "</rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

struct LocalTime {
  tm parts{};
  long nanos = 0;
};

LocalTime Local(std::chrono::system_clock::time_point t) {
  LocalTime lt;
  const auto since = t.time_since_epoch();
  // Floors rather than truncates, so a time before 1970 falls in the second that contains it:
  // -0.25 s gives second -1.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  lt.nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  const time_t tt = static_cast<time_t>(secs.count());
  localtime_r(&tt, &lt.parts);
  return lt;
}

}  // namespace

std::string_view AIMetaTemplate() { return kAIMetaTemplate; }

// Reads on from read_pos, which Write leaves alone, so data appended after ErrEOF can still be
// read. Zero comes back only for an empty dst.
base::Result<size_t> pdfObject::Read(std::span<std::byte> dst) {
  if (dst.empty()) return 0;
  if (read_pos >= data.size()) return std::unexpected(base::ErrEOF);
  const size_t n = std::min(dst.size(), data.size() - read_pos);
  std::memcpy(dst.data(), data.data() + read_pos, n);
  read_pos += n;
  return n;
}

base::Result<size_t> pdfObject::Write(std::span<const std::byte> src) {
  data.append(base::AsText(src));
  return src.size();
}

std::string pdfObject::Header() const { return fmt::format("{} 0 obj\r", id); }

// An unset pointer is written as 0 0 R, the number of the free entry that heads the
// cross-reference table.
base::Result<std::string> PDFRoot::Bytes() {
  return Header() + fmt::format("<</Metadata {} 0 R/Pages {} 0 R/Type/{}>>\r", Metadata ? Metadata->ID() : 0,
                                Pages ? Pages->ID() : 0, "Catalog") +
         "endobj\r";
}

// Fields are escaped before they go into the template, since an & or < in a title would break the
// XML. An empty ModifiedAt takes CreatedAt, and an empty InstanceID takes DocumentID.
std::string PDFMetadata::xmlBytes() const {
  const std::pair<std::string_view, std::string> fields[] = {
      {"Title", base::XMLEscape(Title)},
      {"CreatedAt", base::XMLEscape(CreatedAt)},
      {"ModifiedAt", base::XMLEscape(ModifiedAt.empty() ? CreatedAt : ModifiedAt)},
      {"DocumentID", base::XMLEscape(DocumentID)},
      {"InstanceID", base::XMLEscape(InstanceID.empty() ? DocumentID : InstanceID)},
  };
  std::string xml = base::FillTemplate(kAIMetaTemplate, fields);
  if (!CreatedAt.empty()) return xml;
  // Without a time the date properties are left out rather than left empty.
  for (std::string_view empty : {"<xmp:ModifyDate></xmp:ModifyDate>\n", "<xmp:CreateDate></xmp:CreateDate>\n",
                                 "<xmp:MetadataDate></xmp:MetadataDate>\n"}) {
    // The search text must match the template's lines to the letter, line end included. When only
    // ModifiedAt is set, its element is not empty and stays.
    if (size_t at = xml.find(empty); at != std::string::npos) xml.erase(at, empty.size());
  }
  return xml;
}

void PDFMetadata::SetPacket(std::string packet) {
  data = std::move(packet);
  read_pos = 0;
}

// A packet already in data wins over the fields. One built here is kept, so later changes to the
// fields no longer reach the output. Length counts data alone, without the CR before endstream.
base::Result<std::string> PDFMetadata::Bytes() {
  if (data.empty() && !Title.empty() && !DocumentID.empty()) {
    data = xmlBytes();
    read_pos = 0;
  }
  return Header() + fmt::format("<</Length {}/Subtype/XML/Type/Metadata>>stream\r\n", data.size()) + data +
         "\rendstream\rendobj\r";
}

base::Result<std::string> PDFPages::Bytes() {
  return Header() +
         fmt::format("<</Count {}/Kids[{} 0 R]/Type/{}>>\r", Count, Kids.empty() ? 0 : Kids[0]->ID(), "Pages") +
         "endobj\r";
}

// A number as PDF writes it: plain decimal notation, no exponent.
std::string PDFNumber(double value) {
  if (value == static_cast<double>(static_cast<int64_t>(value))) return std::to_string(static_cast<int64_t>(value));
  std::string text = fmt::format("{:.6f}", value);
  while (text.back() == '0') text.pop_back();
  // A fraction that rounds away leaves a bare point: 2.0000001 goes from 2.000000 through 2. to 2,
  // which then fails the comparison with the value. 0.5 simply ends as 0.5.
  if (text.back() == '.') text.pop_back();
  // Six places that do not give the value back: the shortest form, which
  // for such a value has no exponent either.
  if (std::stod(text) != value) text = fmt::format("{}", value);
  return text;
}

base::Result<std::string> PDFPage::Bytes() {
  std::string out = Header() + "<<";
  for (const PDFBox& box : Boxes) {
    out += fmt::format("/{}[{} {} {} {}]", box.Name, PDFNumber(box.Rect[0]), PDFNumber(box.Rect[1]),
                       PDFNumber(box.Rect[2]), PDFNumber(box.Rect[3]));
  }
  // Parent is a weak pointer because Kids owns the page; a strong one would form a cycle that is
  // not freed.
  if (auto parent = Parent.lock()) out += fmt::format("/Parent {} 0 R", parent->ID());
  if (PieceInfo.Piece) {
    out += fmt::format("/PieceInfo<</{} {} 0 R>>", PieceInfo.Piece->Name,
                       PieceInfo.Piece->Value ? PieceInfo.Piece->Value->ID() : 0);
  }
  out += fmt::format("/Type/{}", "Page");
  return out + ">>\rendobj\r";
}

base::Result<std::string> PDFInfo::Bytes() {
  std::string out = Header() + "<<";
  if (!CreationDate.empty()) out += "/CreationDate" + PDFString(CreationDate);
  // The entries' names are those of a PDF that was read: plain PDF names.
  for (const auto& [name, text] : Entries) {
    // These two are written from their own fields, and a key may stand only once in a dictionary.
    if (name != "CreationDate" && name != "Title") out += "/" + name + PDFString(text);
  }
  out += "/Title" + PDFString(Title);
  if (VarnelMetadata) out += fmt::format("/{} {} 0 R", "VarnelMetadata", VarnelMetadata->ID());
  return out + ">>\rendobj\r";
}

base::Result<std::string> PDFVarnelMetadata::Bytes() {
  std::string out = Header() + "<<";
  if (VarnelMetadata) {
    // The keys are the record's fixed JSON names, plain PDF names.
    for (const auto& [key, value] : VarnelMetadata->MapString()) out += "/" + key + PDFString("\"" + value + "\"");
  }
  return out + ">>\rendobj\r";
}

base::Result<std::string> PDFIllustrator::Bytes() {
  return Header() + fmt::format("<</Private {} 0 R>>\r", PrivateData ? PrivateData->ID() : 0) + "endobj\r";
}

base::Result<std::string> PDFIllustratorPrivateData::Bytes() {
  std::string out = Header() + "<<";
  out += fmt::format("/AIMetaData {} 0 R", MetaData ? MetaData->ID() : 0);
  // Blocks are numbered from 1 without gaps and NumBlock is their count, because the reader asks
  // for AIPrivateData1 up to that number and stops at the first that fails.
  for (size_t i = 0; i < Data.size(); ++i) out += fmt::format("/AIPrivateData{} {} 0 R", i + 1, Data[i]->ID());
  out += fmt::format("/ContainerVersion {}/CreatorVersion {}/NumBlock {}", ContainerVersion, CreatorVersion,
                     Data.size());
  if (RoundtripStreamType) out += fmt::format("/RoundtripStreamType {}", *RoundtripStreamType);
  out += fmt::format("/RoundtripVersion {}", RoundtripVersion);
  return out + ">>\rendobj\r";
}

base::Result<std::string> PDFData::Bytes() {
  const std::string_view content = Unread();
  // CR LF after the keyword: after a CR alone a reader may take a leading LF
  // of the content for the rest of the line end, and PDF asks for CR LF or LF.
  std::string out = Header() + fmt::format("<</Length {}>>stream\r\n", content.size());
  out.reserve(out.size() + content.size() + 20);
  out += content;
  return out + "\rendstream\r" + "endobj\r";
}

// The number is the size of Objects after the push plus one: the first object gets 2, the fifth 6.
// writeXrefTable relies on this and on Objects keeping its order. A root or info added later
// replaces the earlier one.
int PDF::AddObject(std::shared_ptr<PDFObject> object) {
  Objects.push_back(object);
  const int number = static_cast<int>(Objects.size()) + 1;
  object->SetID(number);
  if (auto root = std::dynamic_pointer_cast<PDFRoot>(object)) Root = root;
  if (auto info = std::dynamic_pointer_cast<PDFInfo>(object)) Info = info;
  return number;
}

std::string PDF::creationDate() {
  if (!createdAt) return {};
  // Binding to parts keeps the whole temporary LocalTime alive until the function returns.
  const tm& p = Local(*createdAt).parts;
  return fmt::format("D:{}{:02}{:02}{:02}{:02}{:02}-00'00'", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour,
                     p.tm_min, p.tm_sec);
}

// Keeps as much of the date as is there: D:20240305143007+02'00' becomes
// 2024-03-05T14:30:07+02:00, and D:202403 becomes 2024-03. Text without four leading digits gives
// an empty string.
std::string XMPDate(std::string_view pdf_date) {
  std::string_view d = pdf_date;
  if (d.starts_with("D:")) d.remove_prefix(2);
  // Takes n digits off the front of d, or leaves d untouched when they are not there, so that the
  // zone can still be read from the same place.
  auto digits = [&](size_t n) -> std::optional<std::string_view> {
    if (d.size() < n || !std::all_of(d.begin(), d.begin() + n, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::string_view part = d.substr(0, n);
    d.remove_prefix(n);
    return part;
  };
  auto year = digits(4);
  if (!year) return {};
  std::string out(*year);
  const char* separators[] = {"-", "-", "T", ":", ":"};
  int parts = 0;
  for (const char* separator : separators) {
    auto part = digits(2);
    if (!part) break;
    out += separator;
    out += *part;
    ++parts;
  }
  // XMP gives a time with hours and minutes together, and a zone with it.
  if (parts == 3) out.resize(out.size() - 3);
  // A date alone takes no zone: D:2024030514Z has lost its lone hour by now and gives 2024-03-05.
  if (parts < 4) return out;
  if (d.starts_with('Z')) return out + "Z";
  if (d.starts_with('+') || d.starts_with('-')) {
    const char sign = d[0];
    d.remove_prefix(1);
    auto hours = digits(2);
    if (!hours) return out + "Z";
    if (d.starts_with('\'')) d.remove_prefix(1);
    auto minutes = digits(2);
    return fmt::format("{}{}{}:{}", out, sign, *hours, minutes ? *minutes : "00");
  }
  return out;
}

namespace {

// 32 hexadecimal digits as 8-4-4-4-12, lower case.
std::string Hyphenated(std::string_view hex) {
  std::string lower(hex);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("{}-{}-{}-{}-{}", lower.substr(0, 8), lower.substr(8, 4), lower.substr(12, 4),
                     lower.substr(16, 4), lower.substr(20, 12));
}

}  // namespace

// The same name gives the same identifier each time. Digit 12 becomes the version, 5, and digit 16
// keeps its low two bits under the variant: e is 14, 14 & 3 is 2, and that picks a.
std::string NameUUID(std::string_view name) {
  std::string hex = varnel::internal::SHA1Hex(name).substr(0, 32);
  hex[12] = '5';
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return Hyphenated(hex);
}

// A UUID comes back as it stands, 32 bare hexadecimal digits are hyphenated in lower case, and
// other text is hashed into a UUID.
std::string AsUUID(std::string_view id) {
  if (base::IsUUID(id)) return std::string(id);
  const bool hex = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  return hex ? Hyphenated(id) : NameUUID(id);
}

// The packet is written into data at once, so changing the returned object's fields does not alter
// what Bytes writes; SetPacket does.
base::Result<std::shared_ptr<PDFMetadata>> PDF::newMetadata() {
  auto metadata = std::make_shared<PDFMetadata>();
  metadata->Title = Title;
  metadata->DocumentID = AsUUID(ID);
  (void)metadata->Write(base::AsBytes(metadata->xmlBytes()));
  AddObject(metadata);
  return metadata;
}

std::shared_ptr<PDFPages> PDF::newPages() {
  auto pages = std::make_shared<PDFPages>();
  pages->Count = 1;
  AddObject(pages);
  return pages;
}

std::shared_ptr<PDFPage> PDF::newPDFPage() {
  auto page = std::make_shared<PDFPage>();
  page->Parent = Root ? Root->Pages : nullptr;
  AddObject(page);
  return page;
}

base::Result<std::shared_ptr<PDF>> NewPDF(std::string_view id, std::string_view title) {
  auto pdf = std::make_shared<PDF>();
  pdf->ID = std::string(id);
  pdf->Title = std::string(title);
  auto root = std::make_shared<PDFRoot>();
  auto info = std::make_shared<PDFInfo>();
  pdf->Root = root;
  pdf->Info = info;
  // Numbers follow the order of the calls: root 2, metadata 3, pages 4, page 5, info 6. newPages
  // must come before newPDFPage, which takes its parent from Root->Pages.
  pdf->AddObject(root);
  ASSIGN_OR_RETURN(root->Metadata, pdf->newMetadata());
  root->Pages = pdf->newPages();
  root->Pages->Kids.push_back(pdf->newPDFPage());
  info->Title = pdf->Title;
  info->CreationDate = pdf->creationDate();
  pdf->AddObject(info);
  return pdf;
}

std::string PDFString(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string raw;
  if (ascii) {
    raw = text;
  } else {
    // UTF-16, high byte first, marked by FE FF. Escaping has to follow this conversion, because
    // half a code unit can look like syntax: U+0128 gives the bytes 01 28, and 28 is an opening
    // parenthesis.
    raw = "\xFE\xFF";
    auto unit = [&](uint32_t u) {
      raw += static_cast<char>(u >> 8);
      raw += static_cast<char>(u & 0xFF);
    };
    for (size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      size_t len = base::DecodeUtf8(text, i, &cp);
      // A byte that does not decode becomes the replacement character; stepping over it keeps the
      // loop moving.
      if (len == 0) {
        cp = 0xFFFD;
        len = 1;
      }
      i += len;
      if (cp >= 0x10000) {
        // A surrogate pair, as for U+1F600: less 10000 it is F600, whose upper bits 3D give D83D
        // and low ten bits 200 give DE00.
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(cp);
      }
    }
  }
  // A reader turns a bare CR or CR LF inside a string into LF: both are escaped.
  return "(" + EscapeParenthesized(raw) + ")";
}

// pos counts bytes as they enter the buffer, not as they reach out, so offsets taken from it hold
// between flushes. After an error nothing more is taken in.
void pdfWriter::write(std::string_view bytes) {
  if (err) return;
  buf.append(bytes);
  pos += static_cast<int64_t>(bytes.size());
  if (buf.size() >= 4096) err = Flush();
}

// The first error stays: the buffer is emptied even when the write fails, and later calls return
// that error without touching out.
base::Error pdfWriter::Flush() {
  if (err) return err;
  if (buf.empty()) return {};
  err = base::WriteString(*out, buf);
  buf.clear();
  return err;
}

// The offset is noted first, as the table must point at the start of the object's header. A failed
// write is not returned here but by the Flush that ends Write.
base::Error pdfWriter::writeObject(PDFObject& object) {
  offsets.push_back(pos);
  ASSIGN_OR_RETURN(std::string bytes, object.Bytes());
  write(bytes);
  return {};
}

void pdfWriter::writeXrefTable() {
  startxref = pos;
  // Numbers 0 and 1 are free entries, so the first offset belongs to object 2, and five objects
  // give a count of 7.
  objCount = static_cast<int>(offsets.size()) + 2;
  std::string table = fmt::format("xref\r0 {}\r{:010} 65535 f\r{:010} 00000 f\r", objCount, 0, 0);
  for (int64_t offset : offsets) table += fmt::format("{:010} 00000 n\r", offset);
  write(table);
}

base::Error pdfWriter::writeTrailer() {
  std::string id = PDF->ID;
  // The ID goes out as a hexadecimal string, where hyphens have no place.
  std::erase(id, '-');
  write(fmt::format("trailer\r<</Size {}/Root {} 0 R/Info {} 0 R/ID[<{}><{}>]>>\rstartxref\r{}\r%%EOF\r", objCount,
                    PDF->Root ? PDF->Root->ID() : 0, PDF->Info ? PDF->Info->ID() : 0, id, id, startxref));
  return {};
}

base::Error pdfWriter::Write() {
  if (!PDF) return ErrNoPDF;
  buffered = true;
  write("%PDF-1.5\r");
  // Bytes above 127 in a comment line tell programs that move the file to treat it as binary.
  write("%\xE2\xE3\xCF\xD3\r\n");
  for (const auto& object : PDF->Objects) {
    if (base::Error failed = writeObject(*object)) return base::Wrap(failed, "error writing pdf object");
  }
  writeXrefTable();
  RETURN_IF_ERROR(writeTrailer());
  return Flush();
}

// Flushes only once Write has begun; a sink that is no Closer is left open.
base::Error pdfWriter::Close() {
  if (buffered) RETURN_IF_ERROR(Flush());
  if (auto* closer = dynamic_cast<base::Closer*>(out)) return closer->Close();
  return {};
}

}  // namespace files::illustrator
