// What varnel-cli prints: JSON lines on standard output, one JSON error line
// on standard error. The desktop application and the Sketch plug-in read
// exactly these lines, so keys, texts and layout are an external interface.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/encode.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace cli::cmdfmt {

// The output switches, set from the command line before a command runs and
// only read afterwards.
void SetPretty(bool pretty);
bool Pretty();
// The --pretty-indent text, read as the body of a double-quoted literal with
// backslash escapes; one tab when it does not read.
void SetPrettyIndent(std::string_view raw);
std::string UnquoteIndent(std::string_view raw);
base::json::EncodeOptions Options();

// Any value with a JSON codec, held so that a response can carry typed views
// without turning them into dynamic values first.
class Payload {
 public:
  Payload() = default;
  template <class T>
  explicit Payload(T value)
      : write_(std::make_shared<const std::function<void(base::json::Encoder&)>>(
            [v = std::move(value)](base::json::Encoder& enc) { base::json::EncodeInto(enc, v); })) {}
  // JSON text written as it stands: the caller vouches that it is one value
  // in the layout that Options() asks for (base::json::IsRecordEncoding
  // tells for compact output).
  static Payload Verbatim(std::string json) {
    auto held = std::make_shared<const std::string>(std::move(json));
    return Verbatim(std::string_view(*held), std::move(held));
  }
  // Text that `holder` keeps alive (a mapped file).
  static Payload Verbatim(std::string_view json, std::shared_ptr<const void> holder) {
    Payload p;
    p.verbatim_ = json;
    p.verbatim_holder_ = std::move(holder);
    return p;
  }
  bool Empty() const { return write_ == nullptr && verbatim_holder_ == nullptr; }
  void Write(base::json::Encoder& enc) const {
    if (verbatim_holder_) {
      enc.Raw(verbatim_);
    } else if (write_) {
      (*write_)(enc);
    }
  }
  // The text of a Verbatim payload; none for the others.
  std::optional<std::string_view> VerbatimText() const {
    if (!verbatim_holder_) return std::nullopt;
    return verbatim_;
  }

 private:
  std::shared_ptr<const std::function<void(base::json::Encoder&)>> write_;
  std::string_view verbatim_;
  std::shared_ptr<const void> verbatim_holder_;
};

}  // namespace cli::cmdfmt

template <>
struct base::json::Codec<cli::cmdfmt::Payload> {
  static void Encode(Encoder& enc, const cli::cmdfmt::Payload& p) { p.Write(enc); }
  static bool IsEmpty(const cli::cmdfmt::Payload& p) { return p.Empty(); }
};

namespace cli::cmdfmt {

struct CliError {
  std::string message;
};
constexpr auto JSONFields(const CliError*) {
  using base::json::Field;
  return base::json::Fields(Field{"message", &CliError::message, base::json::kOmitEmpty});
}

// The final response, and the envelope of progress and entity lines.
struct CliResponse {
  bool Success = false;
  Payload Data = {};
  std::optional<CliError> Error = {};
  // The line is the JSON of Data alone.
  bool DataOnly = false;

  // The line's text; a failure of the encoder is returned.
  base::Result<std::string> Json() const;
  // The line's text where the response holds it whole (data only, from a
  // Verbatim payload), so that it is printed without a copy; else none.
  std::optional<std::string_view> HeldJson() const {
    if (!DataOnly) return std::nullopt;
    return Data.VerbatimText();
  }
};

template <class T>
CliResponse DataOnly(T value) {
  return CliResponse{.Success = true, .Data = Payload(std::move(value)), .DataOnly = true};
}

// "success" from Success, "data" from Value, "error" from Error when set.
CliResponse NewResponseFromResult(bool success, Payload value, const base::Error& err);

// The error line.
struct JsonError {
  std::string Code;
  std::string Message;
  std::string Field;
  base::json::Map Extra;
};
constexpr auto JSONFields(const JsonError*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field{"code", &JsonError::Code}, Field{"message", &JsonError::Message},
                            Field{"field", &JsonError::Field, kOmitEmpty},
                            Field{"extra", &JsonError::Extra, kOmitEmpty});
}

// A failure that is printed as this error line; its text is the line's JSON.
base::Error NewJsonError(JsonError e);
inline base::Error NewJsonError(std::string code, std::string message, std::string field = {},
                                base::json::Map extra = {}) {
  return NewJsonError(JsonError{std::move(code), std::move(message), std::move(field), std::move(extra)});
}

// The prebuilt errors that commands mapping web-API statuses return.
extern const base::Error ErrUnauthorized;
extern const base::Error ErrForbidden;
extern const base::Error ErrTooManyRequests;
extern const base::Error ErrServiceUnavailable;

// Any value's JSON text by the output switches.
template <class T>
base::Result<std::string> StructToJSON(const T& value) {
  return base::json::EncodeRecord(value, Options());
}

// Writes `text` and a line break to the descriptor as one whole write under
// a process-wide lock, so that lines from several tasks never splice, however
// long they are. Returns the byte count or the write failure.
base::Result<size_t> Fprintln(int fd, std::string_view text);
base::Result<size_t> CmdPrintln(std::string_view text);
base::Result<size_t> CmdPrintErr(std::string_view text);

// One line written while it is made, for a response too long to hold whole:
// the encoder's text goes out in blocks. The line holds the lock of Fprintln
// from its first block to its line break, so that no other line splices into
// it; nothing may print on the same task meanwhile. A line that is given up
// (a failure midway) stops after its last block, without a line break; a line
// that fits in one block is written only when it ends.
class StreamedLine {
 public:
  explicit StreamedLine(int fd);
  StreamedLine(const StreamedLine&) = delete;
  StreamedLine& operator=(const StreamedLine&) = delete;

  // Encodes by the output switches; its text belongs to the line.
  base::json::Encoder& Encoder() { return enc_; }
  // Writes what the encoder holds once it fills a block.
  [[nodiscard]] base::Error Pass();
  // Writes the rest and the line break.
  [[nodiscard]] base::Error End();

 private:
  [[nodiscard]] base::Error Write(bool line_break);

  int fd_;
  std::string text_;
  base::json::Encoder enc_;
  std::unique_lock<std::mutex> lock_;
};

// Widened, scaled by 10^n, rounded half away from zero, scaled back, narrowed.
float Float32ToPrecision(int n, float x);

}  // namespace cli::cmdfmt
