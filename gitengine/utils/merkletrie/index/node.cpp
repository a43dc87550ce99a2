/*
 * Builds a trie from the flat list of index entries. Each entry's path is walked element by
 * element from the root, and by_path finds the nodes that earlier entries have made, so a folder
 * is created once and shared. Children keep the order in which they were first met; sorting is
 * left to the walker's frames.
 */
#include "gitengine/utils/merkletrie/index/node.h"

#include <cstring>
#include <unordered_map>

namespace gitengine::utils::merkletrie::index {

Node::Node(std::string path, std::shared_ptr<plumbing::format::index::Entry> entry)
    : path_(std::move(path)), entry_(std::move(entry)) {
  // A folder: its hash stays zeroed.
  if (!entry_) return;
  std::memcpy(hash_.data(), entry_->Hash.Bytes().data(), plumbing::Hash::kSize);
  auto mb = entry_->Mode.Bytes();
  std::memcpy(hash_.data() + plumbing::Hash::kSize, mb.data(), mb.size());
}

std::string_view Node::Name() const {
  std::string_view p = path_;
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

noder::NoderPtr NewRootNode(const plumbing::format::index::Index& idx) {
  auto root = std::make_shared<Node>("", nullptr);
  std::unordered_map<std::string, std::shared_ptr<Node>> by_path;
  by_path.reserve(idx.Entries.size() * 2);
  for (const auto& e : idx.Entries) {
    std::shared_ptr<Node> parent = root;
    std::string path;
    std::string_view rest = e->Name;
    for (;;) {
      const size_t slash = rest.find('/');
      std::string_view elem = rest.substr(0, slash);
      // Cleaned: empty elements add nothing to the path.
      if (!elem.empty()) {
        if (!path.empty()) path += '/';
        path += elem;
        auto it = by_path.find(path);
        if (it == by_path.end()) {
          // For the entry "a/b", the step "a" gives a folder, and the step "a/b" equals the full
          // name and gets the entry.
          const bool whole = path == e->Name;
          auto n = std::make_shared<Node>(path, whole ? e : nullptr);
          parent->children_.push_back(n);
          it = by_path.emplace(path, std::move(n)).first;
        }
        parent = it->second;
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return root;
}

}  // namespace gitengine::utils::merkletrie::index
