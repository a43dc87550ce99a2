#include "gitengine/plumbing/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <ostream>

namespace gitengine::plumbing {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fetched once: an implicit fetch on every EVP_DigestInit costs more than
// hashing a small object.
const EVP_MD* Sha1() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

// A context per thread for digests that end at once, so hashing many small
// objects allocates nothing.
EVP_MD_CTX* ScratchContext() {
  struct Scratch {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Scratch() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Scratch scratch;
  if (scratch.ctx == nullptr) throw base::Panic("SHA-1 is not available");
  return scratch.ctx;
}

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

Hash Finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1 || len != Hash::kSize) throw base::Panic("SHA-1 digest failed");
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
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(ObjectType t, int64_t size) : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, Sha1(), nullptr) != 1) {
    throw base::Panic("SHA-1 is not available");
  }
  char header[32];
  EVP_DigestUpdate(state_->ctx, header, WriteHeader(t, size, header));
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::Write(std::span<const std::byte> data) {
  if (!data.empty()) EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

plumbing::Hash Hasher::Sum() const {
  EVP_MD_CTX* copy = ScratchContext();
  if (EVP_MD_CTX_copy_ex(copy, state_->ctx) != 1) throw base::Panic("SHA-1 digest failed");
  return Finish(copy);
}

void Hasher::Reset() { EVP_DigestInit_ex(state_->ctx, Sha1(), nullptr); }

Hasher NewHasher(ObjectType t, int64_t size) { return Hasher(t, size); }

Hash ComputeHash(ObjectType t, std::span<const std::byte> content) {
  EVP_MD_CTX* ctx = ScratchContext();
  char header[32];
  if (EVP_DigestInit_ex(ctx, Sha1(), nullptr) != 1) throw base::Panic("SHA-1 is not available");
  EVP_DigestUpdate(ctx, header, WriteHeader(t, static_cast<int64_t>(content.size()), header));
  if (!content.empty()) EVP_DigestUpdate(ctx, content.data(), content.size());
  return Finish(ctx);
}

std::ostream& operator<<(std::ostream& os, const Hash& h) { return os << h.String(); }

}  // namespace gitengine::plumbing
