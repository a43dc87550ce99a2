/*
 * Turns a stream of pkt-lines into an AdvRefs and back, and turns an AdvRefs into reference
 * records. Decoding is a chain of steps over one shared line reader: an optional prefix, a first
 * line that also carries the capabilities, the other references, then the shallows. Each step
 * starts on the line the previous one left current, so their order is fixed. Encoding writes the
 * same sections in the same order from the fields. For the records, References goes into the
 * storage before HEAD is resolved, because that step may look a branch up there.
 */
#include "gitengine/plumbing/protocol/packp/advrefs.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/text.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/pktline/pktline.h"
#include "gitengine/plumbing/protocol/packp/common.h"
#include "gitengine/storage/memory/reference_storage.h"

namespace gitengine::plumbing::protocol::packp {

namespace {

constexpr std::string_view kPeeled = "^{}";
constexpr std::string_view kShallow = "shallow ";
// Follows the zero id directly, hence the leading space. The NUL is not part of it: the decoder
// checks for it separately, and Encode appends it to whichever first line it builds.
constexpr std::string_view kNoRefs = " capabilities^{}";

// The advertisement decoder, state by state.
class AdvRefsDecoder {
 public:
  AdvRefsDecoder(base::Reader* r, AdvRefs* ar) : lines_(r), ar_(ar) {}

  // An end before the first line, with no read error, gives ErrEmptyInput; a later end is a format
  // failure raised by Next. Prefix, Shallows and the maps are not cleared first, so they keep
  // earlier entries, and a failure leaves in place what was decoded before it.
  base::Error Decode() {
    if (!lines_.Next()) return lines_.Err() ? lines_.Err() : ErrEmptyInput;
    RETURN_IF_ERROR(DecodePrefix());
    RETURN_IF_ERROR(DecodeFirstLine());
    return DecodeOtherRefs();
  }

 private:
  // The next line, or the failure of its absence.
  base::Error Next() {
    if (lines_.Next()) return {};
    // A read error takes precedence, so a failed stream is not reported as malformed data.
    if (lines_.Err()) return lines_.Err();
    return lines_.Unexpected("EOF", lines_.Line());
  }

  // Takes at most one '#' line and one flush after it, kept as an empty entry so that Encode can
  // write the flush back. Without a '#' line nothing is consumed, and DecodeFirstLine sees the
  // same line.
  base::Error DecodePrefix() {
    std::string_view line = lines_.Line();
    if (line.empty() || line[0] != '#') return {};
    ar_->Prefix.emplace_back(line);
    RETURN_IF_ERROR(Next());
    if (lines_.Line().empty()) {
      ar_->Prefix.emplace_back();
      RETURN_IF_ERROR(Next());
    }
    return {};
  }

  base::Error DecodeFirstLine() {
    std::string_view line = lines_.Line();
    if (line.empty()) return ErrEmptyAdvRefs;
    if (line.size() < Hash::kHexSize) return lines_.Unexpected("cannot read hash, pkt-line too short", line);
    auto id = ParseHashHex(line.substr(0, Hash::kHexSize));
    if (!id) return lines_.Unexpected(fmt::format("invalid hash text: {}", id.error().Message()), line);
    std::string_view rest = line.substr(Hash::kHexSize);
    if (id->IsZero()) {
      // The marker is 16 bytes and the NUL one more, so a rest under 17 bytes is refused before
      // rest[16] is read.
      if (rest.size() < kNoRefs.size() + 1) return lines_.Unexpected("too short zero-id ref", rest);
      if (!rest.starts_with(kNoRefs) || rest[kNoRefs.size()] != '\0') {
        return lines_.Unexpected("malformed zero-id ref", rest);
      }
      return DecodeCapabilities(rest.substr(kNoRefs.size() + 1));
    }
    // The shortest rest that fits is a space, a one-byte name and the NUL.
    if (rest.size() < 3) return lines_.Unexpected("line too short after hash", rest);
    if (rest[0] != ' ') return lines_.Unexpected("no space after hash", rest);
    rest.remove_prefix(1);
    size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return lines_.Unexpected("NULL not found", rest);
    std::string_view name = rest.substr(0, nul);
    // Head is set from this line alone; DecodeOtherRefs files the names it reads under References
    // or Peeled.
    if (name == "HEAD") {
      ar_->Head = *id;
    } else {
      ar_->References.insert_or_assign(ReferenceName(name), *id);
    }
    return DecodeCapabilities(rest.substr(nul + 1));
  }

