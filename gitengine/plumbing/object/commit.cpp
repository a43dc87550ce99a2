#include "gitengine/plumbing/object/commit.h"

#include <fmt/format.h>

#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object/internal/reader_pool.h"
#include "gitengine/plumbing/object/tree.h"

namespace gitengine::plumbing::object {
namespace {

class StorerCommitIter : public CommitIter {
 public:
  StorerCommitIter(storer::EncodedObjectStorer* s, std::unique_ptr<storer::EncodedObjectIter> iter)
      : iter_(std::move(iter), [s](std::shared_ptr<plumbing::EncodedObject> o) { return DecodeCommit(s, std::move(o)); }) {}
  void Close() override { iter_.Close(); }
  base::Error ForEach(const std::function<base::Error(std::shared_ptr<Commit>)>& fn) override {
    return iter_.ForEach(fn);
  }
  base::Result<std::shared_ptr<Commit>> Next() override { return iter_.Next(); }

 private:
  DecodedObjectIter<Commit> iter_;
};

// "\n" followed by a space after every line but the last; one trailing "\n" dropped.
std::string IndentContinuation(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + text.size() / 64);
  for (char c : text) {
    out += c;
    if (c == '\n') out += ' ';
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

base::Error Commit::Decode(std::shared_ptr<plumbing::EncodedObject> o) {
  if (o->Type() != ObjectType::Commit) return ErrUnsupportedObject;
  Hash = o->Hash();
  ASSIGN_OR_RETURN(auto r, o->Reader());
  base::Error err = [&]() -> base::Error {
    internal::PooledReader br(r.get());
    bool in_signature = false;
    bool in_message = false;
    std::string message;
    std::string line;
    for (;;) {
      line.clear();
      auto got = internal::ReadDelimited(*br, '\n', line);
      if (!got) {
        if (!base::Is(got.error(), base::ErrEOF)) return got.error();
        Message = std::move(message);
        return {};
      }
      if (in_signature) {
        if (!line.empty() && line[0] == ' ') {
          size_t at = line.find_first_not_of(' ');
          if (at != std::string::npos) PGPSignature.append(line, at);
          continue;
        }
        in_signature = false;
      }
      if (in_message) {
        message += line;
        continue;
      }
      std::string_view header = TrimSpace(line);
      if (header.empty()) {
        in_message = true;
        continue;
      }
      size_t space = header.find(' ');
      std::string_view key = header.substr(0, space);
      std::string_view value = space == std::string_view::npos ? std::string_view() : header.substr(space + 1);
      if (key == "tree") {
        TreeHash = plumbing::NewHash(value);
      } else if (key == "parent") {
        ParentHashes.push_back(plumbing::NewHash(value));
      } else if (key == "author") {
        Author.Decode(value);
      } else if (key == "committer") {
        Committer.Decode(value);
      } else if (key == "gpgsig") {
        PGPSignature += value;
        PGPSignature += '\n';
        in_signature = true;
      }
    }
  }();
  return base::CheckClose(*r, std::move(err));
}

base::Error Commit::Encode(plumbing::EncodedObject& o) const { return EncodeTo(o, true); }
base::Error Commit::EncodeWithoutSignature(plumbing::EncodedObject& o) const { return EncodeTo(o, false); }

base::Error Commit::EncodeTo(plumbing::EncodedObject& o, bool include_signature) const {
  o.SetType(ObjectType::Commit);
  ASSIGN_OR_RETURN(auto w, o.Writer());
  std::string buf = fmt::format("tree {}\n", TreeHash.String());
  for (const auto& p : ParentHashes) buf += fmt::format("parent {}\n", p.String());
  buf += "author ";
  base::StringWriter author, committer;
  base::Error err = Author.Encode(author);
  if (!err) err = Committer.Encode(committer);
  if (!err) {
    buf += author.str();
    buf += "\ncommitter ";
    buf += committer.str();
    if (include_signature && !PGPSignature.empty()) {
      buf += "\ngpgsig ";
      buf += IndentContinuation(PGPSignature);
    }
    buf += "\n\n";
    buf += Message;
    err = base::WriteString(*w, buf);
  }
  return base::CheckClose(*w, std::move(err));
}

base::Result<std::shared_ptr<object::Tree>> Commit::Tree() const { return GetTree(s_, TreeHash); }

std::unique_ptr<CommitIter> Commit::Parents() const {
  return NewCommitIter(s_, storer::NewEncodedObjectLookupIter(s_, ObjectType::Commit, ParentHashes));
}

base::Result<std::shared_ptr<Commit>> Commit::Parent(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= ParentHashes.size()) return std::unexpected(ErrParentNotFound);
  return GetCommit(s_, ParentHashes[static_cast<size_t>(i)]);
}

base::Result<object::File> Commit::File(std::string_view path) const {
  ASSIGN_OR_RETURN(auto tree, Tree());
  return tree->File(path);
}

base::Result<FileIter> Commit::Files() const {
  ASSIGN_OR_RETURN(auto tree, Tree());
  return tree->Files();
}

std::string Commit::String() const {
  std::string indented;
  size_t start = 0;
  for (;;) {
    size_t end = Message.find('\n', start);
    std::string_view piece = std::string_view(Message).substr(start, end == std::string::npos ? end : end - start);
    if (!piece.empty()) indented += "    ";
    indented += piece;
    if (end == std::string::npos) break;
    indented += '\n';
    start = end + 1;
  }
  return fmt::format("commit {}\nAuthor: {}\nDate:   {}\n\n{}\n", Hash.String(), Author.String(),
                     Author.When.String(), indented);
}

base::Result<Entity> Commit::Verify(std::string_view armored_key_ring) const {
  plumbing::MemoryObject encoded;
  RETURN_IF_ERROR(EncodeWithoutSignature(encoded));
  return CheckArmoredDetachedSignature(armored_key_ring, PGPSignature, encoded.Content());
}

base::Result<std::shared_ptr<Commit>> GetCommit(storer::EncodedObjectStorer* s, const plumbing::Hash& h) {
  ASSIGN_OR_RETURN(auto o, s->EncodedObject(ObjectType::Commit, h));
  return DecodeCommit(s, std::move(o));
}

base::Result<std::shared_ptr<Commit>> DecodeCommit(storer::EncodedObjectStorer* s,
                                                   std::shared_ptr<plumbing::EncodedObject> o) {
  auto c = std::make_shared<Commit>();
  c->s_ = s;
  RETURN_IF_ERROR(c->Decode(std::move(o)));
  return c;
}

std::unique_ptr<CommitIter> NewCommitIter(storer::EncodedObjectStorer* s,
                                          std::unique_ptr<storer::EncodedObjectIter> iter) {
  return std::make_unique<StorerCommitIter>(s, std::move(iter));
}

}  // namespace gitengine::plumbing::object
