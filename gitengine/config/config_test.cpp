/*
 * Tests reading, checking and rewriting a repository's config. Most cases feed a short text to
 * Unmarshal, change members and compare Marshal's output byte for byte, which pins down the order
 * of sections and keys as well as their values. The last test takes a file written by the git
 * program and lets git judge the rewritten one.
 */
#include "gitengine/config/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/number.h"
#include "testutil/testutil.h"

namespace gitengine::config {
namespace {

using plumbing::ReferenceName;

// The default window of 10 is not written out, while 250 brings a new "pack" section after the
// existing one.
TEST(RepositoryConfigTest, PackWindow) {
  Config c = NewConfig();
  ASSERT_FALSE(c.Unmarshal("[core]\n\tbare = false\n"));
  EXPECT_EQ(c.Pack.Window, 10u);
  EXPECT_EQ(*c.Marshal(), "[core]\n\tbare = false\n");
  c.Pack.Window = 250;
  EXPECT_EQ(*c.Marshal(), "[core]\n\tbare = false\n[pack]\n\twindow = 250\n");

  Config bad = NewConfig();
  // The window is parsed before branches and remotes are read, so its failure must leave both maps
  // empty although the text holds one of each.
  base::Error err = bad.Unmarshal("[pack]\nwindow = abc\n[remote \"o\"]\nurl = x\n[branch \"b\"]\nremote = o\n");
  EXPECT_TRUE(base::Is(err, base::ErrNumberSyntax)) << err.Message();
  EXPECT_TRUE(bad.Remotes.empty());
  EXPECT_TRUE(bad.Branches.empty());
}

// "True" is read as false. Marshal then changes the value to "false", and the changed key moves
// behind "filemode"; an unchanged one keeps its place, as the PackWindow test shows.
TEST(RepositoryConfigTest, BareIsTrueOnlyWhenExactlyTrue) {
  Config c = NewConfig();
  ASSERT_FALSE(c.Unmarshal("[core]\n\tbare = True\n\tfilemode = true\n"));
  EXPECT_FALSE(c.Core.IsBare);
  EXPECT_EQ(*c.Marshal(), "[core]\n\tfilemode = true\n\tbare = false\n");
}

// "gone" disappears with its map entry, "b" stays first as the only one left from the file, and
// "a" and "c" follow in key order. The "prune" key of "b" is not modelled and must survive the
// change of URL.
TEST(RepositoryConfigTest, RemotesKeepTheirPlaceAndNewOnesFollowInNameOrder) {
  Config c = NewConfig();
  ASSERT_FALSE(c.Unmarshal("[remote \"gone\"]\n\turl = g\n[remote \"b\"]\n\turl = b1\n\tprune = true\n"));
  c.Remotes.erase("gone");
  c.Remotes["c"] = RemoteConfig{"c", {"c1"}, {}, nullptr};
  c.Remotes["a"] = RemoteConfig{"a", {"a1", "a2"}, {RefSpec("+refs/heads/*:refs/remotes/a/*")}, nullptr};
  c.Remotes["b"].URLs = {"b2"};
  // A file without a "core" section gets one at its end.
  EXPECT_EQ(*c.Marshal(),
            "[remote \"b\"]\n\tprune = true\n\turl = b2\n"
            "[remote \"a\"]\n\turl = a1\n\turl = a2\n\tfetch = +refs/heads/*:refs/remotes/a/*\n"
            "[remote \"c\"]\n\turl = c1\n"
            "[core]\n\tbare = false\n");
}

TEST(RepositoryConfigTest, Validate) {
  struct Case {
    std::string_view name;
    std::string key;
    RemoteConfig remote;
    const base::Error* err;
  };
  // A null err means that Validate succeeds. The "empty name" case uses an empty key as well,
  // since a differing key would already give ErrInvalid before the remote itself is checked.
  const Case kCases[] = {
      {"fine", "origin", {"origin", {"u"}, {}, nullptr}, nullptr},
      {"empty name", "", {"", {"u"}, {}, nullptr}, &ErrRemoteConfigEmptyName},
      {"no url", "origin", {"origin", {}, {}, nullptr}, &ErrRemoteConfigEmptyURL},
      {"key differs", "other", {"origin", {"u"}, {}, nullptr}, &ErrInvalid},
      {"bad refspec", "origin", {"origin", {"u"}, {RefSpec("a")}, nullptr}, &ErrRefSpecMalformedSeparator},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = NewConfig();
    config.Remotes[c.key] = c.remote;
    base::Error err = config.Validate();
    if (c.err) {
      EXPECT_TRUE(base::Is(err, *c.err)) << err.Message();
    } else {
      ASSERT_FALSE(err) << err.Message();
      // The remote had no refspecs, so Validate must have added the default one, built from its
      // name.
      EXPECT_EQ(config.Remotes[c.key].Fetch, std::vector<RefSpec>{RefSpec("+refs/heads/*:refs/remotes/origin/*")});
    }
  }
}

TEST(RepositoryConfigTest, Branches) {
  struct Case {
    std::string_view text;
    const base::Error* err;
  };
  const Case kCases[] = {
      {"[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n\trebase = false\n", nullptr},
      {"[branch \"main\"]\n\trebase = interactive\n", nullptr},
      {"[branch \"main\"]\n\tmerge = refs/tags/v1\n", &ErrBranchInvalidMerge},
      {"[branch \"main\"]\n\trebase = merges\n", &ErrBranchInvalidRebase},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Config config = NewConfig();
    base::Error err = config.Unmarshal(c.text);
    if (c.err) {
      EXPECT_TRUE(base::Is(err, *c.err)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
  // Checked directly on a Branch, as the cases above all have a name.
  EXPECT_TRUE(base::Is(Branch{}.Validate(), ErrBranchEmptyName));

  Config config = NewConfig();
  ASSERT_FALSE(config.Unmarshal(kCases[0].text));
  // The reference stays valid when "dev" is inserted below, because a std::map does not move its
  // elements.
  auto& main = config.Branches.at("main");
  EXPECT_EQ(main.Merge, ReferenceName("refs/heads/main"));
  // An emptied Rebase must remove its key. "main" still comes before "dev" in the output, although
  // it sorts after it, because it was in the file already.
  main.Rebase.clear();
  config.Branches["dev"] = Branch{"dev", "origin", ReferenceName("refs/heads/dev"), "", nullptr};
  EXPECT_EQ(*config.Marshal(),
            "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n"
            "[branch \"dev\"]\n\tremote = origin\n\tmerge = refs/heads/dev\n"
            "[core]\n\tbare = false\n");
}

TEST(RepositoryConfigTest, Submodules) {
  // The four backslashes reach the parser as two, which config syntax reads as one, so the path of
  // "bad2" is "a\.." and tests the backslash as a separator. "a..b" has dots but no ".." segment
  // and must be kept.
  const std::string_view kText =
      "[submodule \"bad\"]\n\tpath = ../outside\n\turl = u\n"
      "[submodule \"bad2\"]\n\tpath = a\\\\..\n\turl = u\n"
      "[submodule \"ok\"]\n\tpath = a..b\n\turl = u\n\tbranch = main\n\tupdate = rebase\n"
      "[submodule \"nourl\"]\n\tpath = p\n";
  Modules modules = NewModules();
  ASSERT_FALSE(modules.Unmarshal(kText));
  // "ok" and "nourl" remain: a missing URL is reported by Validate but does not keep the entry
  // from being read.
  EXPECT_EQ(modules.Submodules.size(), 2u);
  EXPECT_EQ(modules.Submodules.at("ok").Path, "a..b");
  EXPECT_TRUE(base::Is(modules.Submodules.at("nourl").Validate(), ErrModuleEmptyURL));
  EXPECT_TRUE(base::Is(Submodule{}.Validate(), ErrModuleEmptyPath));

  Config c = NewConfig();
  ASSERT_FALSE(c.Unmarshal(kText));
  c.Submodules.erase("nourl");
  // The path is not kept in the repository's configuration; other keys are.
  EXPECT_EQ(*c.Marshal(),
            "[submodule \"ok\"]\n\turl = u\n\tbranch = main\n\tupdate = rebase\n[core]\n\tbare = false\n");
}

// Works on a real clone, so the file has the layout and quoting that git itself produces. The
// value "a;b" is there because an unquoted ";" starts a comment in git's config syntax; the
// encoder has to quote it again.
TEST(RepositoryConfigTest, ConfigWrittenByGit) {
  testutil::TempRepo origin;
  origin.Git("git commit -q --allow-empty -m a");
  testutil::TempDir dir;
  testutil::MustRun("git clone -q '" + origin.path().string() + "' clone 2>/dev/null", dir.path());
  auto repo = dir / "clone";
  testutil::MustRun(
      "git config core.worktree /tmp/w && git config x.unknown 'a;b' && git config pack.window 42 && "
      "git remote add up git@server:team/repo.git && git config --add remote.up.fetch "
      "'+refs/tags/*:refs/tags/*' && git config branch.main.rebase true",
      repo);
  auto path = repo / ".git" / "config";

  Config c = NewConfig();
  ASSERT_FALSE(c.Unmarshal(testutil::ReadFileOrDie(path)));
  ASSERT_FALSE(c.Validate());
  EXPECT_EQ(c.Core.Worktree, "/tmp/w");
  EXPECT_EQ(c.Pack.Window, 42u);
  const auto& o = c.Remotes.at("origin");
  EXPECT_EQ(o.URLs, std::vector<std::string>{origin.path().string()});
  EXPECT_TRUE(o.IsFirstURLLocal());
  EXPECT_FALSE(c.Remotes.at("up").IsFirstURLLocal());
  // One refspec comes from "git remote add", the other from the "--add" call after it.
  EXPECT_EQ(c.Remotes.at("up").Fetch.size(), 2u);
  EXPECT_EQ(c.Branches.at("main").Merge, ReferenceName("refs/heads/main"));
  EXPECT_EQ(c.Branches.at("main").Rebase, "true");

  // Rewritten, git sees every setting as before, plus the changes.
  std::string before = testutil::MustRun("git config -f .git/config --list", repo);
  c.Remotes.erase("up");
  c.Remotes["new"] = RemoteConfig{"new", {"https://example.com/r.git"}, {}, nullptr};
  // Needed before Marshal: it gives the new remote the fetch refspec that the expected listing
  // contains.
  ASSERT_FALSE(c.Validate());
  auto text = c.Marshal();
  ASSERT_TRUE(text) << text.error().Message();
  testutil::WriteFileOrDie(path, *text);
  std::string after = testutil::MustRun("git config -f .git/config --list", repo);
  std::string expected;
  std::istringstream lines(before);
  // Derives the expected listing from git's earlier one: the lines of "up" are left out and those
  // of "new" go in before the first branch line. The contains check keeps them from being added
  // again at the further lines of the same branch.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("remote.up.")) continue;
    // The new remote follows the existing ones.
    if (line.starts_with("branch.") && !expected.contains("remote.new.")) {
      expected +=
          "remote.new.url=https://example.com/r.git\n"
          "remote.new.fetch=+refs/heads/*:refs/remotes/new/*\n";
    }
    expected += line + "\n";
  }
  EXPECT_EQ(after, expected);
  EXPECT_EQ(testutil::MustRun("git config --get x.unknown", repo), "a;b\n");
}

}  // namespace
}  // namespace gitengine::config
