#include "files/sketch/writer.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/fs.h"
#include "files/sketch/internal/entries.h"
#include "foundation/tracing/tracing.h"

namespace files::sketch {

namespace json = base::json;
namespace fs = std::filesystem;
using fileapi::File;

namespace {

// Every entry read and encoded on the caller's task, in the package's order
// (the zip writer codes them on tasks of its own).
class SketchWriter : public internal::EntryWriter {
 public:
  using EntryWriter::EntryWriter;

  base::Error Write(const base::Context& ctx) override;

 private:
  base::Error WritePages(internal::PageRefs& refs);
  base::Error WriteResources();

  // One buffer for every entry.
  std::string buffer_;
};

base::Error SketchWriter::Write(const base::Context& ctx) {
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "files.sketch.Write");
  struct Finish {
    std::shared_ptr<foundation::tracing::Span> span;
    ~Finish() { span->Finish(); }
  } finish{span};
  if (!HasZipWriter()) return ErrNoZipWriter;
  RETURN_IF_ERROR(FetchManifest());

  RETURN_IF_ERROR(WriteUser());
  internal::PageRefs refs;
  RETURN_IF_ERROR(WritePages(refs));
  const json::Map doc = NewDocument();
  std::mutex unshared;
  for (const internal::DocumentPart& part : DocumentParts()) part(doc, unshared);
  RETURN_IF_ERROR(WriteDocument(doc, refs, buffer_));
  RETURN_IF_ERROR(WriteMeta(refs, buffer_));
  RETURN_IF_ERROR(WriteResources());
  RETURN_IF_ERROR(WriteWorkspace(/*report_unreadable=*/true, buffer_));
  ReportAnyDataErrors();
  return Close();
}

base::Error SketchWriter::WritePages(internal::PageRefs& refs) {
  for (const std::shared_ptr<fileapi::Page>& page : manifest_->Pages()) {
    if (page->Type() == "library") continue;
    std::optional<internal::PageStart> start = ReadPage(*page);
    if (!start) continue;
    const std::vector<std::shared_ptr<fileapi::PageItem>> items = page->Items();
    std::vector<internal::LayerEntry> layers;
    layers.reserve(items.size());
    for (const std::shared_ptr<fileapi::PageItem>& item : items) {
      if (std::optional<internal::LayerEntry> layer = ReadLayer(*item, /*restore_later=*/true)) {
        layers.push_back(std::move(*layer));
      }
    }
    refs.doc_page_ids.push_back(page->ID());
    RETURN_IF_ERROR(FinishPage(*page, *start, std::move(layers), refs.meta_page_refs, buffer_));
  }
  return {};
}

base::Error SketchWriter::WriteResources() {
  ASSIGN_OR_RETURN(const internal::FontFiles fonts, ReadFontFiles());
  for (const auto& [id, resource] : manifest_->Resources()) RETURN_IF_ERROR(WriteResource(*resource, fonts));
  return {};
}

}  // namespace

std::shared_ptr<fileapi::Writer> NewWriter(std::shared_ptr<File> file, base::Writer* out) {
  return std::make_shared<SketchWriter>(std::move(file), out);
}

base::Error WriteToPath(const base::Context& ctx, std::shared_ptr<File> file, const fs::path& path) {
  return base::ReplaceFile(path, base::TempPathBeside(path),
                           [&](base::File& out) { return NewWriter(file, &out)->Write(ctx); });
}

}  // namespace files::sketch
