/*
 * Writes and reads both messages of a push: the update request and the status report that answers
 * it. A request is an optional shallow line, a first command that carries the capabilities behind
 * a NUL, further commands, a flush-pkt and then the raw pack. Encode validates before it writes,
 * Decode after it has read. Decode leaves the pack unread and hands the same reader on as
 * Packfile, so nothing else may read from it in between.
 */
#include "gitengine/plumbing/protocol/packp/updreq.h"

#include <fmt/core.h>

#include "base/text.h"
#include "gitengine/plumbing/format/pktline/pktline.h"
#include "gitengine/plumbing/protocol/packp/common.h"

namespace gitengine::plumbing::protocol::packp {

namespace {

// "shallow " is 8 bytes and the id 40, which makes 48 with no newline.
constexpr size_t kShallowLineLength = 48;
// Two ids of 40 digits, two spaces and a name of at least one byte: 40 + 1 + 40 + 1 + 1 = 83.
constexpr size_t kMinCommandLength = 83;
// The shortest command plus the NUL that ends it; the capabilities may be empty.
constexpr size_t kMinCommandAndCapsLength = 84;

base::Error Malformed(std::string message) { return base::Errorf("malformed request: {}", message); }

// The first failure of a scanner, else `fallback` for a plain end of input.
base::Error ScanErrorOr(const format::pktline::Scanner& s, const base::Error& fallback) {
  return s.Err() ? s.Err() : fallback;
}

base::Result<Hash> ParseId(std::string_view text) {
  if (text.size() != Hash::kHexSize) {
    return std::unexpected(base::Errorf("invalid hash size: expected {}, got {}", Hash::kHexSize, text.size()));
  }
  auto id = ParseHashHex(text);
  if (!id) return std::unexpected(base::Errorf("invalid hash: {}", id.error().Message()));
  return id;
}

// Takes the next word off the front of `text`. A run of white space counts as one separator and an
// empty result means no words are left: "a  b\n" gives "a", "b" and then nothing. A newline at the
// end of a command therefore never becomes part of the name.
std::string_view NextWord(std::string_view& text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  size_t end = text.find_first_of(kSpace, start);
  std::string_view word = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  return word;
}

base::Result<Command> ParseCommand(std::string_view line) {
  if (line.size() < kMinCommandLength) {
    return std::unexpected(Malformed(
        fmt::format("invalid command line length: expected at least {}, got {}", kMinCommandLength, line.size())));
  }
  std::string_view rest = line;
  // Declarators are initialized from left to right, so the words come off in wire order. As
  // arguments of one call their order would not be fixed.
  std::string_view old_hex = NextWord(rest), new_hex = NextWord(rest), name = NextWord(rest);
  // The name is read last, so testing it alone also catches a missing id.
  if (name.empty()) return std::unexpected(Malformed("malformed command: unexpected end of line"));
  auto old_id = ParseId(old_hex);
  if (!old_id) return std::unexpected(Malformed(fmt::format("invalid old object id: {}", old_id.error().Message())));
  auto new_id = ParseId(new_hex);
  if (!new_id) return std::unexpected(Malformed(fmt::format("invalid new object id: {}", new_id.error().Message())));
  return Command{ReferenceName(name), *old_id, *new_id};
}

// A reader whose Close does nothing, for a request decoded from a plain reader.
class NopCloser : public base::ReadCloser {
 public:
  // Shares ownership, so the reader lives on for as long as the request holds its Packfile.
  explicit NopCloser(std::shared_ptr<base::Reader> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override { return r_->Read(dst); }
  base::Error Close() override { return {}; }

 private:
  std::shared_ptr<base::Reader> r_;
};

}  // namespace

std::string_view String(Action a) {
  switch (a) {
    case Action::kCreate:
      return "create";
    case Action::kUpdate:
      return "update";
    case Action::kDelete:
      return "delete";
    case Action::kInvalid:
      break;
  }
  return "invalid";
}

Action Command::GetAction() const {
  // A zero id means no object on that side: nothing before is a create, nothing after a delete.
  // Both zero has to be tested first, or it would pass as a create.
  if (Old.IsZero() && New.IsZero()) return Action::kInvalid;
  if (Old.IsZero()) return Action::kCreate;
  if (New.IsZero()) return Action::kDelete;
  return Action::kUpdate;
}

base::Error Command::Validate() const { return GetAction() == Action::kInvalid ? ErrMalformedCommand : base::Error(); }

base::Error ReferenceUpdateRequest::Validate() const {
  if (Commands.empty()) return ErrEmptyCommands;
  for (const auto& c : Commands) RETURN_IF_ERROR(c.Validate());
  return {};
}

ReferenceUpdateRequest NewReferenceUpdateRequestFromCapabilities(const capability::List& adv) {
  ReferenceUpdateRequest r;
  // Nothing else that the server announces is taken over.
  if (adv.Supports(capability::kAgent)) (void)r.Capabilities.Set(capability::kAgent, {capability::DefaultAgent()});
  if (adv.Supports(capability::kReportStatus)) (void)r.Capabilities.Set(capability::kReportStatus);
  return r;
}

base::Error ReferenceUpdateRequest::Encode(base::Writer* w) {
  // Besides refusing bad commands before any byte is written, this guarantees that Commands[0]
  // exists below.
  RETURN_IF_ERROR(Validate());
  format::pktline::Encoder e(w);
  // Written without a newline, as Decode accepts exactly 48 bytes.
  if (Shallow) RETURN_IF_ERROR(e.Encodef("shallow {}", Shallow->String()));
  auto command_text = [](const Command& c) {
    return c.Old.String() + " " + c.New.String() + " " + c.Name.String();
  };
  std::string first = command_text(Commands[0]);
  // Appended as a character, since the string literal "\0" would add nothing. The NUL is written
  // even without capabilities, because Decode refuses a first line that lacks it.
  first += '\0';
  first += Capabilities.String();
  RETURN_IF_ERROR(e.EncodeString(first));
  for (size_t i = 1; i < Commands.size(); ++i) RETURN_IF_ERROR(e.EncodeString(command_text(Commands[i])));
  RETURN_IF_ERROR(e.Flush());
  // Without a pack, as when references are only deleted, the message ends at the flush-pkt.
  if (!Packfile) return {};
  // Copying uses up the pack and the close follows, so a request with a pack can be encoded only
  // once.
  auto copied = base::Copy(*w, *Packfile);
  if (!copied) return copied.error();
  return Packfile->Close();
}

base::Error ReferenceUpdateRequest::Decode(std::shared_ptr<base::Reader> r) {
  // The scanner borrows the reader and must take no bytes past the flush-pkt, because the pack is
  // read from the same place.
  format::pktline::Scanner s(r.get());
  if (!s.Scan()) return ScanErrorOr(s, base::Error::New("empty update-request message"));
  std::string_view line = s.Text();
  if (line.starts_with("shallow")) {
    if (line.size() != kShallowLineLength) {
      return Malformed(
          fmt::format("invalid shallow line length: expected {}, got {}", kShallowLineLength, line.size()));
    }
    // The id is parsed before the next Scan, as `line` is a view into the scanner's current
    // payload.
    auto id = ParseId(line.substr(8));
    if (!id) return Malformed(fmt::format("invalid shallow object id: {}", id.error().Message()));
    if (!s.Scan()) return ScanErrorOr(s, base::Error::New("unexpected EOF before any command"));
    Shallow = *id;
    line = s.Text();
  }
  size_t nul = line.find('\0');
  if (nul == std::string_view::npos) return Malformed("capabilities delimiter not found");
  if (line.size() < kMinCommandAndCapsLength) {
    return Malformed(fmt::format("invalid command and capabilities line length: expected at least {}, got {}",
                                 kMinCommandAndCapsLength, line.size()));
  }
  // Only the part before the NUL is parsed as a command; otherwise the name would run on into the
  // capabilities.
  ASSIGN_OR_RETURN(Command first, ParseCommand(line.substr(0, nul)));
  Commands.push_back(std::move(first));
  RETURN_IF_ERROR(Capabilities.Decode(base::AsBytes(line.substr(nul + 1))));
  if (!s.Scan()) return ScanErrorOr(s, base::Error::New("empty update-request message"));
  // Commands up to the flush-pkt; a missing flush at the end of the input is accepted.
  while (!s.Bytes().empty()) {
    ASSIGN_OR_RETURN(Command c, ParseCommand(s.Text()));
    Commands.push_back(std::move(c));
    if (!s.Scan()) {
      if (s.Err()) return s.Err();
      break;
    }
  }
  // What is left in the reader is the pack. This is set even when nothing follows, so a non-null
  // Packfile does not prove that a pack was sent.
  Packfile = std::make_shared<NopCloser>(std::move(r));
  return Validate();
}

// Status is either "ok" or the reason for the refusal, which becomes the text of the failure.
base::Error CommandStatus::Error() const {
  if (Status == "ok") return {};
  return base::Errorf("command error on {}: {}", ReferenceName.String(), Status);
}

// Reports one failure: that of unpacking first, else that of the first refused command. Walk
// CommandStatuses to see them all.
base::Error ReportStatus::Error() const {
  if (UnpackStatus != "ok") return base::Errorf("unpack error: {}", UnpackStatus);
  for (const auto& c : CommandStatuses) RETURN_IF_ERROR(c.Error());
  return {};
}

base::Error ReportStatus::Decode(base::Reader* r) {
  format::pktline::Scanner s(r);
  if (!s.Scan()) return ScanErrorOr(s, base::ErrUnexpectedEOF);
  // Encode ends its lines with a newline, but lines without one are accepted; at most one is
  // removed.
  auto strip = [](std::string_view l) { return l.ends_with('\n') ? l.substr(0, l.size() - 1) : l; };
  if (s.Bytes().empty()) return base::Error::New("premature flush");
  std::string_view line = strip(s.Text());
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.substr(0, sp) != "unpack") {
    return base::Errorf("malformed unpack status: {}", line);
  }
  // Keeps all the text after the first space, so a reason of several words survives.
  UnpackStatus = line.substr(sp + 1);
  while (s.Scan()) {
    if (s.Bytes().empty()) return {};
    line = strip(s.Text());
    // "ng refs/heads/x not allowed" splits into the verb, the name and the reason "not allowed".
    // Without a space, `a` is npos and the whole line becomes the verb. A refusal must have a
    // reason, while "ok" must have nothing after the name.
    size_t a = line.find(' ');
    std::string_view verb = line.substr(0, a);
    std::string_view rest = a == std::string_view::npos ? std::string_view() : line.substr(a + 1);
    size_t b = rest.find(' ');
    std::string_view name = rest.substr(0, b);
    if (verb == "ng" && b != std::string_view::npos) {
      CommandStatuses.push_back({ReferenceName(name), std::string(rest.substr(b + 1))});
    } else if (verb == "ok" && a != std::string_view::npos && b == std::string_view::npos) {
      CommandStatuses.push_back({ReferenceName(name), "ok"});
    } else {
      return base::Errorf("malformed command status: {}", line);
    }
  }
  return base::Error::New("missing flush");
}

base::Error ReportStatus::Encode(base::Writer* w) const {
  format::pktline::Encoder e(w);
  RETURN_IF_ERROR(e.Encodef("unpack {}\n", UnpackStatus));
  for (const auto& c : CommandStatuses) {
    // The status text alone picks the form of the line, mirroring how Decode fills it in.
    if (c.Status == "ok") {
      RETURN_IF_ERROR(e.Encodef("ok {}\n", c.ReferenceName.String()));
    } else {
      RETURN_IF_ERROR(e.Encodef("ng {} {}\n", c.ReferenceName.String(), c.Status));
    }
  }
  return e.Flush();
}

}  // namespace gitengine::plumbing::protocol::packp
