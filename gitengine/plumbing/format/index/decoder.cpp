#include "gitengine/plumbing/format/index/decoder.h"

#include <algorithm>
#include <cstring>

#include "base/number.h"
#include "base/text.h"
#include "gitengine/plumbing/format/internal/big_endian.h"

namespace gitengine::plumbing::format::index {

namespace {

constexpr size_t kEntryHeaderLength = 62;
constexpr size_t kExtendedEntryHeaderLength = 64;
constexpr size_t kTrailerLength = 20;
constexpr uint16_t kNameMask = 0x0fff;
constexpr uint16_t kExtendedFlag = 0x4000;
constexpr uint16_t kIntentToAddFlag = 0x2000;
constexpr uint16_t kSkipWorktreeFlag = 0x4000;

using format::internal::BigEndian16;
using format::internal::BigEndian32;

std::optional<Time> TimeOf(uint32_t seconds, uint32_t nanoseconds) {
  if (seconds == 0 && nanoseconds == 0) return std::nullopt;
  return Time(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

Hash HashAt(const std::byte* p) { return Hash::FromBytes(std::span<const std::byte, Hash::kSize>(p, Hash::kSize)); }

// Extension data in memory, read field by field. Running out of data where
// a field should begin is reported as the end, not as a failure.
class ExtensionData {
 public:
  explicit ExtensionData(std::span<const std::byte> data) : data_(base::AsText(data)) {}
  bool Empty() const { return pos_ >= data_.size(); }

  // The text up to `delim`, which is consumed; nullopt when the data ends first.
  std::optional<std::string_view> Until(char delim) {
    size_t end = data_.find(delim, pos_);
    if (end == std::string_view::npos) {
      pos_ = data_.size();
      return std::nullopt;
    }
    std::string_view s = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }

  // A 20-byte id: nullopt when no byte is left, ErrUnexpectedEOF when cut short.
  base::Result<std::optional<Hash>> Id() {
    size_t left = data_.size() - pos_;
    if (left == 0) return std::optional<Hash>();
    if (left < Hash::kSize) return std::unexpected(base::ErrUnexpectedEOF);
    Hash h = HashAt(reinterpret_cast<const std::byte*>(data_.data() + pos_));
    pos_ += Hash::kSize;
    return std::optional<Hash>(h);
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

base::Result<std::shared_ptr<Tree>> DecodeTree(std::span<const std::byte> data) {
  auto tree = std::make_shared<Tree>();
  ExtensionData d(data);
  while (!d.Empty()) {
    auto path = d.Until('\0');
    if (!path) break;
    auto count = d.Until(' ');
    if (!count) break;
    ASSIGN_OR_RETURN(int64_t entries, base::ParseInt(*count, 10, 64));
    auto trees = d.Until('\n');
    if (!trees) break;
    if (entries == -1) continue;  // an invalidated tree carries no id
    ASSIGN_OR_RETURN(int64_t subtrees, base::ParseInt(*trees, 10, 64));
    ASSIGN_OR_RETURN(auto id, d.Id());
    if (!id) break;
    tree->Entries.push_back(
        TreeEntry{std::string(*path), static_cast<int>(entries), static_cast<int>(subtrees), *id});
  }
  return tree;
}

base::Result<std::shared_ptr<ResolveUndo>> DecodeResolveUndo(std::span<const std::byte> data) {
  auto reuc = std::make_shared<ResolveUndo>();
  ExtensionData d(data);
  while (!d.Empty()) {
    auto path = d.Until('\0');
    if (!path) break;
    int64_t modes[3];
    bool complete = true;
    for (auto& mode : modes) {
      auto text = d.Until('\0');
      if (!text) {
        complete = false;
        break;
      }
      ASSIGN_OR_RETURN(mode, base::ParseInt(*text, 8, 64));
    }
    if (!complete) break;
    ResolveUndoEntry entry{std::string(*path), {}};
    for (int stage = 1; stage <= 3 && complete; ++stage) {
      if (modes[stage - 1] == 0) continue;
      ASSIGN_OR_RETURN(auto id, d.Id());
      if (!id) {
        complete = false;
        break;
      }
      entry.Stages[stage] = *id;
    }
    if (!complete) break;
    reuc->Entries.push_back(std::move(entry));
  }
  return reuc;
}

}  // namespace

namespace internal {

// Reads ahead from the caller's reader into its own buffer and hashes every
// byte the decoder consumes, in batches, so the file is read and hashed once.
class Source {
 public:
  explicit Source(base::Reader& r) : r_(&r), buf_(64 * 1024) {}

  // Buffers at least n bytes unless the input ends first; returns how many
  // are buffered. Only read failures other than the end are returned. The
  // buffer grows only as bytes arrive, so a length field cannot make it
  // allocate more than the input holds.
  base::Result<size_t> Ensure(size_t n) {
    while (end_ - start_ < n && !eof_) {
      if (end_ == buf_.size()) {
        if (start_ > 0) {
          HashConsumed();
          std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
          end_ -= start_;
          start_ = hashed_ = 0;
        } else {
          buf_.resize(buf_.size() * 2);
        }
      }
      auto got = r_->Read(std::span<std::byte>(buf_.data() + end_, buf_.size() - end_));
      if (!got) {
        if (!base::Is(got.error(), base::ErrEOF)) return std::unexpected(got.error());
        eof_ = true;
      } else {
        end_ += *got;
      }
    }
    return end_ - start_;
  }

  // Exactly n bytes, valid until the next call: ErrEOF when none were left,
  // ErrUnexpectedEOF when the input ended in between.
  base::Result<const std::byte*> Take(size_t n) {
    ASSIGN_OR_RETURN(size_t have, Ensure(n));
    if (have < n) return std::unexpected(have == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
    const std::byte* p = buf_.data() + start_;
    start_ += n;
    return p;
  }

  // The bytes up to a NUL, which is consumed too (not part of the view).
  base::Result<std::string_view> TakeUntilNul() {
    size_t scanned = 0;
    for (;;) {
      const std::byte* from = buf_.data() + start_;
      const void* nul = std::memchr(from + scanned, 0, end_ - start_ - scanned);
      if (nul) {
        size_t len = static_cast<const std::byte*>(nul) - from;
        start_ += len + 1;
        return std::string_view(reinterpret_cast<const char*>(from), len);
      }
      scanned = end_ - start_;
      ASSIGN_OR_RETURN(size_t have, Ensure(scanned + 1));
      if (have == scanned) return std::unexpected(scanned == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
    }
  }

  // The SHA-1 of every byte consumed so far.
  Hash Sum() {
    HashConsumed();
    return hasher_.Sum();
  }

 private:
  void HashConsumed() {
    hasher_.Write(std::span<const std::byte>(buf_.data() + hashed_, start_ - hashed_));
    hashed_ = start_;
  }

  base::Reader* r_;
  std::vector<std::byte> buf_;
  size_t start_ = 0, end_ = 0, hashed_ = 0;  // consumed up to start_, hashed up to hashed_
  bool eof_ = false;
  Hasher hasher_ = format::internal::NewSha1();
};

}  // namespace internal

Decoder::Decoder(base::Reader& r) : src_(std::make_unique<internal::Source>(r)) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

namespace {

base::Error ReadEntry(internal::Source& src, uint32_t version, const std::string* previous_name, Entry& e) {
  ASSIGN_OR_RETURN(const std::byte* p, src.Take(kEntryHeaderLength));
  e.CreatedAt = TimeOf(BigEndian32(p), BigEndian32(p + 4));
  e.ModifiedAt = TimeOf(BigEndian32(p + 8), BigEndian32(p + 12));
  e.Dev = BigEndian32(p + 16);
  e.Inode = BigEndian32(p + 20);
  e.Mode = filemode::FileMode(BigEndian32(p + 24));
  e.UID = BigEndian32(p + 28);
  e.GID = BigEndian32(p + 32);
  e.Size = BigEndian32(p + 36);
  e.Hash = HashAt(p + 40);
  uint16_t flags = BigEndian16(p + 60);
  e.Stage = (flags >> 12) & 3;
  size_t header_length = kEntryHeaderLength;
  if (flags & kExtendedFlag) {
    ASSIGN_OR_RETURN(const std::byte* ext, src.Take(2));
    uint16_t extended = BigEndian16(ext);
    e.IntentToAdd = extended & kIntentToAddFlag;
    e.SkipWorktree = extended & kSkipWorktreeFlag;
    header_length = kExtendedEntryHeaderLength;
  }

  if (version == 4) {
    // How many bytes of the previous name to drop, in the pack offset
    // encoding, then the rest of the name up to a NUL.
    ASSIGN_OR_RETURN(const std::byte* b, src.Take(1));
    uint64_t strip = static_cast<uint8_t>(*b) & 0x7f;
    while (static_cast<uint8_t>(*b) & 0x80) {
      ASSIGN_OR_RETURN(b, src.Take(1));
      if (strip > (UINT64_MAX >> 7) - 1) return ErrInvalidNameStrip;
      strip = ((strip + 1) << 7) | (static_cast<uint8_t>(*b) & 0x7f);
    }
    ASSIGN_OR_RETURN(std::string_view rest, src.TakeUntilNul());
    if (previous_name) {
      if (strip > previous_name->size()) return ErrInvalidNameStrip;
      e.Name.reserve(previous_name->size() - strip + rest.size());
      e.Name.assign(*previous_name, 0, previous_name->size() - strip);
    }
    e.Name.append(rest);
    return {};
  }

  size_t name_length = flags & kNameMask;
  size_t padding;
  if (name_length == kNameMask) {
    // A name of 4095 bytes or more ends at its NUL, the first padding byte.
    ASSIGN_OR_RETURN(std::string_view name, src.TakeUntilNul());
    e.Name.assign(name);
    padding = 8 - (header_length + e.Name.size()) % 8 - 1;
  } else {
    ASSIGN_OR_RETURN(const std::byte* name, src.Take(name_length));
    e.Name.assign(reinterpret_cast<const char*>(name), name_length);
    padding = 8 - (header_length + name_length) % 8;
  }
  if (padding > 0) {
    auto skipped = src.Take(padding);
    if (!skipped) return skipped.error();
  }
  return {};
}

}  // namespace

base::Error Decoder::Decode(Index& idx) {
  internal::Source& src = *src_;
  ASSIGN_OR_RETURN(const std::byte* signature, src.Take(4));
  if (std::memcmp(signature, "DIRC", 4) != 0) return ErrMalformedSignature;
  ASSIGN_OR_RETURN(const std::byte* header, src.Take(8));
  uint32_t version = BigEndian32(header);
  if (version < 2 || version > 4) return ErrUnsupportedVersion;
  idx.Version = version;
  uint32_t count = BigEndian32(header + 4);

  // The count is not trusted for more than a modest reservation.
  idx.Entries.reserve(idx.Entries.size() + std::min<uint32_t>(count, 1u << 16));
  const std::string* previous_name = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    auto e = std::make_shared<Entry>();
    RETURN_IF_ERROR(ReadEntry(src, version, previous_name, *e));
    idx.Entries.push_back(e);
    previous_name = &idx.Entries.back()->Name;
  }

  for (;;) {
    Hash expected = src.Sum();
    // Exactly one trailer's worth of bytes left marks the trailer; anything
    // longer starts an extension.
    ASSIGN_OR_RETURN(size_t left, src.Ensure(kTrailerLength + 1));
    if (left <= kTrailerLength) {
      ASSIGN_OR_RETURN(const std::byte* trailer, src.Take(kTrailerLength));
      if (HashAt(trailer) != expected) return ErrInvalidChecksum;
      return {};
    }
    ASSIGN_OR_RETURN(const std::byte* head, src.Take(8));
    std::string signature(reinterpret_cast<const char*>(head), 4);
    uint32_t length = BigEndian32(head + 4);
    ASSIGN_OR_RETURN(const std::byte* body, src.Take(length));
    std::span<const std::byte> data(body, length);
    if (signature == "TREE") {
      ASSIGN_OR_RETURN(idx.Cache, DecodeTree(data));
    } else if (signature == "REUC") {
      ASSIGN_OR_RETURN(idx.ResolveUndo, DecodeResolveUndo(data));
    } else if (signature == "EOIE") {
      if (length < 4 + Hash::kSize) return base::ErrUnexpectedEOF;
      idx.EndOfIndexEntry = std::make_shared<EndOfIndexEntry>(EndOfIndexEntry{BigEndian32(body), HashAt(body + 4)});
    } else if (!(signature[0] >= 'A' && signature[0] <= 'Z')) {
      // Optional extensions (upper-case first letter) may be skipped; others
      // change what the entries mean.
      return base::Wrapf(ErrUnsupportedExtension, "index extension {}", base::Quote(signature));
    }
  }
}

}  // namespace gitengine::plumbing::format::index
