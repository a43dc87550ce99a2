/*
 * Builds, checks, writes and reads the client's request for a fetch. Capabilities are picked from
 * the server's list, Validate checks the other fields against them, and UploadRequest::Encode
 * writes wants, shallows, depth and a flush-pkt in that order; the haves are encoded separately.
 * UploadRequestDecoder reads the same order back as a state machine that only moves forward.
 * Encode does not call Validate, so a caller that needs the capability rules enforced has to call
 * it first.
 */
#include "gitengine/plumbing/protocol/packp/ulreq.h"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "base/text.h"
#include "gitengine/plumbing/format/pktline/pktline.h"
#include "gitengine/plumbing/protocol/packp/common.h"

namespace gitengine::plumbing::protocol::packp {

namespace cap = capability;

// Each alternative has its own zero: 0 commits, the year-1 instant or an empty name. Validate and
// Encode are narrower and skip only 0 commits; a zero DepthSince still needs its capability and is
// still written.
bool IsZero(const Depth& d) {
  if (auto* c = std::get_if<DepthCommits>(&d)) return c->value == 0;
  if (auto* s = std::get_if<DepthSince>(&d)) return s->time == DepthSince::kZero;
  return std::get<DepthReference>(d).name.empty();
}

UploadRequest NewUploadRequestFromCapabilities(const cap::List& adv) {
  UploadRequest r;
  auto add = [&](cap::Capability c, std::initializer_list<std::string_view> values = {}) {
    (void)r.Capabilities.Set(c, values);  // values from our own table; cannot fail
  };
  // The richer variant wins when both are announced. Only one is set, because Validate refuses the
  // pair; the side-band choice below works the same way.
  if (adv.Supports(cap::kMultiACKDetailed)) {
    add(cap::kMultiACKDetailed);
  } else if (adv.Supports(cap::kMultiACK)) {
    add(cap::kMultiACK);
  }
  if (adv.Supports(cap::kSideband64k)) {
    add(cap::kSideband64k);
  } else if (adv.Supports(cap::kSideband)) {
    add(cap::kSideband);
  }
  if (adv.Supports(cap::kThinPack)) add(cap::kThinPack);
  if (adv.Supports(cap::kOFSDelta)) add(cap::kOFSDelta);
  // The announced agent value is not echoed; its presence only allows ours to be sent.
  if (adv.Supports(cap::kAgent)) add(cap::kAgent, {cap::DefaultAgent()});
  if (adv.Supports(cap::kShallow)) add(cap::kShallow);
  return r;
}

UploadPackRequest NewUploadPackRequestFromCapabilities(const cap::List& adv) {
  UploadPackRequest r;
  // Fills the request half only, so Haves stays empty until the caller adds to it.
  static_cast<UploadRequest&>(r) = NewUploadRequestFromCapabilities(adv);
  return r;
}

bool UploadPackRequest::IsEmpty() const {
  // A linear search for each want, so the cost grows with wants times haves; neither list has to
  // be sorted.
  return std::ranges::all_of(Wants, [&](const Hash& w) { return std::ranges::find(Haves, w) != Haves.end(); });
}

base::Error UploadRequest::Validate() const {
  if (Wants.empty()) return base::Error::New("want can't be empty");
  auto require = [&](cap::Capability c) -> base::Error {
    if (Capabilities.Supports(c)) return {};
    return base::Errorf("missing capability {}", c);
  };
  if (!Shallows.empty()) RETURN_IF_ERROR(require(cap::kShallow));
  // The default depth is DepthCommits{0}, which asks for no limit, so the type alone does not call
  // for the capability.
  if (auto* c = std::get_if<DepthCommits>(&Depth); c && c->value != 0) RETURN_IF_ERROR(require(cap::kShallow));
  if (std::holds_alternative<DepthSince>(Depth)) RETURN_IF_ERROR(require(cap::kDeepenSince));
  if (std::holds_alternative<DepthReference>(Depth)) RETURN_IF_ERROR(require(cap::kDeepenNot));
  auto exclusive = [&](cap::Capability a, cap::Capability b) -> base::Error {
    if (Capabilities.Supports(a) && Capabilities.Supports(b)) {
      return base::Errorf("capabilities {} and {} are mutually exclusive", a, b);
    }
    return {};
  };
  RETURN_IF_ERROR(exclusive(cap::kSideband, cap::kSideband64k));
  return exclusive(cap::kMultiACK, cap::kMultiACKDetailed);
}

base::Error UploadRequest::Encode(base::Writer* w) {
  if (Wants.empty()) return ErrEmptyWants;
  format::pktline::Encoder e(w);
  // Sorting brings duplicates together, so comparing with the last id written is enough to drop
  // them: wants B, A, B become A, B, B and give two lines.
  std::ranges::sort(Wants);
  std::string caps = Capabilities.String();
  base::Error err = caps.empty() ? e.Encodef("want {}\n", Wants[0].String())
                                 : e.Encodef("want {} {}\n", Wants[0].String(), caps);
  if (err) return base::Errorf("encoding first want line: {}", err.Message());
  // Wants[0] is already written along with the capabilities. Starting from it makes the loop skip
  // it and its duplicates.
  Hash last = Wants[0];
  for (const auto& want : Wants) {
    if (want == last) continue;
    if (base::Error we = e.Encodef("want {}\n", want.String()); we) {
      return base::Errorf("encoding want {}: {}", base::Quote(want.String()), we.Message());
    }
    last = want;
  }
  std::ranges::sort(Shallows);
  // Starting from the zero hash drops zero ids as well: shallows B, zero, B give a single line for
  // B.
  last = ZeroHash;
  for (const auto& s : Shallows) {
    if (s == last) continue;
    if (base::Error se = e.Encodef("shallow {}\n", s.String()); se) {
      return base::Errorf("encoding shallow {}: {}", base::Quote(s.String()), se.Message());
    }
    last = s;
  }
  if (auto* c = std::get_if<DepthCommits>(&Depth)) {
    if (c->value != 0) {
      if (base::Error de = e.Encodef("deepen {}\n", c->value); de) {
        return base::Errorf("encoding depth {}: {}", c->value, de.Message());
      }
    }
  } else if (auto* s = std::get_if<DepthSince>(&Depth)) {
    // The system clock counts from 1970, so this is Unix time, negative for earlier dates.
    int64_t seconds = s->time.time_since_epoch().count();
    if (base::Error de = e.Encodef("deepen-since {}\n", seconds); de) {
      return base::Errorf("encoding depth {}: {}", seconds, de.Message());
    }
  } else {
    const auto& ref = std::get<DepthReference>(Depth).name;
    if (base::Error de = e.Encodef("deepen-not {}\n", ref); de) {
      return base::Errorf("encoding depth {}: {}", ref, de.Message());
    }
  }
  if (base::Error fe = e.Flush(); fe) return base::Errorf("encoding flush-pkt: {}", fe.Message());
  return {};
}

base::Error UploadHaves::Encode(base::Writer* w, bool flush) {
  format::pktline::Encoder e(w);
  std::ranges::sort(Haves);
  // As with shallows, this start value keeps zero ids from being written.
  Hash last = ZeroHash;
  for (const auto& h : Haves) {
    if (h == last) continue;
    if (base::Error he = e.Encodef("have {}\n", h.String()); he) {
      return base::Errorf("sending haves for {}: {}", base::Quote(h.String()), he.Message());
    }
    last = h;
  }
  if (flush && !Haves.empty()) {
    if (base::Error fe = e.Flush(); fe) return base::Errorf("sending flush-pkt after haves: {}", fe.Message());
  }
  return {};
}

namespace {

// The serving side's reader of a request part, state by state.
class UploadRequestDecoder {
 public:
  // The request is borrowed and filled as lines arrive. Ids are appended without clearing the
  // lists, and after a failure the request keeps what was read up to then.
  UploadRequestDecoder(base::Reader* r, UploadRequest* req) : lines_(r), req_(req) {}

