// The scanner and the parser over arbitrary pack bytes: both from a source
// that can seek and, with an in-memory storage, from one that cannot.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/io.h"
#include "gitengine/plumbing/format/idxfile/writer.h"
#include "gitengine/plumbing/format/packfile/parser.h"
#include "gitengine/plumbing/format/packfile/scanner.h"
#include "gitengine/storage/memory/object_storage.h"

using namespace gitengine::plumbing::format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> pack(reinterpret_cast<const std::byte*>(data), size);
  {
    packfile::BytesReadSeeker source(pack);
    packfile::Scanner scanner(&source);
    idxfile::Writer index;
    auto parser = packfile::Parser::New(&scanner, {&index});
    if (parser && (*parser)->Parse()) (void)index.Index();
  }
  {
    base::BytesReader source(pack);
    packfile::Scanner scanner(&source);
    gitengine::storage::memory::ObjectStorage storage;
    auto parser = packfile::Parser::NewWithStorage(&scanner, &storage, {});
    if (parser) (void)(*parser)->Parse();
  }
  {
    // Header by header, as the random access reads.
    packfile::BytesReadSeeker source(pack);
    packfile::Scanner scanner(&source);
    for (int i = 0; i < 64; ++i) {
      auto h = scanner.NextObjectHeader();
      if (!h) break;
    }
    (void)scanner.Checksum();
  }
  return 0;
}