  base::Error DecodeCapabilities(std::string_view text) {
    if (base::Error e = ar_->Capabilities.Decode(base::AsBytes(text)); e) {
      return lines_.Unexpected(fmt::format("invalid capabilities: {}", e.Message()), text);
    }
    return {};
  }

  base::Error DecodeOtherRefs() {
    for (;;) {
      RETURN_IF_ERROR(Next());
      std::string_view line = lines_.Line();
      // Tested before the split at the space, because "shallow <id>" also has exactly one space
      // and would pass for a reference. The line stays current, and DecodeShallows parses it
      // before advancing.
      if (line.starts_with(kShallow)) return DecodeShallows();
      if (line.empty()) return {};
      auto* target = &ar_->References;
      // For example, "<id> refs/tags/v1^{}" is stored in Peeled under refs/tags/v1, the same key
      // the tag itself has in References; Encode pairs the two by that name.
      if (line.ends_with(kPeeled)) {
        line.remove_suffix(kPeeled.size());
        target = &ar_->Peeled;
      }
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) return lines_.Unexpected("malformed ref data: no space was found", line);
      if (line.find(' ', sp + 1) != std::string_view::npos) {
        return lines_.Unexpected("malformed ref data: more than one space found", line);
      }
      // Lenient, as servers are: the id holds whatever leading pairs decode.
      Hash id = NewHash(line.substr(0, sp));
      ReferenceName name(line.substr(sp + 1));
      // Advertisements come sorted, so the hint makes this a constant-time append.
      auto it = target->lower_bound(name);
      // A repeated name keeps the id that came last.
      if (it != target->end() && it->first == name) {
        it->second = id;
      } else {
        target->emplace_hint(it, std::move(name), id);
      }
    }
  }

  // Entered with a shallow line current and left at the closing flush. A reference line after the
  // first shallow is an error, as is an end of stream before the flush.
  base::Error DecodeShallows() {
    for (;;) {
      std::string_view line = lines_.Line();
      if (!line.starts_with(kShallow)) {
        return lines_.Unexpected(
            fmt::format("malformed shallow prefix, found {}... instead", base::Quote(line.substr(0, kShallow.size()))),
            line);
      }
      std::string_view hex = line.substr(kShallow.size());
      if (hex.size() != Hash::kHexSize) {
        return lines_.Unexpected(
            fmt::format("malformed shallow hash: wrong length, expected 40 bytes, read {} bytes", hex.size()), line);
      }
      auto id = ParseHashHex(hex);
      if (!id) return lines_.Unexpected(fmt::format("invalid hash text: {}", id.error().Message()), line);
      ar_->Shallows.push_back(*id);
      RETURN_IF_ERROR(Next());
      if (lines_.Line().empty()) return {};
    }
  }

  LineReader lines_;
  AdvRefs* ar_;
};

}  // namespace

base::Error AdvRefs::Decode(base::Reader* r) { return AdvRefsDecoder(r, this).Decode(); }