  base::Error Decode() {
    RETURN_IF_ERROR(Next());
    std::string_view line = lines_.Line();
    if (!line.starts_with("want ")) return lines_.Unexpected("missing 'want ' prefix", line);
    line.remove_prefix(5);
    ASSIGN_OR_RETURN(Hash first, ReadHash(line));
    req_->Wants.push_back(first);
    // ReadHash has taken the 40 digits off the front; past one space, the rest of the first line
    // is the capability list.
    if (line.starts_with(' ')) line.remove_prefix(1);
    // Bad capabilities are remembered and reading goes on, so the failure
    // reported is the last one met.
    base::Error recorded;
    if (base::Error ce = req_->Capabilities.Decode(base::AsBytes(line)); ce) {
      // Built here and not at the end, because the text carries the number of the current
      // pkt-line.
      recorded = lines_.Unexpected(fmt::format("invalid capabilities: {}", ce.Message()), line);
    }
    base::Error rest = DecodeOtherWants();
    return rest ? rest : recorded;
  }

 private:
  base::Error Next() {
    if (lines_.Next()) return {};
    // No line and no error means a plain end of input. That is a failure too, since a request has
    // to end with an empty line.
    if (lines_.Err()) return lines_.Err();
    return lines_.Unexpected("EOF", lines_.Line());
  }

