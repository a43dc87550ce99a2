/*
 * Encodes responses and errors as JSON text and writes lines to a descriptor without letting them
 * mix. Both the response encoder and the streamed line take their layout from Options(), which
 * reads the pretty flag and the indent text. The flag is atomic but the indent is a plain string
 * with no lock, so it has to be set before several tasks start encoding. Fprintln and StreamedLine
 * share one mutex and one writev loop: the first holds the mutex for a single line, the second
 * from its first block to its line break.
 */
#include "varnel-cli/cmdfmt/output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

namespace cli::cmdfmt {
namespace {

std::atomic<bool> g_pretty{false};
// Set once before the command runs; read by every printer afterwards.
std::string& Indent() {
  // Allocated once and never freed, so the string stays usable while other static objects are
  // being built or destroyed.
  static std::string* indent = new std::string("\t");
  return *indent;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which Unquote turns into a failed
// read.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A surrogate or a value above 0x10FFFF becomes U+FFFD, so the output stays valid UTF-8. Example:
// 0xE9 takes the two-byte branch and gives C3 A9.
void AppendUtf8(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The body of a double-quoted literal; nullopt when it does not read.
std::optional<std::string> Unquote(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A lone backslash at the end has nothing to escape, so the whole text is refused.
    if (++i >= s.size()) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        // The digit count is fixed by the letter, and even eight hex digits fit in the 32 bits of
        // v without overflow.
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int d = HexDigit(s[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          AppendUtf8(out, v);
        }
        break;
      }
      default: {
        // An octal escape needs exactly three digits: \011 gives 1 * 8 + 1 = 9, a tab. Other
        // escape letters, \' among them, end here as unreadable.
        if (e < '0' || e > '7' || i + 2 > s.size()) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        // Three octal digits reach 511, more than a byte holds: \377 is 255 and passes, \400 is
        // 256 and is refused.
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

// Guards nothing but the order of whole lines on the process's descriptors.
std::mutex g_write_mu;

}  // namespace

void SetPretty(bool pretty) { g_pretty = pretty; }
bool Pretty() { return g_pretty; }

std::string UnquoteIndent(std::string_view raw) { return Unquote(raw).value_or("\t"); }
void SetPrettyIndent(std::string_view raw) { Indent() = UnquoteIndent(raw); }

// While pretty is off, an indent that was set has no effect.
base::json::EncodeOptions Options() {
  if (!g_pretty) return {};
  return {.indent = Indent()};
}

base::Result<std::string> CliResponse::Json() const {
  std::string out;
  base::json::Encoder enc(out, Options());
  if (DataOnly) {
    // A data-only line must still be one JSON value, so an empty payload prints null; the envelope
    // below drops the key instead.
    if (Data.Empty()) {
      enc.Null();
    } else {
      Data.Write(enc);
    }
  } else {
    enc.BeginMap();
    enc.Key("success");
    enc.Bool(Success);
    if (!Data.Empty()) {
      enc.Key("data");
      Data.Write(enc);
    }
    if (Error) {
      enc.Key("error");
      base::json::EncodeInto(enc, *Error);
    }
    enc.EndMap();
  }
  // The encoder keeps its failure until asked, so one check here covers the steps above, and the
  // partial text is dropped.
  if (enc.Err()) return std::unexpected(enc.Err());
  return out;
}

// `success` is taken as given and not derived from `err`, so the caller must keep the two
// consistent.
CliResponse NewResponseFromResult(bool success, Payload value, const base::Error& err) {
  CliResponse r{.Success = success, .Data = std::move(value)};
  if (err) r.Error = CliError{err.Message()};
  return r;
}

base::Error NewJsonError(JsonError e) {
  // Encoded before `e` is moved into the payload below. If encoding fails, the plain message
  // serves as the text.
  std::string text = StructToJSON(e).value_or(e.Message);
  return base::Error::WithPayload(std::move(text), std::move(e));
}

// These four are encoded during static initialization, normally before SetPretty runs, so their
// text has the compact layout.
const base::Error ErrUnauthorized = NewJsonError("unauthorized", "This command requires authentication.");
const base::Error ErrForbidden = NewJsonError("forbidden", "This command is forbidden.");
const base::Error ErrTooManyRequests =
    NewJsonError("too_many_requests", "There are too many requests for this resource at this time.");
const base::Error ErrServiceUnavailable = NewJsonError("service_unavailable", "The requested service is unavailable.");

namespace {

// Writes `text`, and a line break after it when asked, in as few calls as
// the descriptor takes; the caller holds g_write_mu.
base::Result<size_t> WriteLocked(int fd, std::string_view text, bool line_break) {
  // The text and its line break go out together without copying the text
  // first: a long line (a large project's file list) took as many fresh
  // pages again.
  static constexpr char kLineBreak = '\n';
  const size_t total = text.size() + (line_break ? 1 : 0);
  // Counts text and line break together, so a short write resumes at the right byte. With 10 bytes
  // of text and a break, a first call that takes 4 leaves 6 bytes and the break for the next; once
  // done is 10, only the break is sent.
  size_t done = 0;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    // iovec has no const pointer, hence the cast; writev only reads from it.
    if (done < text.size()) parts[count++] = {const_cast<char*>(text.data() + done), text.size() - done};
    if (line_break) parts[count++] = {const_cast<char*>(&kLineBreak), 1};
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      // A signal arrived before any byte was taken, so the same parts are sent again. Other errors
      // end the line, though earlier passes may already have put part of it out.
      if (errno == EINTR) continue;
      return std::unexpected(base::Errorf("write {}: {}", fd == 1 ? "/dev/stdout" : fd == 2 ? "/dev/stderr" : "output",
                                          std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// What a streamed line gathers before it writes: few calls, little memory.
constexpr size_t kStreamBlock = 64 * 1024;

}  // namespace

// The count includes the line break: "ab" returns 3.
base::Result<size_t> Fprintln(int fd, std::string_view text) {
  std::lock_guard lock(g_write_mu);
  return WriteLocked(fd, text, true);
}

// The encoder appends to text_, so text_ must be declared before enc_. The mutex is left unlocked
// here, which lets other lines print until the first block goes out. The extra quarter block
// leaves room for text that runs past the threshold between two calls of Pass().
StreamedLine::StreamedLine(int fd) : fd_(fd), enc_(text_, Options()), lock_(g_write_mu, std::defer_lock) {
  text_.reserve(kStreamBlock + kStreamBlock / 4);
}

// To be called between pieces of the value; the text keeps growing in memory until it is. Below a
// full block it only reports the encoder's state.
base::Error StreamedLine::Pass() {
  if (text_.size() < kStreamBlock) return enc_.Err();
  return Write(false);
}

base::Error StreamedLine::End() { return Write(true); }

base::Error StreamedLine::Write(bool line_break) {
  // A failed encoder's text is never written.
  if (enc_.Err()) return enc_.Err();
  // Taken at the first block and kept across later ones. A line that is given up frees it when the
  // object is destroyed.
  if (!lock_.owns_lock()) lock_.lock();
  base::Result<size_t> written = WriteLocked(fd_, text_, line_break);
  // The text is dropped even when the write failed, so a block is not sent twice; the encoder goes
  // on appending to the emptied string.
  text_.clear();
  if (line_break) lock_.unlock();
  return written ? base::Error{} : written.error();
}

base::Result<size_t> CmdPrintln(std::string_view text) { return Fprintln(STDOUT_FILENO, text); }
base::Result<size_t> CmdPrintErr(std::string_view text) { return Fprintln(STDERR_FILENO, text); }

// Works in double to keep the scaling error small. Example: n = 1 takes 0.25 to 2.5, then 3, then
// 0.3, and -0.25 to -0.3. With n at zero or below neither loop runs and x is rounded to a whole
// number.
float Float32ToPrecision(int n, float x) {
  double v = static_cast<double>(x);
  for (int i = 0; i < n; ++i) v *= 10;
  v = std::round(v);  // halves away from zero
  for (int i = 0; i < n; ++i) v /= 10;
  return static_cast<float>(v);
}

}  // namespace cli::cmdfmt
