/*
 * Checks the upgrade decision without a network. One table calls OriginAllowed directly; the other
 * feeds whole request texts through WebsocketServer::Connect into a recording exchange, then
 * compares the error, the HTTP answer and the number of takeover attempts. Since that exchange
 * never gives up a socket, no WebSocket is ever made and the tests end where the handshake would
 * begin.
 */
#include "plugin/client/transport/websocket_server.h"

#include <gtest/gtest.h>

namespace plugin::client::transport {
namespace {

TEST(OriginAllowed, LocalFilesAndTheServicesOwnLoopbackPages) {
  struct Case {
    const char* name;
    std::optional<std::string_view> origin;
    std::string_view host;
    bool allowed;
  };
  // Rows differ from an allowed one in few respects, so that each shows one rule. "Host names
  // another port" has origin and Host agreeing on 60486 and fails only because the service's port
  // is 60485; "null" fails because it has no "://".
  const Case kCases[] = {
      {"no origin", std::nullopt, "127.0.0.1:60485", false},
      {"file", "file://", "127.0.0.1:60485", true},
      {"file with a path", "file:///Users/a/plugin/index.html", "anything", true},
      {"file, letters' case", "FILE://", "127.0.0.1:60485", false},
      {"loopback address", "http://127.0.0.1:60485", "127.0.0.1:60485", true},
      {"loopback name, other case", "http://LOCALHOST:60485", "localhost:60485", true},
      {"IPv6 loopback", "http://[::1]:60485/page", "[::1]:60485", true},
      {"with user", "http://user@127.0.0.1:60485", "127.0.0.1:60485", true},
      {"other port", "http://127.0.0.1:60486", "127.0.0.1:60485", false},
      {"Host names another port", "http://127.0.0.1:60486", "127.0.0.1:60486", false},
      {"no port", "http://localhost", "localhost", false},
      {"another name pointed here", "http://rebind.example:60485", "rebind.example:60485", false},
      {"null", "null", "", false},
      {"null, empty Host", "null", "", false},
      {"no host", "http://", "", false},
      {"not a URL", "127.0.0.1:60485", "127.0.0.1:60485", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OriginAllowed(c.origin, c.host, 60485), c.allowed);
  }
}

// An exchange whose connection is never taken: what it was answered.
class RecordingExchange final : public HTTPExchange {
 public:
  explicit RecordingExchange(std::string request) : request_(std::move(request)) {}
  const std::string& RequestText() const override { return request_; }
  int LocalPort() const override { return 60485; }
  void Refuse(int status, std::string_view body) override { answer = std::to_string(status) + " " + std::string(body); }
  // Returning -1 stops Connect at "the connection is no longer available". The count shows that
  // the request got past the header and origin checks.
  int Hijack() override {
    ++hijacks;
    return -1;
  }
  // Stays empty as long as Refuse is not called, which the test reads as "the checks passed".
  std::string answer;
  int hijacks = 0;

 private:
  const std::string request_;
};

TEST(WebsocketServer, RefusedUpgradesAreAnsweredAndNotRetried) {
  // Ends without the blank line, so that a row can add header fields; each row using it must close
  // the header with a further "\r\n".
  const std::string handshake =
      "GET /register_client?id=x HTTP/1.1\r\nHost: 127.0.0.1:60485\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string answer, err;
  };
  const Case kCases[] = {
      {"no origin", handshake + "\r\n", "403 Forbidden\n",
       "could not upgrade the connection: request origin not allowed"},
      {"foreign origin", handshake + "Origin: http://rebind.example:60485\r\n\r\n", "403 Forbidden\n",
       "could not upgrade the connection: request origin not allowed"},
      {"not a handshake", "GET /register_client?id=x HTTP/1.1\r\nHost: 127.0.0.1:60485\r\nOrigin: file://\r\n\r\n",
       "400 Bad Request\n", "could not upgrade the connection: not a websocket handshake"},
      {"old version", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: file://\r\n\r\n",
       "400 Bad Request\n", "could not upgrade the connection: not a websocket handshake"},
      {"allowed, but the connection is gone", handshake + "Origin: file://\r\n\r\n", "",
       "could not upgrade the connection: the connection is no longer available"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto exchange = std::make_shared<RecordingExchange>(c.request);
    WebsocketServer ws(exchange);
    EXPECT_EQ(ws.Connect({}).Message(), c.err);
    EXPECT_EQ(exchange->answer, c.answer);
    // A refused request must not reach Hijack (0 calls); an unanswered one must reach it exactly
    // once.
    EXPECT_EQ(exchange->hijacks, c.answer.empty() ? 1 : 0);
    // The exchange is used once: a second Connect does nothing.
    EXPECT_FALSE(ws.Connect({}));
    // Unchanged counts prove that the second Connect returned early instead of trying the exchange
    // again.
    EXPECT_EQ(exchange->hijacks, c.answer.empty() ? 1 : 0);
    auto info = ws.DebugInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->empty());
    EXPECT_FALSE(ws.Close());
    // Connect looks at closed_ before the exchange, so after Close the same call that just
    // succeeded as a no-op reports the closed connection.
    EXPECT_TRUE(base::Is(ws.Connect({}), ErrClosedConnection));
    // No upgrade took place, so this error comes from the closed_ flag; before Close, Read would
    // have said "read: not connected".
    EXPECT_TRUE(base::Is(ws.Read().err, ErrClosedConnection));
  }
}

}  // namespace
}  // namespace plugin::client::transport
