// The two ways new objects reach a repository folder: a whole pack, indexed
// on a task of its own while it arrives, and one loose object. Both write
// under temporary names and rename into place, so no half-written pack,
// index or object ever carries a final name.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "gitengine/plumbing/format/idxfile/writer.h"
#include "gitengine/plumbing/format/objfile/objfile.h"
#include "gitengine/plumbing/format/packfile/encoder.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/utils/fs/fs.h"
#include "gitengine/utils/ioutil/ioutil.h"

namespace gitengine::plumbing::progress {
class Collector;
}
namespace gitengine::storage::filesystem::dotgit {

// Reads back what is written to a file while it is being written: a read
// waits until there are bytes past its position, and sees the end of the
// file only once the writing side is closed.
class SyncedReader : public utils::ioutil::ReadSeeker {
 public:
  // Neither file is owned: `w` is written, `r` (the same file opened again)
  // is read and seeked.
  SyncedReader(base::File* w, base::File* r) : w_(w), r_(r) {}

  base::Result<size_t> Write(std::span<const std::byte> src);
  // Ends the writing: readers waiting for more get the end of the file.
  void Close();

  base::Result<size_t> Read(std::span<std::byte> dst) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  base::File* w_;
  base::File* r_;
  std::mutex mu_;  // guards written_, position_ and done_
  std::condition_variable news_;
  int64_t written_ = 0;
  int64_t position_ = 0;  // of r_
  bool done_ = false;
};

// Receives one pack: bytes go to objects/pack/tmp_pack_*, and a task parses
// them as they arrive, building the pack's index. Closing waits for the
// parse and, for a complete pack, puts the index and then the pack in place
// as pack-<checksum>.idx and .pack. One task writes and closes. A pack
// encoder that writes into it hands over every entry instead (TakeEntries),
// and nothing is parsed.
class PackWriter : public base::WriteCloser, public plumbing::format::packfile::IndexingSink {
 public:
  // Called once the pack and its index are in place, with the pack's
  // checksum and the finished index builder.
  std::function<void(const plumbing::Hash&, plumbing::format::idxfile::Writer&)> Notify;

  // The index task starts with the first byte written; `collector` (may be
  // empty) gets the parser's counts.
  [[nodiscard]] static base::Result<std::unique_ptr<PackWriter>> New(
      utils::fs::Filesystem fs, std::string pack_dir, std::shared_ptr<plumbing::progress::Collector> collector);
  ~PackWriter() override;

  base::Result<size_t> Write(std::span<const std::byte> src) override;
  // Nothing written: nothing stored, success. Bytes that are not a whole
  // pack: the parser's failure (or, with the entries handed over, a missing
  // trailer), and the temporary file is removed.
  base::Error Close() override;
  // Before the first Write (after it: none); the index is then built from
  // the calls of the writer of the pack, trusted to describe what it wrote.
  plumbing::format::packfile::Observer* TakeEntries() override;

 private:
  PackWriter(utils::fs::Filesystem fs, std::string pack_dir, utils::fs::TempFile fw, base::File fr,
             std::shared_ptr<plumbing::progress::Collector> collector);
  void Index();
  base::Error Save();
  base::Error Finish();

  utils::fs::Filesystem fs_;
  std::string pack_dir_;
  utils::fs::TempFile fw_;
  base::File fr_;
  SyncedReader synced_;
  plumbing::format::idxfile::Writer writer_;
  // Set by the index task before it ends; read after joining it.
  base::Error result_;
  plumbing::Hash checksum_;
  std::shared_ptr<plumbing::progress::Collector> collector_;
  std::thread task_;
  bool entries_taken_ = false;
  bool written_ = false;
  bool closed_ = false;
};

// Writes one loose object through objects/pack/tmp_obj_*; Close renames it to
// objects/xx/yyyy after its id.
class ObjectWriter : public base::WriteCloser {
 public:
  ObjectWriter(utils::fs::Filesystem fs, std::string objects_dir, utils::fs::TempFile f);
  // A writer that was not closed removes its temporary file.
  ~ObjectWriter() override;

  [[nodiscard]] base::Error WriteHeader(plumbing::ObjectType t, int64_t size) { return writer_.WriteHeader(t, size); }
  base::Result<size_t> Write(std::span<const std::byte> src) override { return writer_.Write(src); }
  plumbing::Hash Hash() const { return writer_.Hash(); }
  base::Error Close() override;

 private:
  utils::fs::Filesystem fs_;
  std::string objects_dir_;
  utils::fs::TempFile f_;
  plumbing::format::objfile::Writer writer_;
  bool closed_ = false;
};

}  // namespace gitengine::storage::filesystem::dotgit
