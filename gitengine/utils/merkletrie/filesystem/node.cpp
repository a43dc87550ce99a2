/*
 * Turns a folder on disk into trie nodes on demand. Children and NumChildren both go through Load,
 * which lists one folder and has NewChild build a node per entry; files are read and hashed right
 * then, while subfolders wait until they are asked for. All nodes share one filesystem and one
 * submodule map, handed down from NewRootNode.
 */
#include "gitengine/utils/merkletrie/filesystem/node.h"

#include <cstring>

#include "base/io.h"
#include "base/text.h"
#include "gitengine/plumbing/filemode/filemode.h"

namespace gitengine::utils::merkletrie::filesystem {

namespace {

namespace filemode = plumbing::filemode;

// Matched against the bare name at every level and whatever the entry's type, so a file of this
// name is left out too.
constexpr std::string_view kSkipped = ".git";

// Object id first, mode bytes after it. The index nodes lay out their hash the same way, and the
// two must stay alike or unchanged files would compare as different.
Node::NodeHash MakeHash(const plumbing::Hash& id, filemode::FileMode mode) {
  Node::NodeHash h{};
  std::memcpy(h.data(), id.Bytes().data(), plumbing::Hash::kSize);
  auto mb = mode.Bytes();
  std::memcpy(h.data() + plumbing::Hash::kSize, mb.data(), mb.size());
  return h;
}

// The blob id of a file's content, streamed; the header carries the size
// the listing saw.
base::Result<plumbing::Hash> HashFile(const fs::Filesystem& fs, const std::string& path, int64_t size) {
  ASSIGN_OR_RETURN(base::File f, fs.Open(path));
  plumbing::Hasher h = plumbing::NewHasher(plumbing::ObjectType::Blob, size);
  std::array<std::byte, 32 * 1024> buf;
  base::Error err;
  for (;;) {
    auto n = f.Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
      break;
    }
    if (*n == 0) break;
    h.Write(std::span<const std::byte>(buf.data(), *n));
  }
  RETURN_IF_ERROR(base::CheckClose(f, err));
  return h.Sum();
}

}  // namespace

std::string_view Node::Name() const {
  std::string_view p = path_;
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

base::Result<std::vector<noder::NoderPtr>> Node::Children() const {
  RETURN_IF_ERROR(Load());
  return *children_;
}

base::Result<size_t> Node::NumChildren() const {
  RETURN_IF_ERROR(Load());
  return children_->size();
}

base::Error Node::Load() const {
  if (children_ && !children_->empty()) return {};
  std::vector<noder::NoderPtr> out;
  if (is_dir_) {
    auto entries = fs_->ReadDir(path_);
    if (!entries) {
      if (fs::IsNotExist(entries.error())) {
        children_.emplace();
        return {};
      }
      return entries.error();
    }
    out.reserve(entries->size());
    for (const fs::FileInfo& fi : *entries) {
      if (fi.Name == kSkipped) continue;
      ASSIGN_OR_RETURN(auto child, NewChild(fi));
      out.push_back(std::move(child));
    }
  }
  // Stored only when complete: if one child fails, the error is returned and no partial list is
  // kept.
  children_ = std::move(out);
  return {};
}

base::Result<noder::NoderPtr> Node::NewChild(const fs::FileInfo& fi) const {
  std::string path = path_.empty() ? fi.Name : path_ + "/" + fi.Name;
  NodeHash hash{};
  bool is_dir = fi.IsDir();
  // Looked up before the type is considered, so a submodule's folder becomes a leaf and is never
  // listed. With "lib" in the map, the node "lib" holds the mapped commit and the submodule mode.
  if (auto it = submodules_->find(path); it != submodules_->end()) {
    hash = MakeHash(it->second, filemode::Submodule);
    is_dir = false;
  } else if (!is_dir) {
    ASSIGN_OR_RETURN(filemode::FileMode mode, filemode::NewFromOSFileMode(filemode::OSFileMode::FromStat(fi.Mode)));
    plumbing::Hash id;
    // The blob of a link is its target text; the file it points to is not read.
    if (fi.IsSymlink()) {
      ASSIGN_OR_RETURN(std::string target, fs_->Readlink(path));
      id = plumbing::ComputeHash(plumbing::ObjectType::Blob, base::AsBytes(target));
    } else {
      ASSIGN_OR_RETURN(id, HashFile(*fs_, path, fi.Size));
    }
    hash = MakeHash(id, mode);
  }
  return std::make_shared<Node>(fs_, submodules_, std::move(path), hash, is_dir);
}

noder::NoderPtr NewRootNode(fs::Filesystem fs, SubmoduleMap submodules) {
  return std::make_shared<Node>(std::make_shared<const fs::Filesystem>(std::move(fs)),
                                std::make_shared<const SubmoduleMap>(std::move(submodules)), "", Node::NodeHash{},
                                true);
}

}  // namespace gitengine::utils::merkletrie::filesystem
