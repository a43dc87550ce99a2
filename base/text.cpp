/*
 * Turns values into the text forms used in messages, XML and templates. Quote relies on DecodeUtf8
 * to tell printable sequences from bytes it must escape; the other functions stand alone. Each
 * builds its result in local storage, so there is no shared state.
 */
#include "base/text.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <chrono>
#include <ctime>

namespace base {

// Needs `i` to be below s.size(). `*cp` is written only on success.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t c;
  if (b0 < 0x80) { *cp = b0; return 1; }
  if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; c = b0 & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  // Each continuation byte adds six bits. For E2 82 AC, c starts as 0x2, becomes 0x82 and ends as
  // 0x20AC.
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length and holds the smallest code point that needs that many bytes: C0 AF
  // decodes to 0x2F, below 0x80, and is refused.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

std::string FormatG(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // The exponent is then taken from that text, so it already reflects the rounding.
  const auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, sci.ptr);
  const size_t e = text.find('e');
  int exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    // from_chars accepts a leading "-" but not a "+".
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
  }
  // 123456 has exponent 5 and is written plain; 1234567 has 6 and stays "1.234567e+06". The limits
  // also keep the fixed form short enough for `buf`, where 1e300 would need 301 digits.
  if (exponent < -4 || exponent > 5) return std::string(text);
  const auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = DecodeUtf8(text, i, &cp);
    // Only one byte is consumed on failure, so a valid sequence right after a stray byte is still
    // recognised.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (len == 1) {
      char c = text[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      // Beyond the C1 controls this covers the line and paragraph separators and U+FEFF, which
      // would be invisible or break the line in a message.
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatBytes(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::string FormatBytes(std::span<const std::byte> bytes) {
  return FormatBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string UtcTimestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // gmtime_r fills the local `tm`, whereas gmtime would share a static one between threads.
  std::tm tm;
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string XMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input means the "&" of an inserted entity is not escaped again. Bytes
  // of multi-byte UTF-8 never equal these ASCII characters and pass through.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FillTemplate(std::string_view tmpl, std::span<const std::pair<std::string_view, std::string>> fields) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t open = tmpl.find("{{ .", at);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find(" }}", open);
    if (close == std::string_view::npos) break;  // no placeholder: kept as it stands
    out.append(tmpl.substr(at, open - at));
    // In "x{{ .A }}y", open is 1 and close is 6, so the name is the one character at 5 and
    // scanning resumes at 9. `close` is never less than open + 4, so the length cannot wrap.
    std::string_view name = tmpl.substr(open + 4, close - open - 4);
    for (const auto& [key, value] : fields) {
      if (key == name) out += value;
    }
    at = close + 3;
  }
  out.append(tmpl.substr(at));
  return out;
}

}  // namespace base