  // 40 hexadecimal digits from the front of `text`, which loses them.
  base::Result<Hash> ReadHash(std::string_view& text) {
    if (text.size() < Hash::kHexSize) {
      return std::unexpected(base::Errorf("malformed hash: {}", base::FormatBytes(base::AsBytes(text))));
    }
    auto id = ParseHashHex(text.substr(0, Hash::kHexSize));
    if (!id) {
      return std::unexpected(lines_.Unexpected(fmt::format("invalid hash text: {}", id.error().Message()), text));
    }
    text.remove_prefix(Hash::kHexSize);
    return *id;
  }

  // Each state hands over with its line still current. DecodeShallows and DecodeDepth therefore
  // start from Line(), and calling Next() first would lose a line.
  base::Error DecodeOtherWants() {
    for (;;) {
      RETURN_IF_ERROR(Next());
      std::string_view line = lines_.Line();
      if (line.starts_with("shallow ")) return DecodeShallows();
      if (line.starts_with("deepen")) return DecodeDepth();
      if (line.empty()) return {};
      if (!line.starts_with("want ")) {
        return lines_.Unexpected(fmt::format("unexpected payload while expecting a want: {}", base::Quote(line)), line);
      }
      line.remove_prefix(5);
      ASSIGN_OR_RETURN(Hash id, ReadHash(line));
      req_->Wants.push_back(id);
    }
  }

  // There is no way back to the wants: a "want" line after a "shallow" line is refused.
  base::Error DecodeShallows() {
    for (;;) {
      std::string_view line = lines_.Line();
      if (line.starts_with("deepen")) return DecodeDepth();
      if (line.empty()) return {};
      if (!line.starts_with("shallow ")) {
        return lines_.Unexpected(fmt::format("unexpected payload while expecting a shallow: {}", base::Quote(line)),
                                 line);
      }
      line.remove_prefix(8);
      ASSIGN_OR_RETURN(Hash id, ReadHash(line));
      req_->Shallows.push_back(id);
      RETURN_IF_ERROR(Next());
    }
  }

  base::Error DecodeDepth() {
    std::string_view line = lines_.Line();
    // std::from_chars stops at the first character it cannot use without failing, so `end` must
    // also reach the end of the text: "12x" parses as 12 but is refused here.
    auto number = [](std::string_view digits, auto* out) -> base::Error {
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return base::Errorf("invalid number {}", base::Quote(digits));
      }
      return {};
    };
    // The earlier states come here on a bare "deepen" prefix. The trailing space in each test
    // keeps the three forms apart and turns down others, such as "deepen-x 1".
    if (line.starts_with("deepen ")) {
      int depth = 0;
      RETURN_IF_ERROR(number(line.substr(7), &depth));
      // The parser accepts a minus sign, so "-1" gets this far.
      if (depth < 0) return base::Error::New("negative depth");
      req_->Depth = DepthCommits{depth};
    } else if (line.starts_with("deepen-since ")) {
      int64_t seconds = 0;
      RETURN_IF_ERROR(number(line.substr(13), &seconds));
      req_->Depth = DepthSince{std::chrono::sys_seconds(std::chrono::seconds(seconds))};
    } else if (line.starts_with("deepen-not ")) {
      req_->Depth = DepthReference{std::string(line.substr(11))};
    } else {
      return lines_.Unexpected(fmt::format("unexpected deepen specification: {}", base::Quote(line)), line);
    }
    // Only the closing empty line may follow, so a request holds at most one depth.
    RETURN_IF_ERROR(Next());
    if (!lines_.Line().empty()) {
      return base::Errorf("unexpected payload while expecting a flush-pkt: {}", base::Quote(lines_.Line()));
    }
    return {};
  }

  LineReader lines_;
  UploadRequest* req_;
};

}  // namespace

base::Error UploadRequest::Decode(base::Reader* r) { return UploadRequestDecoder(r, this).Decode(); }

}  // namespace gitengine::plumbing::protocol::packp
