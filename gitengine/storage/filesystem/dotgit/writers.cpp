/*
 * Stores incoming packs and loose objects under temporary names and renames them once they are
 * complete. PackWriter writes a pack through SyncedReader while a second thread parses the same
 * file and collects the index entries, unless the caller took that task with TakeEntries before
 * the first write. Close ends the stream, joins the thread and only then reads its result, so
 * those fields need no lock. ObjectWriter does the same for one loose object without a thread,
 * taking the name from the hash of the content.
 */
#include "gitengine/storage/filesystem/dotgit/writers.h"

#include <fcntl.h>

#include <algorithm>

#include "gitengine/plumbing/format/idxfile/encoder.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/format/packfile/parser.h"
#include "gitengine/plumbing/format/packfile/scanner.h"
#include "gitengine/plumbing/progress/progress.h"

namespace gitengine::storage::filesystem::dotgit {

namespace packfile = plumbing::format::packfile;
namespace idxfile = plumbing::format::idxfile;

base::Result<size_t> SyncedReader::Write(std::span<const std::byte> src) {
  // The bytes reach the file before written_ grows, so the reader is never told of data that is
  // not there yet.
  auto n = w_->Write(src);
  {
    std::lock_guard lock(mu_);
    written_ += n ? static_cast<int64_t>(*n) : 0;
  }
  news_.notify_all();
  return n;
}

void SyncedReader::Close() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  news_.notify_all();
}

base::Result<size_t> SyncedReader::Read(std::span<std::byte> dst) {
  bool done;
  int64_t available;
  {
    std::unique_lock lock(mu_);
    // Sleeps until there are unread bytes or the writer is done. With 100 bytes written and 60
    // read, a 64-byte buffer is cut to 40 below; after Close it is used whole, and the read can
    // meet the real end of the file.
    news_.wait(lock, [&] { return done_ || position_ < written_; });
    done = done_;
    available = written_ - position_;
  }
  // While writing goes on, never read past what was written.
  if (!done) dst = dst.first(std::min<size_t>(dst.size(), static_cast<size_t>(available)));
  auto n = r_->Read(dst);
  if (n) {
    std::lock_guard lock(mu_);
    position_ += static_cast<int64_t>(*n);
  }
  return n;
}

base::Result<int64_t> SyncedReader::Seek(int64_t offset, int whence) {
  auto pos = r_->Seek(offset, whence);
  if (pos) {
    std::lock_guard lock(mu_);
    position_ = *pos;
  }
  return pos;
}

base::Result<std::unique_ptr<PackWriter>> PackWriter::New(utils::fs::Filesystem fs, std::string pack_dir,
                                                         std::shared_ptr<plumbing::progress::Collector> collector) {
  ASSIGN_OR_RETURN(utils::fs::TempFile fw, fs.TempFile(pack_dir, "tmp_pack_"));
  // The file is opened a second time so that reading has an offset of its own and does not disturb
  // the writer's.
  auto fr = fs.Open(fw.Name);
  if (!fr) {
    (void)fw.File.Close();
    (void)fs.Remove(fw.Name);
    return std::unexpected(fr.error());
  }
  return std::unique_ptr<PackWriter>(
      new PackWriter(std::move(fs), std::move(pack_dir), std::move(fw), std::move(*fr), std::move(collector)));
}

// synced_ points at the two file members, so the object must stay where it is; New hands it out on
// the heap.
PackWriter::PackWriter(utils::fs::Filesystem fs, std::string pack_dir, utils::fs::TempFile fw, base::File fr,
                       std::shared_ptr<plumbing::progress::Collector> collector)
    : fs_(std::move(fs)), pack_dir_(std::move(pack_dir)), fw_(std::move(fw)), fr_(std::move(fr)),
      synced_(&fw_.File, &fr_), collector_(std::move(collector)) {}

PackWriter::~PackWriter() {
  // Closing synced_ wakes a parse that waits for more bytes; without it the join would never
  // return.
  if (!closed_) {
    // Dropped without Close: nothing is stored.
    synced_.Close();
    if (task_.joinable()) task_.join();
    (void)fs_.Remove(fw_.Name);
  }
}

// After this call no parse thread is started, and the caller must feed the returned observer all
// entries of the pack. Null means that the writer's own parse has them.
packfile::Observer* PackWriter::TakeEntries() {
  // Too late once bytes went to the parse.
  if (written_) return nullptr;
  entries_taken_ = true;
  return &writer_;
}

