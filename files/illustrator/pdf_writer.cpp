#include "files/illustrator/pdf_writer.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "base/uuid.h"
#include "files/illustrator/node.h"

namespace files::illustrator {

namespace {

// pdf_ai_meta.xml.tmpl: 1391 bytes in 32 lines, LF line ends. The blank that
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
    "<rdf:li xml:lang=\"x-default\">\"{{ .Title }}\"</rdf:li>\n"
    "</rdf:Alt>\n"
    "</dc:title>\n"
    "<xmp:ModifyDate>{{ .CreatedAt }}</xmp:ModifyDate>\n"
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
    "<?xpacket end=\"w\"?>\"\n";

struct LocalTime {
  tm parts{};
  long nanos = 0;
};

LocalTime Local(std::chrono::system_clock::time_point t) {
  LocalTime lt;
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  lt.nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  const time_t tt = static_cast<time_t>(secs.count());
  localtime_r(&tt, &lt.parts);
  return lt;
}

}  // namespace

std::string_view AIMetaTemplate() { return kAIMetaTemplate; }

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

base::Result<std::string> PDFRoot::Bytes() {
  return Header() + fmt::format("<</Metadata {} 0 R/Pages {} 0 R/Type/{}>>\r", Metadata ? Metadata->ID() : 0,
                                Pages ? Pages->ID() : 0, "Catalog") +
         "endobj\r";
}

std::string PDFMetadata::xmlBytes() const {
  const std::pair<std::string_view, std::string> fields[] = {
      {"Title", base::XMLEscape(Title)},
      {"CreatedAt", base::XMLEscape(CreatedAt)},
      {"DocumentID", base::NewUUID()},
      {"InstanceID", base::NewUUID()},
  };
  return base::FillTemplate(kAIMetaTemplate, fields);
}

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

base::Result<std::string> PDFPage::Bytes() {
  std::string out = Header() + "<<";
  if (PieceInfo.Piece) {
    out += fmt::format("/PieceInfo<</{} {} 0 R>>", PieceInfo.Piece->Name,
                       PieceInfo.Piece->Value ? PieceInfo.Piece->Value->ID() : 0);
  }
  out += fmt::format("/Type/{}", "Page");
  return out + ">>\rendobj\r";
}

base::Result<std::string> PDFInfo::Bytes() {
  std::string out = Header() + "<<";
  out += "/CreationDate" + PDFString(CreationDate);
  out += "/Title" + PDFString("\"" + Title + "\"");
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
  for (size_t i = 0; i < Data.size(); ++i) out += fmt::format("/AIPrivateData{} {} 0 R", i + 1, Data[i]->ID());
  out += fmt::format("/ContainerVersion {}/CreatorVersion {}/NumBlock {}/RoundtripVersion {}", ContainerVersion,
                     CreatorVersion, Data.size(), RoundtripVersion);
  return out + ">>\rendobj\r";
}

base::Result<std::string> PDFData::Bytes() {
  const std::string_view content = Unread();
  // After CR alone a reader takes a leading LF of the content for the rest
  // of a CR LF line end and loses it; such content gets CR LF.
  std::string out = Header() + fmt::format("<</Length {}>>stream\r{}", content.size(),
                                           content.starts_with('\n') ? "\n" : "");
  out.reserve(out.size() + content.size() + 20);
  out += content;
  return out + "\rendstream\r" + "endobj\r";
}

int PDF::AddObject(std::shared_ptr<PDFObject> object) {
  Objects.push_back(object);
  const int number = static_cast<int>(Objects.size()) + 1;
  object->SetID(number);
  if (auto root = std::dynamic_pointer_cast<PDFRoot>(object)) Root = root;
  if (auto info = std::dynamic_pointer_cast<PDFInfo>(object)) Info = info;
  return number;
}

std::string PDF::creationDate() {
  if (!createdAt) createdAt = std::chrono::system_clock::now();
  const tm& p = Local(*createdAt).parts;
  return fmt::format("D:{}{:02}{:02}{:02}{:02}{:02}-00'00'", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour,
                     p.tm_min, p.tm_sec);
}

std::string FormatCreatedAt(std::chrono::system_clock::time_point t) {
  const LocalTime lt = Local(t);
  const tm& p = lt.parts;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,
                                p.tm_hour, p.tm_min, p.tm_sec);
  if (lt.nanos != 0) {
    std::string fraction = fmt::format("{:09}", lt.nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  const long offset = p.tm_gmtoff / 60;
  out += fmt::format(" {}{:02}{:02} {}", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60,
                     p.tm_zone ? p.tm_zone : "");
  return out;
}

base::Result<std::shared_ptr<PDFMetadata>> PDF::newMetadata() {
  auto metadata = std::make_shared<PDFMetadata>();
  metadata->Title = Title;
  metadata->DocumentID = ID;
  metadata->CreatedAt = FormatCreatedAt(*createdAt);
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
  pdf->createdAt = std::chrono::system_clock::now();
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
    raw = "\xFE\xFF";
    auto unit = [&](uint32_t u) {
      raw += static_cast<char>(u >> 8);
      raw += static_cast<char>(u & 0xFF);
    };
    for (size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      size_t len = base::DecodeUtf8(text, i, &cp);
      if (len == 0) {
        cp = 0xFFFD;
        len = 1;
      }
      i += len;
      if (cp >= 0x10000) {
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

void pdfWriter::write(std::string_view bytes) {
  if (err) return;
  buf.append(bytes);
  pos += static_cast<int64_t>(bytes.size());
  if (buf.size() >= 4096) err = Flush();
}

base::Error pdfWriter::Flush() {
  if (err) return err;
  if (buf.empty()) return {};
  err = base::WriteString(*out, buf);
  buf.clear();
  return err;
}

base::Error pdfWriter::writeObject(PDFObject& object) {
  offsets.push_back(pos);
  ASSIGN_OR_RETURN(std::string bytes, object.Bytes());
  write(bytes);
  return {};
}

void pdfWriter::writeXrefTable() {
  startxref = pos;
  objCount = static_cast<int>(offsets.size()) + 2;
  std::string table = fmt::format("xref\r0 {}\r{:010} 65535 f\r{:010} 00000 f\r", objCount, 0, 0);
  for (int64_t offset : offsets) table += fmt::format("{:010} 00000 n\r", offset);
  write(table);
}

base::Error pdfWriter::writeTrailer() {
  std::string id = PDF->ID;
  std::erase(id, '-');
  write(fmt::format("trailer\r<</Size {}/Root {} 0 R/Info {} 0 R/ID[<{}><{}>]>>\rstartxref\r{}\r%%EOF\r", objCount,
                    PDF->Root ? PDF->Root->ID() : 0, PDF->Info ? PDF->Info->ID() : 0, id, id, startxref));
  return {};
}

base::Error pdfWriter::Write() {
  if (!PDF) return ErrNoPDF;
  buffered = true;
  write("%PDF-1.5\r");
  write("%\xE2\xE3\xCF\xD3\r\n");
  for (const auto& object : PDF->Objects) {
    if (base::Error failed = writeObject(*object)) return base::Wrap(failed, "error writing pdf object");
  }
  writeXrefTable();
  RETURN_IF_ERROR(writeTrailer());
  return Flush();
}

base::Error pdfWriter::Close() {
  if (buffered) RETURN_IF_ERROR(Flush());
  if (auto* closer = dynamic_cast<base::Closer*>(out)) return closer->Close();
  return {};
}

}  // namespace files::illustrator
