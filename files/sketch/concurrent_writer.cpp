#include "files/sketch/concurrent_writer.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/pool.h"
#include "files/sketch/internal/entries.h"
#include "files/sketch/internal/worker_pool.h"
#include "files/sketch/v2/processor.h"
#include "files/sketch/writer.h"
#include "foundation/tracing/tracing.h"

namespace files::sketch {

namespace json = base::json;

namespace {

constexpr int kMainWorkers = 16;
constexpr int kPageWorkers = 4;
constexpr int kItemWorkers = 4;

class ConcurrentWriter : public internal::EntryWriter {
 public:
  using EntryWriter::EntryWriter;

  base::Error Write(const base::Context& ctx) override;

 private:
  base::Error WritePages(const base::Context& ctx, internal::PageRefs& refs);
  base::Error WritePage(const base::Context& ctx, fileapi::Page& page, size_t position, std::vector<bool>& recorded,
                        internal::PageRefs& refs);
  // document.json: its parts on the main pool, counted down on `parts_read`
  // once each has read its objects (also when it never ran).
  base::Error WriteDocument(internal::WorkerPool& pool, const internal::PageRefs& refs,
                            const std::shared_ptr<std::latch>& parts_read);
  base::Error WriteResources(internal::WorkerPool& pool, const internal::FontFiles& fonts,
                             const std::shared_ptr<std::latch>& parts_read);

  std::mutex page_mu_;  // the pages recorded and their meta.json references
  // The buffers that pages are encoded in, kept from page to page: a page's
  // text runs to megabytes, and growing a fresh one for every page took a
  // fifth of the write.
  base::Pool<std::string> page_buffers_{kPageWorkers};
};

base::Error ConcurrentWriter::Write(const base::Context& ctx) {
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "files.sketch.WriteConcurrently");
  struct Finish {
    std::shared_ptr<foundation::tracing::Span> span;
    ~Finish() { span->Finish(); }
  } finish{span};
  if (!HasZipWriter()) return ErrNoZipWriter;

  // What the tasks share lives until every task has ended: the pool is
  // joined on every way out before these go.
  internal::PageRefs refs;
  base::Result<internal::FontFiles> fonts;
  const auto parts_read = std::make_shared<std::latch>(1);
  // A failure ends the context of the tasks still running, so that their
  // waits end too.
  auto [task_ctx, cancel] = base::WithCancel(ctx);
  internal::WorkerPool pool(kMainWorkers);
  struct Stop {
    base::CancelFunc cancel;
    internal::WorkerPool& pool;
    ~Stop() {
      cancel();
      pool.Join();
    }
  } stop{cancel, pool};
  pool.Start();

  RETURN_IF_ERROR(FetchManifest());
  RETURN_IF_ERROR(WriteUser());
  RETURN_IF_ERROR(WritePages(task_ctx, refs));

  // The font references are read here, before the document task may give
  // them new ids, so that no font item is read by two tasks at once.
  fonts = ReadFontFiles();
  if (!pool.Async([&] { return WriteDocument(pool, refs, parts_read); })) parts_read->count_down();
  pool.Async([&] {
    std::string buffer;
    return WriteMeta(refs, buffer);
  });
  pool.Async([&]() -> base::Error {
    if (!fonts) return fonts.error();
    return WriteResources(pool, *fonts, parts_read);
  });
  pool.Async([&] {
    std::string buffer;
    return WriteWorkspace(/*report_unreadable=*/false, buffer);
  });
  RETURN_IF_ERROR(pool.Wait(task_ctx));
  ReportAnyDataErrors();
  return Close();
}

base::Error ConcurrentWriter::WritePages(const base::Context& ctx, internal::PageRefs& refs) {
  std::vector<std::shared_ptr<fileapi::Page>> pages;
  for (const std::shared_ptr<fileapi::Page>& page : manifest_->Pages()) {
    if (page->Type() != "library") pages.push_back(page);
  }
  std::vector<bool> recorded(pages.size());
  // The first failure ends the other pages' waits for their layers.
  auto [pages_ctx, cancel] = base::WithCancel(ctx);
  internal::WorkerPool pool(kPageWorkers);
  pool.Start();
  for (size_t i = 0; i < pages.size(); ++i) {
    if (!pool.Async([&, i] { return WritePage(pages_ctx, *pages[i], i, recorded, refs); })) break;
  }
  base::Error err = pool.Wait(pages_ctx);
  cancel();
  pool.Join();
  if (err) return err;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (recorded[i]) refs.doc_page_ids.push_back(pages[i]->ID());
  }
  return {};
}

