#include "gitengine/internal/url/url.h"

#include <gtest/gtest.h>

namespace gitengine::internal::url {
namespace {

TEST(UrlFormsTest, TellsTheFormsApart) {
  struct Case {
    std::string_view text;
    bool scheme, scp_like;
    ScpLikeComponents parts;
  };
  const Case kCases[] = {
      {"git@server:team/repo.git", false, true, {"git", "server", "", "team/repo.git"}},
      {"server:2222/team/repo.git", false, true, {"", "server", "2222", "team/repo.git"}},
      {"server:2222:team/repo.git", false, true, {"", "server", "2222", "team/repo.git"}},
      // Six digits are no port: they stay in the path.
      {"server:123456/a", false, true, {"", "server", "", "123456/a"}},
      // The port is optional: without a slash after it the digits start the path.
      {"u@h:22/x", false, true, {"u", "h", "", "22/x"}},
      {"git@server:repo.git", false, false, {}},
      {"C:\\repos\\a", false, false, {}},
      {"h:\\a/b", false, false, {}},
      {"h:a/\\", false, false, {}},
      {"my host:a/b", false, false, {}},
      {"/srv/repos/a.git", false, false, {}},
      // URLs fit the SCP-like pattern too; callers test for a scheme first.
      {"https://server/x", true, true, {"", "https", "", "//server/x"}},
      {"file:///srv/a", true, true, {"", "file", "", "///srv/a"}},
      {"://x", false, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MatchesScheme(c.text), c.scheme);
    EXPECT_EQ(MatchesScpLike(c.text), c.scp_like);
    EXPECT_EQ(IsLocalEndpoint(c.text), !c.scheme && !c.scp_like);
    auto got = FindScpLikeComponents(c.text);
    EXPECT_EQ(got.user, c.parts.user);
    EXPECT_EQ(got.host, c.parts.host);
    EXPECT_EQ(got.port, c.parts.port);
    EXPECT_EQ(got.path, c.parts.path);
  }
}

TEST(UrlParseTest, DecodesTheParts) {
  auto u = Parse("HTTPS://us%20er:p%40ss@Server.example:8443/a%2Fb/c?x=%41#fr%41g");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "us er");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->host, "Server.example");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b/c");
  EXPECT_EQ(u->raw_query, "x=%41");
  EXPECT_EQ(u->fragment, "frAg");

  auto v6 = Parse("ssh://[::1]:2222/r");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "2222");

  auto bare = Parse("1x://host/p");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->scheme, "");
}

TEST(UrlParseTest, RefusesMalformedUrlsWithoutShowingThePassword) {
  struct Case {
    std::string_view text, message;
  };
  const Case kCases[] = {
      {"https://u:secret@host/%zz", R"(parse "https://u:xxxxx@host/%zz": invalid URL escape "%zz")"},
      {"https://u:secret@host:8x/", R"(parse "https://u:xxxxx@host:8x/": invalid port ":8x" after host)"},
      {"https://ho st/", R"(parse "https://ho st/": invalid character " " in host name)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://h/\x01", R"(parse "https://h/\x01": invalid control character in URL)"},
      {"https://u:s\"cret@h/", R"(parse "https://u:xxxxx@h/": invalid userinfo)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto u = Parse(c.text);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), c.message);
  }
  EXPECT_EQ(Redact("https://tok@host/x:y@z"), "https://tok@host/x:y@z");
}

}  // namespace
}  // namespace gitengine::internal::url
