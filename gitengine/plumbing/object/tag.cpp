/*
 * Converts annotated tags between their stored text and fields, follows a tag to its target and
 * checks its signature. GetTag and the iterator both go through DecodeTag, which gives the tag its
 * storer; the target is loaded through that pointer only when asked for, so the storer must
 * outlive the tag. Both ways of encoding share EncodeTo, and Verify depends on it, because the
 * signature covers the encoded text without the signature itself. A change to the encoded bytes
 * would therefore make valid signatures fail.
 */
#include "gitengine/plumbing/object/tag.h"

#include <fmt/format.h>

#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/internal/reader_pool.h"
#include "gitengine/plumbing/object/tree.h"

namespace gitengine::plumbing::object {
namespace {

// The only opening line that Decode looks for; a signature in another format stays part of
// Message.
constexpr std::string_view kBeginSignature = "-----BEGIN PGP SIGNATURE-----";
constexpr std::string_view kEndSignature = "-----END PGP SIGNATURE-----";

}  // namespace

// Fields are filled as their lines are read, so after an error the earlier ones already hold new
// values. Header keys other than the four handled here are passed over.
base::Error Tag::Decode(std::shared_ptr<plumbing::EncodedObject> o) {
  if (o->Type() != ObjectType::Tag) return ErrUnsupportedObject;
  Hash = o->Hash();
  ASSIGN_OR_RETURN(auto r, o->Reader());
  // The early returns inside, also those of the macros, leave only this lambda, so each outcome
  // passes through CheckClose below. The buffered reader is gone by then, before the reader it
  // draws from is closed.
  base::Error err = [&]() -> base::Error {
    internal::PooledReader br(r.get());
    std::string line;
    for (;;) {
      line.clear();
      auto got = internal::ReadDelimited(*br, '\n', line);
      if (!got) {
        // Content that ends before a blank line is a tag without a message, not an error.
        if (base::Is(got.error(), base::ErrEOF)) return {};
        return got.error();
      }
      std::string_view header = TrimSpace(line);
      if (header.empty()) break;
      size_t space = header.find(' ');
      // A line without a space is all key: substr with npos takes the whole line, and the value is
      // empty.
      std::string_view key = header.substr(0, space);
      std::string_view value = space == std::string_view::npos ? std::string_view() : header.substr(space + 1);
      if (key == "object") {
        Target = plumbing::NewHash(value);
      } else if (key == "type") {
        ASSIGN_OR_RETURN(TargetType, plumbing::ParseObjectType(value));
      } else if (key == "tag") {
        Name = std::string(value);
      } else if (key == "tagger") {
        Tagger.Decode(value);
      }
      if (!*got) return {};  // the content ended with this header line
    }
    ASSIGN_OR_RETURN(std::string rest, base::ReadAll(*br));
    // An unsigned message is taken over unchanged, including a missing final newline; the loop
    // below would add one.
    if (rest.find(kBeginSignature) == std::string::npos) {
      Message = std::move(rest);
      return {};
    }
    bool in_signature = false;
    size_t start = 0;
    while (start <= rest.size()) {
      size_t end = rest.find('\n', start);
      if (end == std::string::npos) end = rest.size();
      std::string_view piece = std::string_view(rest).substr(start, end - start);
      start = end + 1;
      if (!in_signature) {
        if (piece.find(kBeginSignature) != std::string_view::npos) {
          // From here on lines go to the signature. For "signed tag" followed by a signature
          // block, Message is "signed tag\n" and PGPSignature begins with this line.
          PGPSignature = std::string(kBeginSignature) + "\n";
          in_signature = true;
        } else {
          Message += piece;
          Message += '\n';
        }
      } else if (piece.find(kEndSignature) != std::string_view::npos) {
        PGPSignature += kEndSignature;
        PGPSignature += '\n';
        // Text after the closing line goes into neither field.
        break;
      } else {
        PGPSignature += piece;
        PGPSignature += '\n';
      }
    }
    return {};
  }();
  return base::CheckClose(*r, std::move(err));
}

base::Error Tag::Encode(plumbing::EncodedObject& o) const { return EncodeTo(o, true); }
base::Error Tag::EncodeWithoutSignature(plumbing::EncodedObject& o) const { return EncodeTo(o, false); }

base::Error Tag::EncodeTo(plumbing::EncodedObject& o, bool include_signature) const {
  o.SetType(ObjectType::Tag);
  ASSIGN_OR_RETURN(auto w, o.Writer());
  base::StringWriter buf;
  // Order and spacing of these lines enter both the hash and the signed bytes, so they cannot be
  // rearranged freely.
  base::Error err = base::WriteString(
      buf, fmt::format("object {}\ntype {}\ntag {}\ntagger ", Target.String(), plumbing::String(TargetType), Name));
  if (!err) err = Tagger.Encode(buf);
  // The first newline ends the tagger line and the second makes the blank line at which Decode
  // stops reading headers.
  if (!err) err = base::WriteString(buf, "\n\n" + Message);
  if (!err && include_signature) err = base::WriteString(buf, PGPSignature);
  // The tag is first put together in memory, so the object receives it in one write and only if
  // each step before succeeded.
  if (!err) err = base::WriteString(*w, buf.str());
  return base::CheckClose(*w, std::move(err));
}

base::Result<std::shared_ptr<object::Commit>> Tag::Commit() const {
  // Decided from the recorded type before storage is asked, so a wrong kind of target gives this
  // error even if the target is absent.
  if (TargetType != ObjectType::Commit) return std::unexpected(ErrUnsupportedObject);
  return GetCommit(s_, Target);
}

base::Result<std::shared_ptr<object::Tree>> Tag::Tree() const {
  switch (TargetType) {
    case ObjectType::Commit: {
      ASSIGN_OR_RETURN(auto c, Commit());
      return c->Tree();
    }
    case ObjectType::Tree: return GetTree(s_, Target);
    // A tag of another tag ends here too: the chain is not followed, and the caller can step
    // through it with Object.
    default: return std::unexpected(ErrUnsupportedObject);
  }
}

base::Result<std::shared_ptr<object::Blob>> Tag::Blob() const {
  if (TargetType != ObjectType::Blob) return std::unexpected(ErrUnsupportedObject);
  return GetBlob(s_, Target);
}

base::Result<std::shared_ptr<object::Object>> Tag::Object() const {
  ASSIGN_OR_RETURN(auto o, s_->EncodedObject(TargetType, Target));
  return DecodeObject(s_, std::move(o));
}

std::string Tag::String() const {
  std::string target;
  if (TargetType == ObjectType::Commit) {
    // A commit that cannot be loaded just leaves the end of the text empty, since this function
    // has no way to report an error.
    if (auto c = Commit()) target = (*c)->String();
  }
  return fmt::format("tag {}\nTagger: {}\nDate:   {}\n\n{}\n{}", Name, Tagger.String(), Tagger.When.String(),
                     Message, target);
}

base::Result<Entity> Tag::Verify(std::string_view armored_key_ring) const {
  plumbing::MemoryObject encoded;
  // The signed bytes are rebuilt from the current fields, not fetched from storage, so an edited
  // field makes the check fail.
  RETURN_IF_ERROR(EncodeWithoutSignature(encoded));
  return CheckArmoredDetachedSignature(armored_key_ring, PGPSignature, encoded.Content());
}

base::Result<std::shared_ptr<Tag>> GetTag(storer::EncodedObjectStorer* s, const plumbing::Hash& h) {
  ASSIGN_OR_RETURN(auto o, s->EncodedObject(ObjectType::Tag, h));
  return DecodeTag(s, std::move(o));
}

base::Result<std::shared_ptr<Tag>> DecodeTag(storer::EncodedObjectStorer* s,
                                             std::shared_ptr<plumbing::EncodedObject> o) {
  auto t = std::make_shared<Tag>();
  t->s_ = s;
  RETURN_IF_ERROR(t->Decode(std::move(o)));
  return t;
}

TagIter NewTagIter(storer::EncodedObjectStorer* s, std::unique_ptr<storer::EncodedObjectIter> iter) {
  // The lambda keeps the bare pointer, so the storer must live as long as the iterator and the
  // tags it yields.
  return TagIter(std::move(iter), [s](std::shared_ptr<plumbing::EncodedObject> o) { return DecodeTag(s, std::move(o)); });
}

}  // namespace gitengine::plumbing::object
