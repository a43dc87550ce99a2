/*
 * Builds small PDF models in memory, writes them out and compares the bytes with exact expected
 * text. Where bytes alone prove little, the output goes through qpdf or Python's XML parser, so
 * both tools must be installed for these tests to pass. The layout test reads the cross-reference
 * table back by fixed widths, so a change to separators or entry format has to be matched in its
 * arithmetic.
 */
#include "files/illustrator/pdf_writer.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/uuid.h"
#include "files/varnel/varnelv3/file.h"
#include "testutil/testutil.h"

namespace files::illustrator {
namespace {

// Needs neither Flush nor Close, because Write returns only once the complete file has reached the
// string. A failed write is recorded as a non-fatal failure, and the caller still gets whatever
// was written.
std::string WriteModel(const std::shared_ptr<PDF>& pdf) {
  base::StringWriter out;
  pdfWriter w(&out);
  w.PDF = pdf;
  EXPECT_FALSE(w.Write());
  return out.str();
}

TEST(PdfWriterTest, LayoutOfTheBareModel) {
  auto pdf = NewPDF("00112233-4455-6677-8899-aabbccddeeff", "T").value();
  const std::string file = WriteModel(pdf);
  EXPECT_TRUE(file.starts_with("%PDF-1.5\r%\xE2\xE3\xCF\xD3\r\n"));
  EXPECT_EQ(file.substr(16, 8), "2 0 obj\r");
  // Objects 2 to 6 in order; the xref offsets point at them.
  const char* kinds[] = {"<</Metadata 3 0 R/Pages 4 0 R/Type/Catalog>>", "<</Length ", "<</Count 1/Kids[5 0 R]/Type/Pages>>",
                         "<</Parent 4 0 R/Type/Page>>", "<</Title(T)>>"};
  // Seven entries cover numbers 0 to 6. Number 1 is not used by the model, so it has a free entry
  // like number 0.
  const size_t xref = file.find("xref\r0 7\r0000000000 65535 f\r0000000000 00000 f\r");
  ASSERT_NE(xref, std::string::npos);
  for (int n = 2; n <= 6; ++n) {
    // The table's two heading lines take 9 bytes and each entry 19, so object 2's entry starts at
    // 9 + 2 * 19 = 47. Only its first 10 characters, the offset, are parsed.
    const size_t offset = std::stoul(file.substr(xref + 47 + (n - 2) * 19, 10));
    EXPECT_EQ(file.substr(offset, file.find('\r', offset) - offset + 1), std::to_string(n) + " 0 obj\r");
    EXPECT_EQ(file.compare(file.find('\r', offset) + 1, strlen(kinds[n - 2]), kinds[n - 2]), 0) << n;
  }
  EXPECT_NE(file.find("trailer\r<</Size 7/Root 2 0 R/Info 6 0 R/ID[<00112233445566778899aabbccddeeff>"
                      "<00112233445566778899aabbccddeeff>]>>\rstartxref\r" +
                      std::to_string(xref) + "\r%%EOF\r"),
            std::string::npos);
  // No clock is read: without a stored time there is no date.
  EXPECT_EQ(file.find("/CreationDate"), std::string::npos);
  EXPECT_EQ(file.find("Date>"), std::string::npos);
  // A second model from the same arguments must give identical bytes, which any random id or clock
  // value would break.
  EXPECT_EQ(WriteModel(NewPDF("00112233-4455-6677-8899-aabbccddeeff", "T").value()), file);

  testutil::TempDir tmp;
  testutil::WriteFileOrDie(tmp / "a.pdf", file);
  testutil::MustRun("qpdf --check '" + (tmp / "a.pdf").string() + "'");
}

TEST(PdfWriterTest, XmpTemplate) {
  const std::string_view tmpl = AIMetaTemplate();
  EXPECT_EQ(tmpl.size(), 1389u);
  EXPECT_EQ(std::count(tmpl.begin(), tmpl.end(), '\n'), 32);
  EXPECT_EQ(tmpl.find('\r'), std::string_view::npos);
  EXPECT_TRUE(tmpl.ends_with("<?xpacket end=\"w\"?>\n"));

  // The filled packet is XML whatever the title holds; its dates are XMP's.
  PDFMetadata meta;
  meta.Title = "a<b&\"c\"";
  meta.DocumentID = "00112233-4455-6677-8899-aabbccddeeff";
  meta.CreatedAt = XMPDate("D:20240305140709+01'00'");
  meta.ModifiedAt = XMPDate("D:20240306");
  testutil::TempDir tmp;
  // The parser rejects text that is not well-formed, so a missed escape fails here. The list
  // follows document order, so the expected strings also fix the order of the properties.
  auto fields = [&](const std::string& xml) {
    testutil::WriteFileOrDie(tmp / "x.xml", xml);
    return testutil::MustRun(
        "python3 -c 'import sys,xml.etree.ElementTree as E; r=E.parse(sys.argv[1]).getroot(); "
        "print([(e.tag.split(\"}\")[1], e.text) for e in r.iter() if e.tag.endswith((\"}li\", \"Date\", \"ID\"))])' " +
        (tmp / "x.xml").string());
  };
  // MetadataDate repeats the creation date, and the empty InstanceID falls back to DocumentID.
  EXPECT_EQ(fields(meta.xmlBytes()),
            "[('li', 'a<b&\"c\"'), ('ModifyDate', '2024-03-06'), ('CreateDate', '2024-03-05T14:07:09+01:00'), "
            "('MetadataDate', '2024-03-05T14:07:09+01:00'), "
            "('DocumentID', 'uuid:00112233-4455-6677-8899-aabbccddeeff'), "
            "('InstanceID', 'uuid:00112233-4455-6677-8899-aabbccddeeff')]\n");
  // Without a time the date properties are left out.
  meta.CreatedAt.clear();
  meta.ModifiedAt.clear();
  meta.InstanceID = "i";
  EXPECT_EQ(fields(meta.xmlBytes()),
            "[('li', 'a<b&\"c\"'), ('DocumentID', 'uuid:00112233-4455-6677-8899-aabbccddeeff'), "
            "('InstanceID', 'uuid:i')]\n");
}

TEST(PdfWriterTest, DatesAndIds) {
  struct Case {
    std::string_view in, out;
  } dates[] = {
      {"D:20100114141150Z", "2010-01-14T14:11:50Z"},
      {"D:20150923111132+02'00'", "2015-09-23T11:11:32+02:00"},
      {"D:20150923111132-05'30", "2015-09-23T11:11:32-05:30"},
      {"D:201509231111", "2015-09-23T11:11"},
      {"D:2015092311", "2015-09-23"},
      {"D:2015", "2015"},
      {"20150923", "2015-09-23"},
      {"D:nonsense", ""},
      {"", ""},
  };
  // An hour without minutes is dropped, as "D:2015092311" shows, while minutes without seconds are
  // kept.
  for (const auto& c : dates) EXPECT_EQ(XMPDate(c.in), c.out) << c.in;
  EXPECT_EQ(AsUUID("00112233-4455-6677-8899-aabbccddeeff"), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(AsUUID("00112233445566778899AABBCCDDEEFF"), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_TRUE(base::IsUUID(AsUUID("ab")));
  EXPECT_EQ(AsUUID("ab"), AsUUID("ab"));
  EXPECT_NE(AsUUID("ab"), AsUUID("ac"));
}

TEST(PdfWriterTest, StringsReadBackByQpdf) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "(plain)"},
      {"a(b)c\\", "(a\\(b\\)c\\\\)"},
      {"l1\r\nl2", "(l1\\r\\nl2)"},
      {"\xC3\xA9", std::string_view("(\xFE\xFF\x00\xE9)", 6)},
  };
  // The last expected value carries an explicit length of 6, since its UTF-16 text holds a zero
  // byte that would otherwise end the literal early.
  for (const auto& c : cases) EXPECT_EQ(PDFString(c.in), std::string(c.out)) << c.in;

