#include "gitengine/internal/url/url.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "testutil/testutil.h"

namespace gitengine::internal::url {
namespace {

struct Case {
  std::string_view text;
  bool scheme;
  bool scp;
  ScpLikeComponents parts;
};

const Case kCases[] = {
    {"git@server:team/repo.git", false, true, {"git", "server", "", "team/repo.git"}},
    {"server:2222/team/repo.git", false, true, {"", "server", "2222", "team/repo.git"}},
    {"server:123456/a/b", false, true, {"", "server", "", "123456/a/b"}},
    {"server:22:a/b", false, true, {"", "server", "22", "a/b"}},
    {"a@b@host:x/y", false, true, {"a", "b@host", "", "x/y"}},
    {"@host:x/y", false, true, {"", "@host", "", "x/y"}},
    {"git@server:repo.git", false, false, {}},
    {"C:\\repos\\a", false, false, {}},
    {"C:/repos/a", false, true, {"", "C", "", "/repos/a"}},
    {"ho st:a/b", false, false, {}},
    {"host:\\a/b", false, false, {}},
    {"host:a/\\b", false, false, {}},
    {"/srv/repos/a.git", false, false, {}},
    {"repos/a", false, false, {}},
    {"https://server/team/repo", true, true, {"", "https", "", "//server/team/repo"}},
    {"ssh://git@server:22/x/y", true, true, {"ssh://git", "server", "22", "x/y"}},
    {"://x", false, false, {}},
    {"file:///srv/a", true, true, {"", "file", "", "///srv/a"}},
};

TEST(UrlTest, Forms) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MatchesScheme(c.text), c.scheme);
    EXPECT_EQ(MatchesScpLike(c.text), c.scp);
    EXPECT_EQ(IsLocalEndpoint(c.text), !c.scheme && !c.scp);
    auto parts = FindScpLikeComponents(c.text);
    EXPECT_EQ(parts.User, c.parts.User);
    EXPECT_EQ(parts.Host, c.parts.Host);
    EXPECT_EQ(parts.Port, c.parts.Port);
    EXPECT_EQ(parts.Path, c.parts.Path);
  }
}

// The same texts through a backtracking regular-expression engine with the
// patterns written out; both must take the same groups.
TEST(UrlTest, AgreesWithPythonRegularExpressions) {
  std::string texts;
  for (const auto& c : kCases) texts += std::string(c.text) + '\0';
  texts += std::string("h:a/\nb") + '\0' + "h:\na/b" + '\0' + "h:a\n/b" + '\0' + "h:a/b\n" + '\0';
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "in", texts);
  testutil::WriteFileOrDie(dir / "m.py", R"(import re, sys
scp = re.compile(r'^(?:(?P<user>[^@]+)@)?(?P<host>[^:\t\n\f\r ]+):(?:(?P<port>[0-9]{1,5})(?:\/|:))?(?P<path>[^\\].*\/[^\\].*)$')
for t in open(sys.argv[1], 'rb').read().decode().split('\0')[:-1]:
    m = scp.fullmatch(t)
    g = [m.group(k) or '' for k in ('user', 'host', 'port', 'path')] if m else ['', '', '', '']
    sys.stdout.write('\0'.join([str(bool(re.match(r'^[^:]+://', t))), str(bool(m))] + g) + '\0')
)");
  std::string out = testutil::MustRun("python3 m.py in", dir.path());
  std::vector<std::string> fields;
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    fields.push_back(out.substr(start, end - start));
  }
  std::vector<std::string> inputs;
  for (size_t start = 0, end; (end = texts.find('\0', start)) != std::string::npos; start = end + 1) {
    inputs.push_back(texts.substr(start, end - start));
  }
  ASSERT_EQ(fields.size(), inputs.size() * 6);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(base::Quote(inputs[i]));
    const std::string* f = &fields[i * 6];
    EXPECT_EQ(MatchesScheme(inputs[i]) ? "True" : "False", f[0]);
    EXPECT_EQ(MatchesScpLike(inputs[i]) ? "True" : "False", f[1]);
    auto parts = FindScpLikeComponents(inputs[i]);
    EXPECT_EQ(parts.User, f[2]);
    EXPECT_EQ(parts.Host, f[3]);
    EXPECT_EQ(parts.Port, f[4]);
    EXPECT_EQ(parts.Path, f[5]);
  }
}

}  // namespace
}  // namespace gitengine::internal::url
