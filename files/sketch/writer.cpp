#include "files/sketch/writer.h"

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/file.h"
#include "base/fs.h"
#include "files/sketch/internal/entries.h"
#include "foundation/tracing/tracing.h"

namespace files::sketch {

namespace json = base::json;
namespace fs = std::filesystem;
using fileapi::File;

namespace {

// Every entry in the package's order, encoded on the caller's task; a task
// reads the next page ahead, and the zip writer codes the entries on tasks of
// its own.
class SketchWriter : public internal::EntryWriter {
 public:
  using EntryWriter::EntryWriter;

  base::Error Write(const base::Context& ctx) override;

 private:
  // A page's objects, read for FinishPage; no start when it cannot be read.
  struct ReadPageObjects {
    std::optional<internal::PageStart> start;
    std::vector<internal::LayerEntry> layers;
  };
  ReadPageObjects ReadObjects(const base::Context& ctx, fileapi::Page& page);
  base::Error WritePages(const base::Context& ctx, internal::PageRefs& refs);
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
  RETURN_IF_ERROR(WritePages(span_ctx, refs));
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

SketchWriter::ReadPageObjects SketchWriter::ReadObjects(const base::Context& ctx, fileapi::Page& page) {
  ReadPageObjects read;
  read.start = ReadPage(page);
  if (!read.start) return read;
  const std::vector<std::shared_ptr<fileapi::PageItem>> items = page.Items();
  read.layers.reserve(items.size());
  for (const std::shared_ptr<fileapi::PageItem>& item : items) {
    if (ctx.Err()) break;  // the page is not written: the taker sees the context end
    if (std::optional<internal::LayerEntry> layer = ReadLayer(*read.start, *item, /*restore_later=*/true)) {
      read.layers.push_back(std::move(*layer));
    }
  }
  return read;
}

base::Error SketchWriter::WritePages(const base::Context& ctx, internal::PageRefs& refs) {
  std::vector<std::shared_ptr<fileapi::Page>> pages;
  for (const std::shared_ptr<fileapi::Page>& page : manifest_->Pages()) {
    if (page->Type() != "library") pages.push_back(page);
  }
  // The pages' objects are read on one task of its own, a page ahead of the
  // one encoded: a document read from its stored tree is decoded as it is
  // written, and reading took as long as the rest; a task started for each
  // page cost a tenth of the time on documents of many small pages. The
  // hand-over waits for the taker, so that two pages at most are held
  // decoded.
  base::Channel<ReadPageObjects> read;
  // A caller who gave up ends the reading and the writing between layers.
  auto [read_ctx, cancel] = base::WithCancel(ctx);
  std::jthread reader([&, read_ctx = read_ctx] {
    for (const std::shared_ptr<fileapi::Page>& page : pages) {
      if (read.Send(read_ctx, ReadObjects(read_ctx, *page))) return;
    }
  });
  // Ends the reader's wait on every way out, before it is joined.
  struct Stop {
    base::CancelFunc cancel;
    ~Stop() { cancel(); }
  } stop{cancel};
  for (const std::shared_ptr<fileapi::Page>& page : pages) {
    ASSIGN_OR_RETURN(ReadPageObjects current, read.Receive(read_ctx));
    RETURN_IF_ERROR(read_ctx.Err());
    if (!current.start) continue;
    refs.doc_page_ids.push_back(page->ID());
    RETURN_IF_ERROR(
        FinishPage(read_ctx, *page, *current.start, std::move(current.layers), refs.meta_page_refs, buffer_));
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