  auto pdf = NewPDF("ab", "caf\xC3\xA9 (1").value();
  auto metadata = varnel::varnelv3::NewFile()->NewMetadata();
  metadata->SetName("x)y\\z(").SetProjectID("p");
  auto dict = std::make_shared<PDFVarnelMetadata>();
  dict->VarnelMetadata = metadata;
  pdf->Info->VarnelMetadata = dict;
  // The information dictionary refers to this object by number, so it must be added before
  // writing. With five objects already present it becomes number 7.
  pdf->AddObject(dict);
  testutil::TempDir tmp;
  testutil::WriteFileOrDie(tmp / "a.pdf", WriteModel(pdf));
  const std::string out = testutil::MustRun(
      "qpdf --json '" + (tmp / "a.pdf").string() +
      "' | python3 -c 'import json,sys; o=json.load(sys.stdin)[\"qpdf\"][1]; "
      "i=o[\"obj:\"+o[\"trailer\"][\"value\"][\"/Info\"]][\"value\"]; "
      "m=o[\"obj:\"+i[\"/VarnelMetadata\"]][\"value\"]; print(i[\"/Title\"], m[\"/name\"], m[\"/projectId\"])'");
  // qpdf puts "u:" before text strings. The metadata values hold their own double quotes, the
  // title does not.
  EXPECT_EQ(out, "u:caf\xC3\xA9 (1 u:\"x)y\\z(\" u:\"p\"\n");
}

TEST(PdfWriterTest, Failures) {
  base::StringWriter out;
  pdfWriter w(&out);
  EXPECT_TRUE(base::Is(w.Write(), ErrNoPDF));
  EXPECT_TRUE(out.str().empty());

  class Broken : public base::Writer {
   public:
    base::Result<size_t> Write(std::span<const std::byte>) override { return std::unexpected(base::ErrShortWrite); }
  } broken;
  pdfWriter failing(&broken);
  failing.PDF = NewPDF("id", "t").value();
  // Output is buffered, so the sink may fail only at the last flush; Write must still return that
  // error.
  EXPECT_TRUE(base::Is(failing.Write(), base::ErrShortWrite));
}

}  // namespace
}  // namespace files::illustrator
