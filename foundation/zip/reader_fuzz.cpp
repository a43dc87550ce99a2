// Opens arbitrary bytes as an archive and reads every entry: any input must
// give entries or an error, never a crash or an unbounded allocation; a walk
// of the directory meets the same entries or the same error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/zip/entry_path.h"
#include "foundation/zip/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace foundation::zip;
  BytesReaderAt source(std::as_bytes(std::span(data, size)));
  auto reader = Reader::New(&source, static_cast<int64_t>(size));
  auto walk = DirectoryWalk::New(&source, static_cast<int64_t>(size));
  if (!reader) {
    if (walk || walk.error().Message() != reader.error().Message()) __builtin_trap();
    return 0;
  }
  if (!walk) __builtin_trap();
  const std::vector<File>& files = (*reader)->File();
  const auto same_offset = [](const File& a, const File& b) {
    const base::Result<int64_t> x = a.DataOffset(), y = b.DataOffset();
    return x ? y && *x == *y : !y && x.error().Message() == y.error().Message();
  };
  size_t at = 0;
  const base::Error walked = (*walk)->ForEach([&](const File& f) {
    if (at == files.size() || f.Name() != files[at].Name() || f.Extra() != files[at].Extra() ||
        f.CompressedSize64() != files[at].CompressedSize64() || !same_offset(f, files[at])) {
      __builtin_trap();
    }
    ++at;
    return base::Error();
  });
  if (walked || at != files.size()) __builtin_trap();
  std::byte buf[4096];
  for (const File& f : files) {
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
