// What the Illustrator reader takes from the PDF around a document's private
// data, as qpdf reads it. The reading is done by a module of its own
// (varnel-illustrator-pdf.so beside the program), opened the first time a
// document is read: qpdf and the TLS libraries it stands on are then loaded
// only by the runs that read one. Programs and the module are built together,
// so the record below crosses between them as it is; the module's one entry
// point gives a table of plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace files::illustrator::pdf {

// A stream's decoded data, or why it could not be had.
struct Stream {
  std::string data;
  std::optional<std::string> error;
};

// The first repair qpdf made while reading: the object or offset it names and
// what it says.
struct Repair {
  std::string object;
  long long offset = 0;
  std::string detail;
};

// What the reader takes, in the order that it reads it: the opening, the
// document's name and versions, the metadata stream, the private data blocks,
// the repairs made so far, then what is kept of the PDF itself.
struct Document {
  // The failure to open the file and find its parts (qpdf's text); the
  // rest is then left empty.
  std::optional<std::string> open_error;

  std::optional<std::string> id;     // the first ID string of the trailer, its bytes
  std::optional<std::string> title;  // the information dictionary's title, as UTF-8
  std::optional<long long> creator_version, roundtrip_version, stream_type, blocks;

  Stream meta;  // /AIMetaData
  // /AIPrivateData1 to /AIPrivateData<blocks> joined, read only when the
  // metadata was; on a failure, the number of the block that failed (from 1)
  // and why.
  std::string private_data;
  long long failed_block = 0;
  std::optional<std::string> block_error;

  // The first repair up to here: decoding the metadata and private data
  // counts, what is read below does not.
  std::optional<Repair> repair;

  // The failure to read the parts below (qpdf's text); they are then empty.
  std::optional<std::string> kept_error;
  // The information dictionary's text entries but the title, keys without
  // their slash, in key order, as UTF-8.
  std::vector<std::pair<std::string, std::string>> info;
  // The first page's boxes that are four numbers, by name without the slash.
  std::vector<std::pair<std::string, std::vector<double>>> boxes;
  Stream xmp;  // the catalog's /Metadata
};

// The module's entry table.
struct Module {
  uint32_t version;  // kModuleVersion of the module's build
  void (*read)(const char* path, Document* out);
};

inline constexpr uint32_t kModuleVersion = 1;

// The module file's name, and the name of its entry point, a function
// without arguments that returns a pointer to the module's table.
inline constexpr const char* kModuleFile = "varnel-illustrator-pdf.so";
inline constexpr const char* kModuleEntry = "varnel_illustrator_pdf_module";

}  // namespace files::illustrator::pdf