void PackWriter::Index() {
  packfile::Scanner scanner(&synced_);
  auto parser = packfile::Parser::New(&scanner, {&writer_});
  if (!parser) {
    result_ = parser.error();
    return;
  }
  (*parser)->UseProgressCollector(std::move(collector_));
  auto sum = (*parser)->Parse();
  if (sum) {
    checksum_ = *sum;
  } else {
    result_ = sum.error();
  }
}

base::Result<size_t> PackWriter::Write(std::span<const std::byte> src) {
  if (closed_) return std::unexpected(base::ErrClosedFile);
  if (!written_) {
    written_ = true;
    // The thread starts with the first write, so a writer that gets no bytes never runs a parse.
    if (!entries_taken_) task_ = std::thread([this] { Index(); });
  }
  return synced_.Write(src);
}

base::Error PackWriter::Close() {
  if (closed_) return base::ErrClosedFile;
  closed_ = true;
  synced_.Close();
  if (task_.joinable()) task_.join();
  base::Error err = Finish();
  // Whatever went wrong, no temporary pack is left behind.
  (void)fs_.Remove(fw_.Name);
  // Notify runs only after the pack and its index are in place, so it can open them.
  if (!err && writer_.Finished() && Notify) Notify(checksum_, writer_);
  return err;
}

base::Error PackWriter::Finish() {
  // Not one byte written is no pack, and no failure.
  if (result_ && !base::Is(result_, packfile::ErrEmptyPackfile)) return result_;
  // With entries taken there is no parse result to report a cut-off pack; an unfinished writer_ is
  // the sign of it.
  if (entries_taken_ && written_ && !writer_.Finished()) {
    return packfile::AddDetails(packfile::ErrChecksumMismatch, "the pack ended before its trailer");
  }
  if (entries_taken_ && writer_.Finished()) {
    // No parse set checksum_ in this case, so it comes from the index, before Save builds the file
    // names from it.
    ASSIGN_OR_RETURN(auto idx, writer_.Index());
    checksum_ = idx->PackfileChecksum;
  }
  RETURN_IF_ERROR(fr_.Close());
  // The content is flushed before Save renames it, so the final name does not stand for data still
  // held in memory.
  if (writer_.Finished()) RETURN_IF_ERROR(fw_.File.Sync());
  RETURN_IF_ERROR(fw_.File.Close());
  if (!writer_.Finished()) return {};
  return Save();
}

base::Error PackWriter::Save() {
  const std::string base = utils::fs::Join({pack_dir_, "pack-" + checksum_.String()});
  ASSIGN_OR_RETURN(auto idx, writer_.Index());
  // The index is written whole under a temporary name and renamed, before
  // the pack gets its name: a pack in place always has its whole index.
  ASSIGN_OR_RETURN(utils::fs::TempFile tmp, fs_.TempFile(pack_dir_, "tmp_idx_", 0666));
  base::Error err = idxfile::Encoder(&tmp.File).Encode(*idx).second;
  if (!err) err = tmp.File.Sync();
  err = base::First(std::move(err), tmp.File.Close());
  if (!err) err = fs_.Rename(tmp.Name, base + ".idx");
  if (err) {
    (void)fs_.Remove(tmp.Name);
    return err;
  }
  return fs_.Rename(fw_.Name, base + ".pack");
}

ObjectWriter::ObjectWriter(utils::fs::Filesystem fs, std::string objects_dir, utils::fs::TempFile f)
    : fs_(std::move(fs)), objects_dir_(std::move(objects_dir)), f_(std::move(f)), writer_(&f_.File) {}

// An object dropped without Close never got its final name, so only the temporary file has to go.
ObjectWriter::~ObjectWriter() {
  if (!closed_) (void)fs_.Remove(f_.Name);
}

// The writer is closed before its file, and the hash is read after both, when the content is
// complete. A failure at any step removes the temporary file, and a second call gets ErrClosed.
base::Error ObjectWriter::Close() {
  if (closed_) return plumbing::format::objfile::ErrClosed;
  closed_ = true;
  base::Error err = writer_.Close();
  err = base::First(std::move(err), f_.File.Close());
  if (!err) {
    const std::string hex = writer_.Hash().String();
    err = fs_.Rename(f_.Name, utils::fs::Join({objects_dir_, hex.substr(0, 2), hex.substr(2)}));
  }
  if (err) (void)fs_.Remove(f_.Name);
  return err;
}

}  // namespace gitengine::storage::filesystem::dotgit
