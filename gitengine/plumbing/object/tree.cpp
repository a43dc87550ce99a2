/*
 * Decodes, encodes and searches tree objects and walks them depth first. Decode turns the raw
 * bytes into Entries, Entry builds an index of names on first use, and FindEntry goes down a path
 * folder by folder and keeps each folder it decodes for later lookups. Lookups therefore modify
 * the tree, and threads that share one must take turns. TreeWalker keeps a stack of open folders,
 * and FileIter runs on top of it and loads the blob of each file. Subtrees and blobs come from the
 * storer the tree was decoded with, which must outlive it.
 */
#include "gitengine/plumbing/object/tree.h"

#include <fmt/format.h>

#include "base/text.h"

#include "base/iter.h"
#include "gitengine/plumbing/object/change.h"
#include "gitengine/plumbing/memory_object.h"

namespace gitengine::plumbing::object {
namespace {

// Slash-path join that drops empty and "." elements and resolves "..".
std::string JoinClean(std::string_view a, std::string_view b) {
  std::vector<std::string_view> out;
  // Tells inputs without any element, which give "", from inputs that cancel out: "a" and ".."
  // give ".".
  bool any = false;
  for (std::string_view part : {a, b}) {
    size_t start = 0;
    while (start <= part.size()) {
      size_t end = part.find('/', start);
      if (end == std::string_view::npos) end = part.size();
      std::string_view el = part.substr(start, end - start);
      start = end + 1;
      if (!el.empty()) any = true;
      if (el.empty() || el == ".") continue;
      // ".." removes the element before it, so "a/b" and "../c" give "a/c". With nothing to
      // remove, or only another "..", it is kept, and "../.." stays as it is.
      if (el == ".." && !out.empty() && out.back() != "..") {
        out.pop_back();
      } else {
        out.push_back(el);
      }
    }
  }
  if (!any) return "";
  if (out.empty()) return ".";
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '/';
    joined += out[i];
  }
  return joined;
}

// The result is never empty: "" gives one empty part, and "a//b" gives "a", "" and "b". FindEntry
// relies on this when it takes the size less one and the last part.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

// Returns the position of the space behind the mode, counted from the start of the content. If no
// space is left, it returns the content's size and moves pos_ there as well.
base::Result<size_t> TreeEntryCursor::ReadMode(filemode::FileMode& mode) {
  // Short octal numbers are read in the same pass that finds their end;
  // anything else is left to the mode parser, for its error.
  const std::string_view text = base::AsText(content_);
  const size_t n = text.size();
  // The loop below takes at most ten digits of three bits each, 30 bits in all, so the value
  // cannot overflow.
  uint32_t bits = 0;
  size_t at = pos_;
  while (at < n && at - pos_ < 10 && text[at] >= '0' && text[at] <= '7') bits = bits * 8 + (text[at++] - '0');
  mode = filemode::FileMode(bits);
  // At least one digit is required; a space right at the start goes on to the parser below.
  if (at < n && text[at] == ' ' && at > pos_) return at;
  at = text.find(' ', pos_);
  if (at == std::string_view::npos) {
    pos_ = n;
    return n;
  }
  ASSIGN_OR_RETURN(mode, filemode::New(text.substr(pos_, at - pos_)));
  return at;
}

// On an error the entries read before it stay in out. Decode therefore scans into a local list,
// and a broken tree leaves Entries empty instead of half filled.
base::Error ScanTreeEntries(std::span<const std::byte> content, std::vector<TreeEntryView>& out) {
  TreeEntryCursor cursor(content);
  for (TreeEntryView e;;) {
    ASSIGN_OR_RETURN(bool more, cursor.Next(e));
    if (!more) return {};
    out.push_back(e);
  }
}

base::Error Tree::Decode(std::shared_ptr<plumbing::EncodedObject> o) {
  if (o->Type() != ObjectType::Tree) return ErrUnsupportedObject;
  Hash = o->Hash();
  Entries.clear();
  // The index holds positions in the old Entries and has to be dropped together with them.
  m_.clear();
  m_built_ = false;
  // A tree without entries is valid, and its content need not be fetched.
  if (o->Size() == 0) return {};

  std::vector<std::byte> buf;
  ASSIGN_OR_RETURN(auto content, ContentOf(*o, buf));
  std::vector<TreeEntryView> views;
  RETURN_IF_ERROR(ScanTreeEntries(content, views));
  Entries.reserve(views.size());
  // The names are copied because the content may lie in buf, which ends with this function.
  for (const auto& v : views) Entries.push_back(TreeEntry{std::string(v.Name), v.Mode, v.Hash});
  return {};
}

base::Error Tree::Encode(plumbing::EncodedObject& o) const {
  o.SetType(ObjectType::Tree);
  ASSIGN_OR_RETURN(auto w, o.Writer());
  std::string buf;
  for (const auto& e : Entries) {
    // An entry is the mode in octal without leading zeros, a space, the name, a zero byte and the
    // raw bytes of the hash. Entries are written in the order they stand, so the hash of the
    // object depends on that order.
    fmt::format_to(std::back_inserter(buf), "{:o} {}", e.Mode.value(), e.Name);
    buf += '\0';
    buf += base::AsText(e.Hash.Bytes());
  }
  return base::CheckClose(*w, base::WriteString(*w, buf));
}

// The index is built once and stores positions, so Entries must not be changed after the first
// lookup other than through Decode, which resets it. If a name occurs twice, the later entry wins.
// The returned pointer refers into Entries.
const TreeEntry* Tree::Entry(std::string_view name) {
  if (!m_built_) {
    m_.reserve(Entries.size());
    for (size_t i = 0; i < Entries.size(); ++i) m_[Entries[i].Name] = i;
    m_built_ = true;
  }
  auto it = m_.find(std::string(name));
  return it == m_.end() ? nullptr : &Entries[it->second];
}

base::Result<TreeEntry> Tree::FindEntry(std::string_view path) {
  std::vector<std::string_view> parts = SplitPath(path);
  Tree* current = this;
  std::string current_path;
  size_t start = 0;
  // The longest cached folder on the way, down to the first one: a path
  // through a folder of thousands of entries read and decoded that folder
  // again on every lookup when only folders two levels down were looked for.
  for (size_t i = parts.size() - 1; i >= 1; --i) {
    // For "a/b/c.txt" this tries "a/b" and then "a". A hit on "a/b" sets start to 2, so the loop
    // below has no folder left to read and only "c.txt" is looked up.
    std::string key;
    for (size_t j = 0; j < i; ++j) key = JoinClean(key, parts[j]);
    if (auto it = t_.find(key); it != t_.end()) {
      current = it->second.get();
      current_path = std::move(key);
      start = i;
      break;
    }
  }
  for (size_t j = start; j + 1 < parts.size(); ++j) {
    const TreeEntry* e = current->Entry(parts[j]);
    if (!e) return std::unexpected(ErrDirectoryNotFound);
    ASSIGN_OR_RETURN(auto obj, s_->EncodedObject(ObjectType::Tree, e->Hash));
    ASSIGN_OR_RETURN(auto sub, DecodeTree(s_, std::move(obj)));
    // Joined part by part exactly as the key above; a different way of joining would make the
    // cache miss.
    current_path = JoinClean(current_path, parts[j]);
    // The cache of the tree the search began at holds every level under its full path. It also
    // owns the folder, which keeps the plain pointer in current valid.
    t_[current_path] = sub;
    current = sub.get();
  }
  const TreeEntry* e = current->Entry(parts.back());
  if (!e) return std::unexpected(ErrEntryNotFound);
  return *e;
}

base::Result<object::File> Tree::File(std::string_view path) {
  auto e = FindEntry(path);
  // Each failure on the way, also one of a folder in the middle, is reported as a missing file.
  if (!e) return std::unexpected(ErrFileNotFound);
  auto blob = GetBlob(s_, e->Hash);
  if (!blob) {
    // An entry whose blob is not in storage counts as a missing file too, while other storage
    // errors reach the caller unchanged.
    if (base::Is(blob.error(), plumbing::ErrObjectNotFound)) return std::unexpected(ErrFileNotFound);
    return std::unexpected(blob.error());
  }
  return NewFile(std::string(path), e->Mode, **blob);
}

base::Result<int64_t> Tree::Size(std::string_view path) {
  auto e = FindEntry(path);
  if (!e) return std::unexpected(ErrEntryNotFound);
  return s_->EncodedObjectSize(e->Hash);
}

base::Result<std::shared_ptr<Tree>> Tree::Subtree(std::string_view path) {
  auto e = FindEntry(path);
  if (!e) return std::unexpected(ErrDirectoryNotFound);
  auto tree = GetTree(s_, e->Hash);
  // As in File, only the not-found error is translated; others are passed on in the result.
  if (!tree && base::Is(tree.error(), plumbing::ErrObjectNotFound)) return std::unexpected(ErrDirectoryNotFound);
  return tree;
}

base::Result<object::File> Tree::TreeEntryFile(const TreeEntry& e) const {
  ASSIGN_OR_RETURN(auto blob, GetBlob(s_, e.Hash));
  // The file is named after the entry alone, whereas File gives it the whole path that was asked
  // for.
  return NewFile(e.Name, e.Mode, *blob);
}

// The iterator gets its own copy of the tree, so it stays usable after this object is gone.
FileIter Tree::Files() const { return NewFileIter(s_, std::make_shared<const Tree>(*this)); }

base::Result<Changes> Tree::Diff(const std::shared_ptr<Tree>& to) const {
  return DiffContext(base::Context::Background(), to);
}

base::Result<Changes> Tree::DiffContext(const base::Context& ctx, const std::shared_ptr<Tree>& to) const {
  // The comparison wants shared ownership, which a plain member call cannot offer for this object,
  // so a copy is made.
  return DiffTreeContext(ctx, std::make_shared<Tree>(*this), to);
}

base::Result<std::shared_ptr<Tree>> GetTree(storer::EncodedObjectStorer* s, const plumbing::Hash& h) {
  ASSIGN_OR_RETURN(auto o, s->EncodedObject(ObjectType::Tree, h));
  return DecodeTree(s, std::move(o));
}

base::Result<std::shared_ptr<Tree>> DecodeTree(storer::EncodedObjectStorer* s,
                                               std::shared_ptr<plumbing::EncodedObject> o) {
  auto t = std::make_shared<Tree>();
  t->s_ = s;
  RETURN_IF_ERROR(t->Decode(std::move(o)));
  return t;
}

// A null seen set means that nothing is skipped; otherwise the set is only borrowed and must
// outlive the walker. The storer is read from t in the initializer list, before the body moves t
// away.
TreeWalker::TreeWalker(std::shared_ptr<const object::Tree> t, bool recursive,
                       const std::unordered_set<plumbing::Hash>* seen)
    : recursive_(recursive), seen_(seen), s_(t->Storer()) {
  stack_.reserve(8);
  stack_.push_back(Level{std::move(t), 0});
}

// Yields a folder before its contents, with names as full paths from the root, and ends with
// ErrEOF.
base::Result<TreeWalker::Item> TreeWalker::Next() {
  for (;;) {
    if (stack_.empty()) return std::unexpected(base::ErrEOF);
    // The root is at depth 0, hence the minus one. A folder is pushed just before it is returned,
    // so one that lies too deep is still delivered and the following call fails.
    if (stack_.size() - 1 > kMaxTreeDepth) return std::unexpected(ErrMaxTreeDepth);
    Level& top = stack_.back();
    if (top.pos >= top.tree->Entries.size()) {
      stack_.pop_back();
      // Leaving a folder cuts the last element off the path: "a/b" becomes "a", and "a" becomes
      // empty.
      size_t slash = base_.rfind('/');
      base_.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    const TreeEntry& entry = top.tree->Entries[top.pos++];
    // Skipped before anything is loaded; for a folder this leaves out everything below it as well.
    if (seen_ != nullptr && seen_->contains(entry.Hash)) continue;
    std::string full = base_.empty() ? entry.Name : base_ + "/" + entry.Name;
    std::shared_ptr<object::Tree> sub;
    if (entry.Mode == filemode::Dir) {
      // Folders are loaded even when the walk does not enter them, so an unreadable one is an
      // error in both modes.
      auto got = GetTree(s_, entry.Hash);
      if (!got) return std::unexpected(base::Wrapf(got.error(), "reading tree {}", full));
      sub = std::move(*got);
    }
    Item item{std::move(full), entry};
    if (recursive_ && sub) {
      stack_.push_back(Level{std::move(sub), 0});
      // The path was moved into the item, so the new base must be taken from there and not from
      // full.
      base_ = item.Name;
    }
    return item;
  }
}

// Gives the tree that holds the entry last returned. Right after a folder was returned and
// entered, the top level is still at position 0, so the level below it is the answer. Before the
// first call and after the end the result is null.
std::shared_ptr<const Tree> TreeWalker::Tree() const {
  if (stack_.empty()) return nullptr;
  if (stack_.back().pos > 0) return stack_.back().tree;
  if (stack_.size() < 2) return nullptr;
  return stack_[stack_.size() - 2].tree;
}

FileIter::FileIter(storer::EncodedObjectStorer* s, std::shared_ptr<const Tree> t) : s_(s), w_(std::move(t), true) {}

base::Result<object::File> FileIter::Next() {
  for (;;) {
    ASSIGN_OR_RETURN(auto item, w_.Next());
    // The walker opens folders by itself, and a submodule entry names a commit of another
    // repository, so neither has a blob to load.
    if (item.Entry.Mode == filemode::Dir || item.Entry.Mode == filemode::Submodule) continue;
    ASSIGN_OR_RETURN(auto blob, GetBlob(s_, item.Entry.Hash));
    return NewFile(std::move(item.Name), item.Entry.Mode, *blob);
  }
}

base::Error FileIter::ForEach(const std::function<base::Error(const object::File&)>& fn) {
  return base::ForEachOf(*this, fn);
}

FileIter NewFileIter(storer::EncodedObjectStorer* s, std::shared_ptr<const Tree> t) {
  return FileIter(s, std::move(t));
}

TreeIter NewTreeIter(storer::EncodedObjectStorer* s, std::unique_ptr<storer::EncodedObjectIter> iter) {
  return TreeIter(std::move(iter),
                  [s](std::shared_ptr<plumbing::EncodedObject> o) -> base::Result<std::shared_ptr<Tree>> {
                    // Gives null without an error for another kind of object, unlike the tag
                    // iterator, where a non-tag is an error.
                    if (o->Type() != ObjectType::Tree) return nullptr;
                    return DecodeTree(s, std::move(o));
                  });
}

}  // namespace gitengine::plumbing::object
