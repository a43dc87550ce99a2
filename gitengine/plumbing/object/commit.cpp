/*
 * Converts between a commit's stored text and a Commit, and leads from a commit to its tree, files
 * and parents. Reading goes through ScanCommit, which splits the header lines for two callers:
 * Decode fills a whole Commit, while DecodeCommitLinks keeps the hashes and the committer time.
 * GetCommit looks an object up and hands it to DecodeCommit, which binds the result to its storer;
 * Tree, Parents and Parent later load through that raw pointer, so the storer has to outlive the
 * commits. Writing goes through EncodeTo, with or without the signature, and Verify uses the form
 * without it.
 */
#include "gitengine/plumbing/object/commit.h"

#include <fmt/format.h>

#include "gitengine/plumbing/memory_object.h"
#include "base/text.h"
#include "gitengine/plumbing/object/tree.h"

namespace gitengine::plumbing::object {
namespace {

class StorerCommitIter : public CommitIter {
 public:
  // `s` is captured as a raw pointer and handed to each commit decoded here, so it must outlive
  // the iterator and its commits.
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
  // EncodeTo adds its own line break after the signature, so the final one is dropped here:
  // "a\nb\n" becomes "a\n b".
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  // Leaves room for one added space per 64 bytes; text with shorter lines just makes the string
  // grow.
  out.reserve(text.size() + text.size() / 64);
  for (char c : text) {
    out += c;
    if (c == '\n') out += ' ';
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // A plain test per byte: commit walks trim every header line of every commit.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  // Input that is all white space ends with b == e and gives an empty view, which ScanCommit takes
  // for the blank line before the message.
  return s.substr(b, e - b);
}

namespace {

// Reads a commit's content line by line: each header line trimmed and split
// at its first space for `header(key, value)`; the lines after a "gpgsig"
// header that start with a space go to `continuation` from their first
// non-space byte, newline kept. Returns where the message starts, after the
// first blank line.
template <class OnHeader, class OnContinuation>
size_t ScanCommit(std::string_view content, OnHeader&& header, OnContinuation&& continuation) {
  bool in_signature = false;
  size_t pos = 0;
  while (pos < content.size()) {
    const size_t newline = content.find('\n', pos);
    const size_t end = newline == std::string_view::npos ? content.size() : newline + 1;
    const std::string_view line = content.substr(pos, end - pos);
    pos = end;
    if (in_signature) {
      // The loop condition leaves at least one byte in `line`, so line[0] exists.
      if (line[0] == ' ') {
        const size_t at = line.find_first_not_of(' ');
        // npos needs a line of nothing but spaces, which can only be a last line without a
        // newline; an empty signature line " \n" still passes its "\n" on.
        if (at != std::string_view::npos) continuation(line.substr(at));
        continue;
      }
      // No `continue` here: the line that ends the signature is itself a header or the blank line
      // and is handled below.
      in_signature = false;
    }
    const std::string_view trimmed = TrimSpace(line);
    // `pos` is already past the blank line. For "tree x\n\nmsg" the blank line is at 7 and 8 is
    // returned, the offset of "msg".
    if (trimmed.empty()) return pos;
    const size_t space = trimmed.find(' ');
    const std::string_view key = trimmed.substr(0, space);
    in_signature = key == "gpgsig";
    header(key, space == std::string_view::npos ? std::string_view() : trimmed.substr(space + 1));
  }
  // Without a blank line there is no message, and the caller's substr from here is empty.
  return content.size();
}

}  // namespace

void DecodeCommitLinks(std::span<const std::byte> content, CommitLinks& out) {
  // `out` is reset first so that a caller can reuse one CommitLinks for many commits without
  // parents piling up.
  out.TreeHash = {};
  out.ParentHashes.clear();
  out.CommitterTime = 0;
  // ScanCommit still follows the gpgsig header, so signature lines end in the empty second
  // callback and are not read as headers.
  ScanCommit(
      base::AsText(content),
      [&](std::string_view key, std::string_view value) {
        if (key == "tree") {
          out.TreeHash = plumbing::NewHash(value);
        } else if (key == "parent") {
          out.ParentHashes.push_back(plumbing::NewHash(value));
        } else if (key == "committer") {
          Signature committer;
          committer.Decode(value);
          out.CommitterTime = committer.When.Unix;
        }
      },
      [](std::string_view) {});
}

base::Error Commit::Decode(std::shared_ptr<plumbing::EncodedObject> o) {
  // Tested before any field is set, so a wrong type leaves the commit as it was.
  if (o->Type() != ObjectType::Commit) return ErrUnsupportedObject;
  Hash = o->Hash();
  std::vector<std::byte> buf;
  ASSIGN_OR_RETURN(auto bytes, ContentOf(*o, buf));
  const std::string_view content = base::AsText(bytes);
  const size_t message = ScanCommit(
      content,
      [&](std::string_view key, std::string_view value) {
        if (key == "tree") {
          TreeHash = plumbing::NewHash(value);
        } else if (key == "parent") {
          ParentHashes.push_back(plumbing::NewHash(value));
        } else if (key == "author") {
          Author.Decode(value);
        } else if (key == "committer") {
          Committer.Decode(value);
        } else if (key == "gpgsig") {
          // The value is the first line of the signature. Trimming took its newline, so it is put
          // back; continuation lines arrive with theirs.
          PGPSignature += value;
          PGPSignature += '\n';
        }
      },
      [&](std::string_view text) { PGPSignature += text; });
  // Assigning copies the text, which matters because `content` is a view of bytes that need not
  // outlive this call.
  Message = content.substr(message);
  return {};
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
  // Both signatures are encoded before anything is written, so a failure in either leaves the text
  // unwritten.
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
    // The parts above leave their last line open; the first "\n" ends it and the second makes the
    // blank line that ScanCommit looks for.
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
    // Empty lines get no indent: "a\n\nb" becomes "    a\n\n    b".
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
  // `s_` is null by default and Decode does not set it; Tree and Parent need it to load anything.
  c->s_ = s;
  RETURN_IF_ERROR(c->Decode(std::move(o)));
  return c;
}

std::unique_ptr<CommitIter> NewCommitIter(storer::EncodedObjectStorer* s,
                                          std::unique_ptr<storer::EncodedObjectIter> iter) {
  return std::make_unique<StorerCommitIter>(s, std::move(iter));
}

}  // namespace gitengine::plumbing::object
