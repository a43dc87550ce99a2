// The small PDF writer of .ai files: a model of exactly the indirect objects
// such a file needs (catalog, XMP stream, a page tree with one page, the
// information dictionary, the working-copy metadata, Illustrator's page piece
// and private data with its streams), written as PDF 1.5 text with CR line
// ends, without compression, object streams or incremental updates.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "files/fileapi/metadata.h"

namespace files::illustrator {

inline const base::Error ErrNoPDF = base::Error::New("error writing pdf, no pdf initialized");

// One indirect object. Reading and writing go through its content buffer
// (the data of a stream; empty for the others).
class PDFObject : public base::Reader, public base::Writer {
 public:
  // The object's complete serialised text.
  [[nodiscard]] virtual base::Result<std::string> Bytes() = 0;
  virtual int ID() const = 0;
  virtual void SetID(int id) = 0;
};

// What every kind shares: its number and content buffer.
class pdfObject : public PDFObject {
 public:
  int ID() const override { return id; }
  void SetID(int new_id) override { id = new_id; }
  // At the end: 0 and ErrEOF, or 0 and no error for an empty `dst`.
  base::Result<size_t> Read(std::span<std::byte> dst) override;
  base::Result<size_t> Write(std::span<const std::byte> src) override;

 protected:
  // "<id> 0 obj\r"
  std::string Header() const;
  // The bytes not yet read.
  std::string_view Unread() const { return std::string_view(data).substr(read_pos); }

  int id = 0;
  std::string data;
  size_t read_pos = 0;
};

class PDFMetadata;
class PDFPages;
class PDFPage;
class PDFVarnelMetadata;
class PDFIllustratorPrivateData;

class PDFRoot : public pdfObject {
 public:
  base::Result<std::string> Bytes() override;
  std::shared_ptr<PDFMetadata> Metadata;
  std::shared_ptr<PDFPages> Pages;
};

// The XMP packet; its content buffer holds the filled template, or the
// packet of the file that the document was read from.
class PDFMetadata : public pdfObject {
 public:
  base::Result<std::string> Bytes() override;
  // The template filled with the stream's fields, XML-escaped; the three
  // date properties are left out while CreatedAt is empty.
  std::string xmlBytes() const;
  // Puts `packet` in place of the content.
  void SetPacket(std::string packet);
  // CreatedAt and ModifiedAt in XMP's date form ("2010-01-14T14:11:50Z").
  std::string Title, DocumentID, InstanceID, CreatedAt, ModifiedAt;
};

class PDFPages : public pdfObject {
 public:
  base::Result<std::string> Bytes() override;
  uint32_t Count = 0;
  std::vector<std::shared_ptr<PDFPage>> Kids;
};

// A key of the page's piece dictionary and the object it refers to.
struct PDFPiece {
  std::string Name;
  std::shared_ptr<PDFObject> Value;
};

// Part of its page, never an indirect object of its own.
struct PDFPieceInfo {
  std::optional<PDFPiece> Piece;
};

// A page box: its name ("MediaBox") and its four numbers.
struct PDFBox {
  std::string Name;
  std::array<double, 4> Rect{};
};

class PDFPage : public pdfObject {
 public:
  base::Result<std::string> Bytes() override;
  PDFPieceInfo PieceInfo;
  std::weak_ptr<PDFPages> Parent;
  std::vector<PDFBox> Boxes;
};

class PDFInfo : public pdfObject {
 public:
  base::Result<std::string> Bytes() override;
  // The dates as PDF date texts; an empty one is left out.
  std::string CreationDate, Title;
  // Further text entries (Creator, Producer, ModDate...) by name.
  std::map<std::string, std::string> Entries;
  std::shared_ptr<PDFVarnelMetadata> VarnelMetadata;
};

// The document's working-copy metadata as a dictionary of strings.
class PDFVarnelMetadata : public pdfObject {
 public:
  base::Result<std::string> Bytes() override;
  std::shared_ptr<fileapi::Metadata> VarnelMetadata;
};

// Illustrator's page piece dictionary.
class PDFIllustrator : public pdfObject {
 public:
  base::Result<std::string> Bytes() override;
  std::shared_ptr<PDFIllustratorPrivateData> PrivateData;
};

class PDFIllustratorPrivateData : public pdfObject {
 public:
  base::Result<std::string> Bytes() override;
  std::shared_ptr<PDFObject> MetaData;
  std::vector<std::shared_ptr<PDFObject>> Data;
  std::string ContainerVersion, CreatorVersion, RoundtripVersion;
  // Written when set: 1 says the blocks hold zlib-compressed text.
  std::optional<int64_t> RoundtripStreamType;
};

// A stream of raw bytes.
class PDFData : public pdfObject {
 public:
  base::Result<std::string> Bytes() override;
};

// The model of one file.
class PDF {
 public:
  // Numbers the object (the new length of Objects plus 1) and keeps it; an
  // added catalog or information dictionary becomes Root or Info.
  int AddObject(std::shared_ptr<PDFObject> object);
  // "D:YYYYMMDDHHMMSS-00'00'" of the creation time in the local zone;
  // empty while no creation time is set (no clock is read: a document is
  // written the same way every time).
  std::string creationDate();

