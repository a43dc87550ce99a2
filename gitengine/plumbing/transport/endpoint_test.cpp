#include "gitengine/plumbing/transport/endpoint.h"

#include <gtest/gtest.h>

#include "gitengine/plumbing/error.h"

namespace gitengine::plumbing::transport {
namespace {

TEST(EndpointTest, ParsesAndPrints) {
  struct Case {
    std::string_view text;
    Endpoint want;
    std::string_view printed;  // without the password
    std::string_view with_password;
  };
  const Case kCases[] = {
      {"git@server:team/repo.git",
       {"ssh", "git", "", "server", 22, "team/repo.git"},
       "ssh://git@server/team/repo.git",
       "ssh://git@server/team/repo.git"},
      {"server:2222/team/repo.git", {"ssh", "", "", "server", 2222, "team/repo.git"}, "ssh://server:2222/team/repo.git",
       "ssh://server:2222/team/repo.git"},
      {"git@server:repo.git", {"file", "", "", "", 0, "git@server:repo.git"}, "file://git@server:repo.git",
       "file://git@server:repo.git"},
      {"/srv/repos/a.git", {"file", "", "", "", 0, "/srv/repos/a.git"}, "file:///srv/repos/a.git",
       "file:///srv/repos/a.git"},
      {"repos/a", {"file", "", "", "", 0, "repos/a"}, "file://repos/a", "file://repos/a"},
      {"https://server/team/repo", {"https", "", "", "server", 0, "/team/repo"}, "https://server/team/repo",
       "https://server/team/repo"},
      {"https://server:443/x", {"https", "", "", "server", 443, "/x"}, "https://server/x", "https://server/x"},
      {"HTTPS://server:8443/x", {"https", "", "", "server", 8443, "/x"}, "https://server:8443/x",
       "https://server:8443/x"},
      {"https://user:p%40ss@server/x", {"https", "user", "p@ss", "server", 0, "/x"}, "https://user@server/x",
       "https://user:p@ss@server/x"},
      {"https://a%20b:tok@server/x", {"https", "a b", "tok", "server", 0, "/x"}, "https://a%20b@server/x",
       "https://a%20b:tok@server/x"},
      {"https://server/x?y=1#top", {"https", "", "", "server", 0, "/x?y=1#top"}, "https://server/x?y=1#top",
       "https://server/x?y=1#top"},
      {"git://server/r.git", {"git", "", "", "server", 0, "/r.git"}, "git://server/r.git", "git://server/r.git"},
      {"ssh://[::1]:2222/r", {"ssh", "", "", "::1", 2222, "/r"}, "ssh://[::1]:2222/r", "ssh://[::1]:2222/r"},
      {"foo://server:1/r", {"foo", "", "", "server", 1, "/r"}, "foo://server:1/r", "foo://server:1/r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto e = NewEndpoint(c.text);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(*e, c.want);
    EXPECT_EQ(e->String(), c.printed);
    EXPECT_EQ(fmt::format("{}", *e), c.printed);
    EXPECT_EQ(e->StringWithPassword(), c.with_password);
  }
}

TEST(EndpointTest, RefusesBadUrlsWithoutShowingThePassword) {
  auto bad = NewEndpoint("https://u:secret@server/%zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("secret"), std::string::npos) << bad.error().Message();

  auto no_scheme = NewEndpoint("1x://u:secret@server/r");
  ASSERT_FALSE(no_scheme);
  EXPECT_NE(base::As<PermanentError>(no_scheme.error()), nullptr);
  EXPECT_EQ(no_scheme.error().Message(), "permanent client error: invalid endpoint: 1x://u:xxxxx@server/r");
}

}  // namespace
}  // namespace gitengine::plumbing::transport
