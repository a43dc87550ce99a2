// Trees: one directory level as a list of named entries; path look-ups with
// their caches, the depth-first tree walker and the iterator over all files.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "gitengine/plumbing/filemode/filemode.h"
#include "gitengine/plumbing/object/blob.h"
#include "gitengine/plumbing/object/object.h"

namespace gitengine::plumbing::object {

inline const base::Error ErrMaxTreeDepth = base::Error::New("maximum tree depth exceeded");
// The deepest level a walk opens (the root is level 0): 1025 open trees.
inline constexpr size_t kMaxTreeDepth = 1024;
inline const base::Error ErrFileNotFound = base::Error::New("file not found");
inline const base::Error ErrDirectoryNotFound = base::Error::New("directory not found");
inline const base::Error ErrEntryNotFound = base::Error::New("entry not found");

class Changes;
class Patch;

struct TreeEntry {
  std::string Name;  // one path element
  filemode::FileMode Mode;
  plumbing::Hash Hash;

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// An entry of a tree's content read in place; `Name` views the content.
struct TreeEntryView {
  std::string_view Name;
  filemode::FileMode Mode;
  plumbing::Hash Hash;
};

namespace internal {

inline constexpr uint64_t kLow6 = (uint64_t{1} << 48) - 1, kLow7 = (uint64_t{1} << 56) - 1;
inline constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;

// `s` as the little-endian word of its bytes.
consteval uint64_t Word(std::string_view s) {
  uint64_t w = 0;
  for (size_t i = s.size(); i-- > 0;) w = w << 8 | static_cast<uint8_t>(s[i]);
  return w;
}
inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}
// Where the first zero byte of `text` from `from` is, or `n`; a word at a time.
inline size_t FindNul(const char* text, size_t from, size_t n) {
  for (; n - from >= sizeof(uint64_t); from += sizeof(uint64_t)) {
    const uint64_t w = LoadWord(text + from);
    if (const uint64_t zero = (w - kOnes) & ~w & kHighs; zero != 0) return from + std::countr_zero(zero) / 8;
  }
  while (from < n && text[from] != '\0') ++from;
  return from;
}

}  // namespace internal

// Reads the entries of a tree's content in place, one at a time, in order,
// as Decode reads them: bytes after the last entry that hold no space are
// passed over; a bad mode fails, and so does an entry cut short (ErrEOF when
// no byte of its id is left, else ErrUnexpectedEOF). The content must outlive
// the cursor.
class TreeEntryCursor {
 public:
  TreeEntryCursor() = default;
  explicit TreeEntryCursor(std::span<const std::byte> content) : content_(content) {}

  // The next entry into `e` and true; false at the end. Inline: a listing of
  // objects to send reads every entry of thousands of trees.
  base::Result<bool> Next(TreeEntryView& e) {
    const size_t n = content_.size();
    if (pos_ == n) return false;
    const char* text = reinterpret_cast<const char*>(content_.data());
    // The modes git writes, compared at once with their space.
    size_t space = 0;
    if (n - pos_ >= sizeof(uint64_t)) {
      const uint64_t w = internal::LoadWord(text + pos_);
      if ((w & internal::kLow6) == internal::Word("40000 ")) {
        e.Mode = filemode::Dir;
        space = pos_ + 5;
      } else {
        space = pos_ + 6;
        switch (w & internal::kLow7) {
          case internal::Word("100644 "): e.Mode = filemode::Regular; break;
          case internal::Word("100755 "): e.Mode = filemode::Executable; break;
          case internal::Word("120000 "): e.Mode = filemode::Symlink; break;
          case internal::Word("160000 "): e.Mode = filemode::Submodule; break;
          default: space = 0;
        }
      }
    }
    if (space == 0) {
      ASSIGN_OR_RETURN(space, ReadMode(e.Mode));
      if (space == n) return false;
    }
    const size_t nul = internal::FindNul(text, space + 1, n);
    e.Name = std::string_view(text + space + 1, nul - space - 1);
    const size_t id = nul + 1;
    if (id >= n) return std::unexpected(base::ErrEOF);
    if (n - id < plumbing::Hash::kSize) return std::unexpected(base::ErrUnexpectedEOF);
    e.Hash = plumbing::Hash::FromBytes(content_.subspan(id).first<plumbing::Hash::kSize>());
    pos_ = id + plumbing::Hash::kSize;
    return true;
  }

 private:
  // Any other mode, into `mode`: where its space is, or the content's size
  // when no space is left.
  base::Result<size_t> ReadMode(filemode::FileMode& mode);

  std::span<const std::byte> content_;
  size_t pos_ = 0;
};

// Appends the entries of a tree's content to `out` as the cursor reads them.
[[nodiscard]] base::Error ScanTreeEntries(std::span<const std::byte> content, std::vector<TreeEntryView>& out);

class Tree : public Object {
 public:
  // As they stand in the object; nothing here sorts or checks them.
  std::vector<TreeEntry> Entries;
  plumbing::Hash Hash;

