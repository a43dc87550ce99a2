/*
 * Checks Classify against byte sequences built in memory and PeerUID against a real loopback
 * connection. Frame, HeaderBlock and Join assemble the start of a connection in wire format, with
 * header blocks compressed by nghttp2, so the classifier needs no socket or client. The table in
 * FirstBytes pairs each sequence with the expected match and with whether the client is waiting
 * for the server's SETTINGS.
 */
#include "varneld/server/mux/mux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil/loopback.h"

namespace varneld::server::mux {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The inverse of ReadFrameHeader in mux.cpp: three length bytes, type, flags and four stream
// bytes, high byte first. A payload of 6 bytes with type 4 on stream 0 starts 0 0 6 4 0 0 0 0 0.
Bytes Frame(uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload) {
  Bytes f = {static_cast<uint8_t>(payload.size() >> 16), static_cast<uint8_t>(payload.size() >> 8),
             static_cast<uint8_t>(payload.size()), type, flags,
             static_cast<uint8_t>(stream >> 24), static_cast<uint8_t>(stream >> 16),
             static_cast<uint8_t>(stream >> 8), static_cast<uint8_t>(stream)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The HPACK block of a request with this content type (none when empty).
Bytes HeaderBlock(std::string content_type) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {":method", "POST"}, {":scheme", "http"}, {":path", "/varneld.MetaService/Ping"}, {":authority", "x"}};
  if (!content_type.empty()) headers.emplace_back("content-type", content_type);
  headers.emplace_back("te", "trailers");
  std::vector<nghttp2_nv> nvs;
  // The entries of nvs point into the strings of headers, so that list must be complete before
  // this loop and must outlive the deflate call.
  for (auto& [name, value] : headers) {
    nvs.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  // The bound is an upper limit on the compressed size; the resize below cuts the buffer to the
  // bytes written.
  Bytes out(nghttp2_hd_deflate_bound(deflater, nvs.data(), nvs.size()));
  auto n = nghttp2_hd_deflate_hd(deflater, out.data(), out.size(), nvs.data(), nvs.size());
  nghttp2_hd_deflate_del(deflater);
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One setting of six bytes, number 3 with value 100. The classifier skips the payload and looks
// just at type and flags: without the ACK flag this counts as the client's own SETTINGS.
const Bytes kSettings = Frame(0x4, 0, 0, {0, 3, 0, 0, 0, 100});
const Bytes kWindow = Frame(0x8, 0, 0, {0, 0, 0xff, 0xff});

// 0x4 is END_HEADERS: the block is complete in this frame. Passing 0 leaves it open, so that a
// CONTINUATION must follow.
Bytes Headers(const Bytes& block, uint8_t flags = 0x4) { return Frame(0x1, flags, 1, block); }

TEST(ClassifyTest, FirstBytes) {
  Bytes grpc = HeaderBlock("application/grpc");
  // Pad length 3, then the block, then three padding bytes: the classifier has to strip four bytes
  // in all before decoding.
  Bytes padded = {3};
  padded.insert(padded.end(), grpc.begin(), grpc.end());
  padded.insert(padded.end(), {0, 0, 0});
  // Cut after five bytes without regard to field borders, so the request can be decoded only once
  // the halves are joined.
  Bytes half1(grpc.begin(), grpc.begin() + 5);
  Bytes half2(grpc.begin() + 5, grpc.end());
  struct Case {
    std::string name;
    Bytes bytes;
    Match want;
    // Stays false once HEADERS have begun, as in "continuation still to come": that client is in
    // the middle of its request and waits for nothing.
    bool settings = false;
  } cases[] = {
      {"nothing yet", {}, Match::kNeedMore},
      {"GET", Text("GET /healthz HTTP/1.1\r\n"), Match::kHTTP1},
      {"HEAD", Text("HEAD / HTTP/1.1\r\n"), Match::kHTTP1},
      {"POST", Text("POST /healthz HTTP/1.1\r\n"), Match::kHTTP1},
      {"OPTIONS", Text("OPTIONS * HTTP/1.1\r\n"), Match::kHTTP1},
      {"PUT", Text("PUT / HTTP/1.1\r\n"), Match::kHTTP1},
      {"DELETE", Text("DELETE / HTTP/1.1\r\n"), Match::kHTTP1},
      {"TRACE", Text("TRACE / HTTP/1.1\r\n"), Match::kHTTP1},
      {"CONNECT", Text("CONNECT x:1 HTTP/1.1\r\n"), Match::kHTTP1},
      {"a method's start", Text("DEL"), Match::kNeedMore},
      {"P of POST, PUT and the preface", Text("P"), Match::kNeedMore},
      {"PATCH", Text("PATCH / HTTP/1.1\r\n"), Match::kNone},
      {"lower-case get", Text("get / HTTP/1.1\r\n"), Match::kNone},
      {"TLS client hello", {0x16, 0x03, 0x01, 0x02, 0x00, 0x01}, Match::kNone},
      {"half the preface", Text(kPreface.substr(0, 10)), Match::kNeedMore},
      {"preface alone", Text(kPreface), Match::kNeedMore},
      {"client settings, waiting", Join({Text(kPreface), kSettings}), Match::kNeedMore, true},
      {"settings and window update", Join({Text(kPreface), kSettings, kWindow}), Match::kNeedMore, true},
      {"half a frame header", Join({Text(kPreface), Bytes{0, 0}}), Match::kNeedMore},
      {"gRPC request", Join({Text(kPreface), kSettings, kWindow, Headers(grpc)}), Match::kGRPC},
      {"gRPC without settings first", Join({Text(kPreface), Headers(grpc)}), Match::kGRPC},
      {"padded headers", Join({Text(kPreface), kSettings, Headers(padded, 0x4 | 0x8)}), Match::kGRPC},
      {"continued headers",
       Join({Text(kPreface), kSettings, Headers(half1, 0), Frame(0x9, 0x4, 1, half2)}), Match::kGRPC},
      {"continuation still to come", Join({Text(kPreface), kSettings, Headers(half1, 0)}), Match::kNeedMore},
      {"+proto suffix", Join({Text(kPreface), kSettings, Headers(HeaderBlock("application/grpc+proto"))}),
       Match::kNone},
      {"upper-case value", Join({Text(kPreface), kSettings, Headers(HeaderBlock("Application/gRPC"))}), Match::kNone},
      {"no content type", Join({Text(kPreface), kSettings, Headers(HeaderBlock(""))}), Match::kNone},
      {"HTTP/2 web request", Join({Text(kPreface), kSettings, Headers(HeaderBlock("text/html"))}), Match::kNone},
      {"data before headers", Join({Text(kPreface), kSettings, Frame(0x0, 0, 1, {1, 2})}), Match::kNone},
      {"undecodable block", Join({Text(kPreface), kSettings, Headers({0xff, 0xff, 0xff, 0xff, 0xff})}),
       Match::kNone},
  };
  for (const auto& c : cases) {
    // Starts as true, so that a case expecting false passes only if Classify clears the flag.
    bool settings = true;
    EXPECT_EQ(Classify(c.bytes, &settings), c.want) << c.name;
    EXPECT_EQ(settings, c.settings) << c.name;
  }
}

TEST(PeerUIDTest, OwnConnectionIsOwnUser) {
  // Both ends belong to this process, so the owner found for the caller's end has to be the user
  // running the test.
  const testutil::LoopbackPair pair = testutil::ConnectLoopback();
  ASSERT_GE(pair.accepted, 0);
  auto uid = PeerUID(pair.accepted);
  ASSERT_TRUE(uid) << uid.error().Message();
  EXPECT_EQ(*uid, ::getuid());
  ::close(pair.caller);
  ::close(pair.accepted);
}

}  // namespace
}  // namespace varneld::server::mux
