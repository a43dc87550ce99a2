// The digest functions, not the EVP interface: its first fetch sets up the
// library's provider and configuration machinery, which touched some 2 MiB
// of the library in every process that hashes; the digest is the same code.
#define OPENSSL_API_COMPAT 10101

#include "gitengine/plumbing/hash.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <ostream>

namespace gitengine::plumbing {

namespace {

// The value of each hexadecimal digit by its byte, -1 for other bytes: ids
// are decoded from every commit a walk reads.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) values['a' + c] = values['A' + c] = static_cast<int8_t>(10 + c);
  return values;
}();

int HexValue(char c) { return kHexValues[static_cast<uint8_t>(c)]; }

// Writes "<type> <size>\0" into `out` and returns its length.
size_t WriteHeader(ObjectType t, int64_t size, char (&out)[32]) {
  std::string_view name = String(t);
  std::memcpy(out, name.data(), name.size());
  char* p = out + name.size();
  *p++ = ' ';
  p = std::to_chars(p, out + sizeof out - 1, size).ptr;
  *p++ = '\0';
  return static_cast<size_t>(p - out);
}

// Starts `ctx` over with the header of an object typed `t` of `size` bytes.
void Start(SHA_CTX& ctx, ObjectType t, int64_t size) {
  char header[32];
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, header, WriteHeader(t, size, header));
}

// Ends `ctx` (a copy, when the state is to go on).
Hash Finish(SHA_CTX& ctx) {
  unsigned char digest[Hash::kSize];
  SHA1_Final(digest, &ctx);
  return Hash::FromBytes(std::span<const std::byte, Hash::kSize>(reinterpret_cast<std::byte*>(digest), Hash::kSize));
}

}  // namespace

bool Hash::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

void Hash::AppendHex(std::string& out) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t at = out.size();
  out.resize(at + kHexSize);
  for (uint8_t b : bytes_) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 0x0f];
  }
}

std::string Hash::String() const {
  std::string out;
  AppendHex(out);
  return out;
}

Hash NewHash(std::string_view text) {
  Hash h;
  auto bytes = h.MutableBytes();
  // Whole ids, the usual case, without a test per digit.
  if (text.size() >= Hash::kHexSize) {
    int bad = 0;
    for (size_t i = 0; i < Hash::kSize; ++i) {
      const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
      bad |= hi | lo;
      bytes[i] = static_cast<std::byte>((hi & 0x0f) << 4 | (lo & 0x0f));
    }
    if (bad >= 0) return h;
    h = Hash();
  }
  for (size_t i = 0; i < Hash::kSize && 2 * i + 1 < text.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes[i] = static_cast<std::byte>(hi << 4 | lo);
  }
  return h;
}

void HashesSort(HashSlice& hashes) { std::sort(hashes.begin(), hashes.end()); }

struct Hasher::State {
  SHA_CTX ctx;
};

Hasher::Hasher(ObjectType t, int64_t size) : state_(std::make_unique<State>()) { Start(state_->ctx, t, size); }

Hasher::Hasher(const Hasher& other) : state_(std::make_unique<State>(*other.state_)) {}
Hasher& Hasher::operator=(const Hasher& other) {
  if (this != &other) state_ = std::make_unique<State>(*other.state_);
  return *this;
}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::Write(std::span<const std::byte> data) {
  if (!data.empty()) SHA1_Update(&state_->ctx, data.data(), data.size());
}

plumbing::Hash Hasher::Sum() const {
  SHA_CTX copy = state_->ctx;
  return Finish(copy);
}

void Hasher::Reset() { SHA1_Init(&state_->ctx); }

Hasher NewHasher(ObjectType t, int64_t size) { return Hasher(t, size); }

Hash ComputeHash(ObjectType t, std::span<const std::byte> content) {
  SHA_CTX ctx;
  Start(ctx, t, static_cast<int64_t>(content.size()));
  if (!content.empty()) SHA1_Update(&ctx, content.data(), content.size());
  return Finish(ctx);
}

std::ostream& operator<<(std::ostream& os, const Hash& h) { return os << h.String(); }

}  // namespace gitengine::plumbing