  // ErrUnsupportedObject on a non-tree. Clears the name map, not the subtree cache.
  base::Error Decode(std::shared_ptr<plumbing::EncodedObject> o) override;
  // Writes the entries in list order; ordering them as git requires is the caller's duty.
  base::Error Encode(plumbing::EncodedObject& o) const override;
  plumbing::Hash ID() const override { return Hash; }
  plumbing::ObjectType Type() const override { return ObjectType::Tree; }

  // The entry at a slash path: ErrDirectoryNotFound for a missing folder on
  // the way, ErrEntryNotFound for a missing last element.
  base::Result<TreeEntry> FindEntry(std::string_view path);
  // The file at `path`, named by the whole path: ErrFileNotFound when absent
  // or not a blob.
  base::Result<object::File> File(std::string_view path);
  // The stored size of the entry's object; ErrEntryNotFound when absent.
  base::Result<int64_t> Size(std::string_view path);
  // The tree at `path`: ErrDirectoryNotFound when absent or not a tree.
  base::Result<std::shared_ptr<Tree>> Subtree(std::string_view path);
  // The file of one of this tree's entries, named by the entry's own name.
  base::Result<object::File> TreeEntryFile(const TreeEntry& e) const;
  // Every file below this tree.
  class FileIter Files() const;

  // The file-level changes from this tree to `to` (which may be null).
  base::Result<Changes> Diff(const std::shared_ptr<Tree>& to) const;
  base::Result<Changes> DiffContext(const base::Context& ctx, const std::shared_ptr<Tree>& to) const;
  // The patch of those changes (patch.h); ErrCanceled once `ctx` ends.
  base::Result<object::Patch> Patch(const std::shared_ptr<Tree>& to) const;
  base::Result<object::Patch> PatchContext(const base::Context& ctx, const std::shared_ptr<Tree>& to) const;

  storer::EncodedObjectStorer* Storer() const { return s_; }

 private:
  friend base::Result<std::shared_ptr<Tree>> DecodeTree(storer::EncodedObjectStorer* s,
                                                        std::shared_ptr<plumbing::EncodedObject> o);
  const TreeEntry* Entry(std::string_view name);

  storer::EncodedObjectStorer* s_ = nullptr;
  std::unordered_map<std::string, size_t> m_;  // entry name -> index, built on first use
  bool m_built_ = false;
  std::map<std::string, std::shared_ptr<Tree>, std::less<>> t_;  // cleaned path -> subtree
};

base::Result<std::shared_ptr<Tree>> GetTree(storer::EncodedObjectStorer* s, const plumbing::Hash& h);
base::Result<std::shared_ptr<Tree>> DecodeTree(storer::EncodedObjectStorer* s,
                                               std::shared_ptr<plumbing::EncodedObject> o);

// Walks a tree depth first, each level in entry order.
class TreeWalker {
 public:
  // `seen`: ids whose entries are skipped, read at every step and never
  // written, so a caller may add to it between calls; may be null; must
  // outlive the walker.
  TreeWalker(std::shared_ptr<const object::Tree> t, bool recursive,
             const std::unordered_set<plumbing::Hash>* seen = nullptr);

  struct Item {
    std::string Name;  // the full slash path from the walk's root
    TreeEntry Entry;
  };
  // The next entry; ErrEOF at the end. A directory whose tree cannot be read
  // fails the walk (with the path in the message): a walk that looks
  // complete must be complete. ErrMaxTreeDepth beyond 1025 open trees.
  base::Result<Item> Next();
  // The tree whose entries are being returned, or null.
  std::shared_ptr<const object::Tree> Tree() const;
  void Close() { stack_.clear(); }

 private:
  struct Level {
    std::shared_ptr<const object::Tree> tree;
    size_t pos = 0;
  };
  std::vector<Level> stack_;
  std::string base_;
  bool recursive_;
  const std::unordered_set<plumbing::Hash>* seen_;
  storer::EncodedObjectStorer* s_;
};

// Every file below a tree (symbolic links included, submodules not).
class FileIter {
 public:
  FileIter(storer::EncodedObjectStorer* s, std::shared_ptr<const Tree> t);
  base::Result<object::File> Next();
  // ErrStopIter from `fn` ends the walk with success.
  [[nodiscard]] base::Error ForEach(const std::function<base::Error(const object::File&)>& fn);
  void Close() { w_.Close(); }

 private:
  storer::EncodedObjectStorer* s_;
  TreeWalker w_;
};

FileIter NewFileIter(storer::EncodedObjectStorer* s, std::shared_ptr<const Tree> t);

// Trees only; other objects are passed over.
using TreeIter = DecodedObjectIter<Tree>;
TreeIter NewTreeIter(storer::EncodedObjectStorer* s, std::unique_ptr<storer::EncodedObjectIter> iter);

}  // namespace gitengine::plumbing::object
