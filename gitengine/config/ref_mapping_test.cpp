/*
 * Tests refspecs twice over: against fixed examples for checking, splitting and translating, and
 * against the git program, whose dry-run fetch must report the same pairs of names that Match and
 * Dst produce.
 */
#include "gitengine/config/ref_mapping.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "testutil/testutil.h"

namespace gitengine::config {
namespace {

using plumbing::ReferenceName;

TEST(RefSpecTest, Validate) {
  struct Case {
    std::string_view text;
    const base::Error* err;
  };
  const Case kCases[] = {
      {"+refs/heads/*:refs/remotes/origin/*", nullptr},
      {"refs/heads/main:refs/heads/main", nullptr},
      {":refs/heads/old", nullptr},
      {"refs/heads/*:refs/remotes/origin", &ErrRefSpecMalformedWildcard},
      {"refs/*/*:refs/*/*", &ErrRefSpecMalformedWildcard},
      {"a:b:c", &ErrRefSpecMalformedSeparator},
      {"refs/heads/main:", &ErrRefSpecMalformedSeparator},
      {"refs/heads/main", &ErrRefSpecMalformedSeparator},
      {"", &ErrRefSpecMalformedSeparator},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Error err = RefSpec(std::string(c.text)).Validate();
    if (c.err) {
      EXPECT_TRUE(base::Is(err, *c.err)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

TEST(RefSpecTest, PartsAndTranslation) {
  RefSpec s("+refs/heads/*:refs/remotes/origin/*");
  EXPECT_TRUE(s.IsForceUpdate());
  EXPECT_FALSE(s.IsDelete());
  EXPECT_TRUE(s.IsWildcard());
  EXPECT_EQ(s.Src(), "refs/heads/*");
  EXPECT_TRUE(s.Match(ReferenceName("refs/heads/feature/x")));
  EXPECT_EQ(s.Dst(ReferenceName("refs/heads/feature/x")), ReferenceName("refs/remotes/origin/feature/x"));
  EXPECT_FALSE(s.Match(ReferenceName("refs/tags/v1")));
  EXPECT_EQ(s.Reverse().String(), "+refs/remotes/origin/*:refs/heads/*");
  EXPECT_EQ(RefSpec("refs/heads/*:refs/remotes/origin/*").Reverse().String(), "refs/remotes/origin/*:refs/heads/*");

  RefSpec exact("refs/heads/main:refs/remotes/o/main");
  EXPECT_FALSE(exact.IsWildcard());
  EXPECT_TRUE(exact.Match(ReferenceName("refs/heads/main")));
  // Without a "*" the whole name has to be equal; a common beginning is not enough.
  EXPECT_FALSE(exact.Match(ReferenceName("refs/heads/mainline")));
  EXPECT_EQ(exact.Dst(ReferenceName("refs/heads/main")), ReferenceName("refs/remotes/o/main"));

  RefSpec del(":refs/heads/old");
  EXPECT_TRUE(del.IsDelete());
  EXPECT_EQ(del.Src(), "");

  // A "*" between a prefix and a suffix must leave room for both.
  RefSpec mid("refs/heads/a*a:refs/x/*");
  EXPECT_FALSE(mid.Match(ReferenceName("refs/heads/a")));
  EXPECT_TRUE(mid.Match(ReferenceName("refs/heads/aa")));
  // The name has 13 characters, exactly prefix plus suffix, so the "*" stands for nothing and the
  // destination ends at its slash.
  EXPECT_EQ(mid.Dst(ReferenceName("refs/heads/aa")), ReferenceName("refs/x/"));
}

// git's own short form of a reference name in fetch output.
std::string Prettify(std::string_view name) {
  // Names outside these three prefixes stay whole, so "refs/m/feature" is compared in full.
  for (std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/remotes/"}) {
    if (name.starts_with(prefix)) return std::string(name.substr(prefix.size()));
  }
  return std::string(name);
}

// Each refspec is applied to the remote's references by this code and by "git fetch", and the sets
// of "source -> destination" pairs are compared, so the order of git's output does not matter.
TEST(RefSpecTest, AgreesWithGitFetch) {
  testutil::TempRepo remote;
  remote.Git(
      "git commit -q --allow-empty -m a && git branch feature/x && git branch release/1.0 && "
      "git branch feature/y/x && git tag v1 && git tag -a v2 -m t");
  std::vector<std::string> names;
  std::istringstream refs(remote.Git("git for-each-ref --format='%(refname)'"));
  for (std::string line; std::getline(refs, line);) names.push_back(line);

  testutil::TempRepo local;
  const std::string_view kSpecs[] = {
      "+refs/heads/*:refs/remotes/origin/*", "refs/tags/v*:refs/tags/old-v*", "refs/heads/*/x:refs/m/*",
      "refs/heads/re*:refs/r/*-z",           "refs/heads/main:refs/y/main",   "refs/*:refs/mirror/*",
  };
  for (std::string_view text : kSpecs) {
    SCOPED_TRACE(text);
    RefSpec spec{std::string(text)};
    ASSERT_FALSE(spec.Validate());
    std::set<std::string> ours;
    for (const auto& n : names) {
      ReferenceName name(n);
      if (spec.Match(name)) ours.insert(Prettify(n) + " -> " + Prettify(spec.Dst(name).String()));
    }
    std::set<std::string> git;
    std::istringstream out(
        local.Git("git fetch --dry-run --no-tags '" + remote.path().string() + "' '" + std::string(text) + "' 2>&1"));
    for (std::string line; std::getline(out, line);) {
      std::istringstream words(line);
      std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      // An update line ends in "source -> destination", so the words are counted from the end; the
      // number of words before them varies. Other lines, such as the "From" heading, have no arrow
      // there.
      if (w.size() >= 3 && w[w.size() - 2] == "->") git.insert(w[w.size() - 3] + " -> " + w.back());
    }
    EXPECT_EQ(ours, git);
  }
}

}  // namespace
}  // namespace gitengine::config
