// Opens arbitrary bytes as an archive and reads every entry: any input must
// give entries or an error, never a crash or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/zip/entry_path.h"
#include "foundation/zip/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace foundation::zip;
  BytesReaderAt source(std::as_bytes(std::span(data, size)));
  auto reader = Reader::New(&source, static_cast<int64_t>(size));
  if (!reader) return 0;
  std::byte buf[4096];
  for (const File& f : (*reader)->File()) {
    (void)PathUnder("/tmp/extract", f.Name());
    (void)f.Header().FileInfo();
    auto rc = f.Open();
    if (!rc) continue;
    while ((*rc)->Read(buf)) {
    }
    (void)(*rc)->Close();
  }
  return 0;
}