  std::string ID;
  std::string Title;
  std::vector<std::shared_ptr<PDFObject>> Objects;
  std::shared_ptr<PDFRoot> Root;
  std::shared_ptr<PDFInfo> Info;
  std::optional<std::chrono::system_clock::time_point> createdAt;

 private:
  friend base::Result<std::shared_ptr<PDF>> NewPDF(std::string_view id, std::string_view title);
  base::Result<std::shared_ptr<PDFMetadata>> newMetadata();
  std::shared_ptr<PDFPages> newPages();
  std::shared_ptr<PDFPage> newPDFPage();
};

// The model with objects 2 to 6: catalog, XMP stream, page tree, its page and
// the information dictionary.
[[nodiscard]] base::Result<std::shared_ptr<PDF>> NewPDF(std::string_view id, std::string_view title);

// The XMP template, "pdf_ai_meta.xml.tmpl", before filling.
std::string_view AIMetaTemplate();

// A PDF date ("D:20150923111132+02'00'", parts from the month on optional)
// in XMP's form ("2015-09-23T11:11:32+02:00"); empty when it is none.
std::string XMPDate(std::string_view pdf_date);

// A UUID made from the SHA-1 of `name` (the layout of version 5): the same
// name gives the same id on every call.
std::string NameUUID(std::string_view name);

// A UUID in its hyphenated form: one already so, or 32 hexadecimal digits
// with the hyphens put in; otherwise the text made into a UUID by NameUUID.
std::string AsUUID(std::string_view id);

// A PDF literal string, parentheses included: "\", "(", ")", CR and LF
// escaped, and UTF-16BE with a byte-order mark when the text is not ASCII.
std::string PDFString(std::string_view text);

// Writes one model onto one output stream, through a 4096-byte buffer.
class pdfWriter {
 public:
  // `out` is not owned; Close closes it when it is a base::Closer.
  explicit pdfWriter(base::Writer* out) : out(out) {}

  // Writes the whole file; the complete file has reached `out` on return.
  [[nodiscard]] base::Error Write();
  [[nodiscard]] base::Error Flush();
  [[nodiscard]] base::Error Close();

  std::shared_ptr<::files::illustrator::PDF> PDF;
  std::vector<int64_t> offsets;
  int64_t startxref = 0;
  int objCount = 0;
  int64_t pos = 0;

 private:
  [[nodiscard]] base::Error writeObject(PDFObject& object);
  void writeXrefTable();
  [[nodiscard]] base::Error writeTrailer();
  void write(std::string_view bytes);

  base::Writer* out;
  std::string buf;
  bool buffered = false;
  base::Error err;
};

inline std::unique_ptr<pdfWriter> NewPDFWriter(base::Writer* out) { return std::make_unique<pdfWriter>(out); }

}  // namespace files::illustrator