base::Error AdvRefs::Encode(base::Writer* w) const {
  format::pktline::Encoder e(w);
  for (const auto& p : Prefix) {
    RETURN_IF_ERROR(p.empty() ? e.Flush() : e.Encodef("{}\n", p));
  }

  // The first line: HEAD, else the first reference, else the no-references marker.
  ReferenceName first = HEAD;
  std::string line;
  if (Head) {
    line = Head->String() + " HEAD";
  } else if (!References.empty()) {
    first = References.begin()->first;
    line = References.begin()->second.String() + " " + first.String();
  } else {
    line = std::string(Hash::kHexSize, '0') + std::string(kNoRefs);
  }
  line += '\0';
  line += Capabilities.String();
  line += '\n';
  RETURN_IF_ERROR(e.EncodeString(line));

  // Reuses `line`, so it must run after the first line has been sent. The peeled lookup stands
  // outside the condition because the first line carries only the reference itself. Peeled entries
  // whose name is not in References are not written.
  auto write_ref = [&](const ReferenceName& name, const Hash& id, bool with_ref_line) -> base::Error {
    if (with_ref_line) {
      line.clear();
      id.AppendHex(line);
      line += ' ';
      line += name.String();
      line += '\n';
      RETURN_IF_ERROR(e.EncodeString(line));
    }
    if (auto p = Peeled.find(name); p != Peeled.end()) {
      line.clear();
      p->second.AppendHex(line);
      line += ' ';
      line += name.String();
      line += kPeeled;
      line += '\n';
      RETURN_IF_ERROR(e.EncodeString(line));
    }
    return {};
  };
  for (const auto& [name, id] : References) {
    // The reference on the first line keeps its peeled line right after it.
    RETURN_IF_ERROR(write_ref(name, id, name != first));
  }

  // Sorted in a copy, since Encode is const and must leave Shallows in its own order.
  std::vector<Hash> shallows = Shallows;
  std::ranges::sort(shallows);
  for (const auto& s : shallows) RETURN_IF_ERROR(e.Encodef("shallow {}\n", s.String()));
  return e.Flush();
}

namespace {

// With symref support, each value becomes a symbolic reference and the id in Head is not
// consulted. Otherwise HEAD is guessed by comparing ids; with no Head there is nothing to guess,
// and that is not an error.
base::Error ResolveHead(const AdvRefs& ar, storage::memory::ReferenceStorage* out) {
  if (ar.SupportsSymrefs()) {
    for (const auto& value : ar.Capabilities.Get(capability::kSymRef)) {
      size_t colon = value.find(':');
      // Exactly one colon is required: "HEAD:refs/heads/main" makes HEAD point to refs/heads/main,
      // while a value with none or two is refused.
      if (colon == std::string::npos || value.find(':', colon + 1) != std::string::npos) {
        return NewUnexpectedError(base::Errorf("bad number of `:` in symref value ({})", base::Quote(value)));
      }
      RETURN_IF_ERROR(out->SetReference(
          NewSymbolicReference(ReferenceName(value.substr(0, colon)), ReferenceName(value.substr(colon + 1)))));
    }
    return {};
  }
  if (!ar.Head) return {};
  static const ReferenceName kMaster("refs/heads/master");
  // Reads from `out`, not from References, so the hash references must already be stored there. A
  // missing master only moves on to the search below; other lookup errors end the call.
  auto master = out->Reference(kMaster);
  if (master && (*master)->Hash() == *ar.Head) return out->SetReference(NewSymbolicReference(HEAD, kMaster));
  if (!master && !base::Is(master.error(), ErrReferenceNotFound)) return master.error();
  // References is ordered by name, so the first match is the first in byte order.
  for (const auto& [name, id] : ar.References) {
    if (id == *ar.Head) return out->SetReference(NewSymbolicReference(HEAD, name));
  }
  // Head holds an id that no advertised reference has, so there is no name for HEAD to point to.
  return ErrReferenceNotFound;
}

}  // namespace

base::Error AdvRefs::AllReferences(storage::memory::ReferenceStorage* out) const {
  for (const auto& [name, id] : References) {
    if (base::Error e = out->SetReference(NewHashReference(name, id)); e) return NewUnexpectedError(e);
  }
  return NewUnexpectedError(ResolveHead(*this, out));
}

base::Error AdvRefs::AddReference(const Reference& r) {
  switch (r.Type()) {
    case ReferenceType::Symbolic: {
      std::string value = r.Name().String() + ":" + r.Target().String();
      // A value the list refuses is dropped; the advertisement stays usable.
      (void)Capabilities.Add(capability::kSymRef, {value});
      return {};
    }
    // A hash reference named HEAD also goes into References; Head is left untouched. Adding a name
    // again replaces its id.
    case ReferenceType::Hash:
      References.insert_or_assign(r.Name(), r.Hash());
      return {};
    default:
      return ErrInvalidType;
  }
}

}  // namespace gitengine::plumbing::protocol::packp