base::Error ConcurrentWriter::WritePage(const base::Context& ctx, fileapi::Page& page, size_t position,
                                        std::vector<bool>& recorded, internal::PageRefs& refs) {
  std::optional<internal::PageStart> start = ReadPage(page);
  if (!start) return {};
  const std::vector<std::shared_ptr<fileapi::PageItem>> items = page.Items();
  // Layers by their place on the page: two items with one id keep their own.
  // Each item worker takes the next item that no worker has taken, so that
  // each item is read by one task and each place is written by one: a page
  // of thousands of small layers handed over one by one spent more on
  // waking the workers than on reading the layers. The layers are restored
  // as they are encoded, as by the sequential writer.
  std::vector<std::optional<internal::LayerEntry>> layers(items.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};  // set once the wait has ended: the items left are not read
  internal::WorkerPool pool(kItemWorkers);
  pool.Start();
  for (int worker = 0; worker < kItemWorkers; ++worker) {
    const bool queued = pool.Async([&] {
      for (size_t i = next++; i < items.size() && !stop; i = next++) {
        layers[i] = ReadLayer(*start, *items[i], /*restore_later=*/true);
      }
      return base::Error();
    });
    if (!queued) break;
  }
  base::Error err = pool.Wait(ctx);
  stop = true;
  pool.Join();
  if (err) return err;

  std::vector<internal::LayerEntry> read;
  read.reserve(items.size());
  for (std::optional<internal::LayerEntry>& layer : layers) {
    if (layer) read.push_back(std::move(*layer));
  }
  {
    std::lock_guard lock(page_mu_);
    recorded[position] = true;
  }
  // Pages are encoded side by side; the zip writer takes each text over and
  // gives back the room of one it has written.
  std::unique_ptr<std::string> buffer = page_buffers_.Take();
  if (!buffer) buffer = std::make_unique<std::string>();
  err = FinishPage(ctx, page, *start, std::move(read), refs.meta_page_refs, *buffer, &page_mu_);
  page_buffers_.Put(std::move(buffer));
  return err;
}

base::Error ConcurrentWriter::WriteDocument(internal::WorkerPool& pool, const internal::PageRefs& refs,
                                            const std::shared_ptr<std::latch>& parts_read) {
  const json::Map doc = NewDocument();
  std::vector<internal::DocumentPart> parts = DocumentParts();
  std::mutex doc_mu;
  std::latch done(static_cast<std::ptrdiff_t>(parts.size()));
  for (internal::DocumentPart& part : parts) {
    const bool queued = pool.Async([&] {
      part(doc, doc_mu);
      done.count_down();
      return base::Error();
    });
    if (!queued) done.count_down();  // the write has ended; the part never runs
  }
  done.wait();
  parts_read->count_down();
  std::string buffer;
  return EntryWriter::WriteDocument(doc, refs, buffer);
}

base::Error ConcurrentWriter::WriteResources(internal::WorkerPool& pool, const internal::FontFiles& fonts,
                                             const std::shared_ptr<std::latch>& parts_read) {
  // Reading older shared items in the document's parts may still add images.
  parts_read->wait();
  fileapi::Resources resources;
  {
    std::lock_guard lock(v2::ResourceLock(*file_));
    resources = manifest_->Resources();
  }
  for (const auto& [id, resource] : resources) {
    if (!pool.Async([this, resource, &fonts] { return WriteResource(*resource, fonts); })) break;
  }
  return {};
}

}  // namespace

std::shared_ptr<fileapi::Writer> NewConcurrentWriter(std::shared_ptr<fileapi::File> file, base::Writer* out) {
  return std::make_shared<ConcurrentWriter>(std::move(file), out);
}

}  // namespace files::sketch
