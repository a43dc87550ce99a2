#include "base/json/encode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/internal/data.h"
#include "base/json/internal/scan.h"

namespace base::json {

namespace {

// Bytes that a text can hold as they are (printable ASCII other than the
// escaped ones).
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Lays out shortest digits in the ECMAScript number form. `sci` is what
// to_chars gives in scientific form ("-1.2345e+02").
void AppendLayout(std::string& out, std::string_view sci) {
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  char digits[32];
  size_t k = 0;
  size_t pos = 0;
  for (; pos < sci.size() && sci[pos] != 'e'; ++pos) {
    if (sci[pos] != '.') digits[k++] = sci[pos];
  }
  int exp10 = 0;
  std::from_chars(sci.data() + pos + 1 + (sci[pos + 1] == '+'), sci.data() + sci.size(), exp10);
  const int n = exp10 + 1;  // the value is 0.digits × 10^n
  const int kk = static_cast<int>(k);
  if (kk <= n && n <= 21) {
    out.append(digits, k);
    out.append(static_cast<size_t>(n - kk), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<size_t>(kk - n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-n), '0');
    out.append(digits, k);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, k - 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, n - 1 < 0 ? 1 - n : n - 1);
    out.append(buf, r.ptr);
  }
}

template <class F>
bool AppendShortest(std::string& out, F f) {
  if (!std::isfinite(f)) return false;
  // Whole numbers of up to 15 digits, the most common in documents, are
  // their own shortest form.
  if (f == std::trunc(f) && std::abs(f) < (sizeof(F) == sizeof(float) ? F(1e7) : F(1e15))) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(f));
    out.append(buf, r.ptr);
    return true;
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  AppendLayout(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  return true;
}

Error NotFinite(double d) {
  return Errorf("json: cannot encode {}", std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf");
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((internal::HasControlOrHigh(word) | internal::HasByte(word, '"') | internal::HasByte(word, '\\') |
           internal::HasByte(word, '<') | internal::HasByte(word, '>') | internal::HasByte(word, '&')) != 0) {
        break;
      }
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (kPlain[c]) {
      ++p;
      continue;
    }
    flush();
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      ++p;
    } else if (size_t n = internal::ValidSequenceLength(p, end); n == 0) {
      out.append("\\ufffd");
      ++p;
    } else {
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
      }
      p += n;
    }
    run = p;
  }
  flush();
  out.push_back('"');
}

bool AppendDouble(std::string& out, double d) { return AppendShortest(out, d); }
bool AppendFloat(std::string& out, float f) { return AppendShortest(out, f); }

Result<std::string> Encode(const Value& value, const EncodeOptions& options) {
  std::string out;
  Encoder enc(out, options);
  enc.Write(value);
  if (enc.Err()) return std::unexpected(enc.Err());
  return out;
}

Encoder::Encoder(std::string& out, EncodeOptions options) : out_(out), options_(std::move(options)) {}

void Encoder::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void Encoder::NewLine() {
  out_.push_back('\n');
  for (size_t i = 0; i < levels_.size(); ++i) out_.append(options_.indent);
}

void Encoder::BeforeValue() {
  if (levels_.empty() || levels_.back().map) return;  // top level, or after a key
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (!options_.indent.empty()) NewLine();
}

void Encoder::Null() {
  BeforeValue();
  out_.append("null");
}

void Encoder::Bool(bool b) {
  BeforeValue();
  out_.append(b ? "true" : "false");
}

void Encoder::Int(int64_t i) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Encoder::Uint(uint64_t u) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Encoder::Double(double d) {
  BeforeValue();
  if (!AppendDouble(out_, d)) Fail(NotFinite(d));
}

void Encoder::Float(float f) {
  BeforeValue();
  if (!AppendFloat(out_, f)) Fail(NotFinite(f));
}

void Encoder::Text(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Encoder::BeginList() {
  BeforeValue();
  out_.push_back('[');
  levels_.push_back({false, true});
}

void Encoder::BeginMap() {
  BeforeValue();
  out_.push_back('{');
  levels_.push_back({true, true});
}

void Encoder::Key(std::string_view key) {
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (!options_.indent.empty()) NewLine();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (!options_.indent.empty()) out_.push_back(' ');
}

void Encoder::EndList() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && !options_.indent.empty()) NewLine();
  out_.push_back(']');
}

void Encoder::EndMap() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty && !options_.indent.empty()) NewLine();
  out_.push_back('}');
}

void Encoder::Write(const Value& value) { WriteValue(value, static_cast<int>(levels_.size())); }

void Encoder::WriteValue(const Value& value, int depth) {
  switch (value.Kind()) {
    case ValueKind::kNull: Null(); return;
    case ValueKind::kBool: Bool(*value.IfBool()); return;
    case ValueKind::kInt: Int(*value.IfInt()); return;
    case ValueKind::kDouble: Double(*value.IfDouble()); return;
    case ValueKind::kText: Text(*value.IfText()); return;
    case ValueKind::kList:
    case ValueKind::kMap: break;
  }
  if (depth >= kMaxDepth) {
    Fail(Errorf("json: cannot encode a value nested more than {} levels deep", kMaxDepth));
    return;
  }
  if (const List* list = value.IfList()) {
    BeginList();
    for (const Value& v : internal::Access::Data(*list).items) {
      WriteValue(v, depth + 1);
      if (err_) return;
    }
    EndList();
    return;
  }
  BeginMap();
  for (const Map::Entry& e : internal::Access::Data(*value.IfMap()).entries) {
    Key(e.key);
    WriteValue(e.value, depth + 1);
    if (err_) return;
  }
  EndMap();
}

}  // namespace base::json
