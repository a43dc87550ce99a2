#include "gitengine/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gitengine/config/ref_mapping.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/repository.h"
#include "testutil/testutil.h"

namespace gitengine {
namespace {

using plumbing::Hash;
using plumbing::ReferenceName;

const plumbing::object::Signature kSigner{"Signer", "signer@example.com", {1700000000, 0}};

// Each row validates one record and checks what Validate made of it: the
// error it returned (nullptr for success) and the defaults written back.
struct Case {
  std::string_view name;
  const base::Error* want;
  std::function<base::Error(Repository&)> validate;
};

TEST(OptionsTest, ValidateFillsDefaultsAndRefusesBadCombinations) {
  testutil::TempDir dir;
  testutil::MustRun("git init -q -b main repo && cd repo && echo x > f && git add f && "
                    "git -c user.name=a -c user.email=a@b commit -q -m first && git init -q -b main empty",
                    dir.path());
  auto repo = PlainOpen(dir / "repo");
  ASSERT_TRUE(repo) << repo.error().Message();
  auto empty = PlainOpen(dir / "repo/empty");
  ASSERT_TRUE(empty) << empty.error().Message();
  const Hash head = (*(*repo)->Head())->Hash();
  const Hash other = plumbing::NewHash("0123456789012345678901234567890123456789");

  const Case cases[] = {
      {"clone defaults", nullptr,
       [](Repository&) -> base::Error {
         CloneOptions o{.URL = "https://example.com/r.git"};
         RETURN_IF_ERROR(o.Validate());
         EXPECT_EQ(o.RemoteName, "origin");
         EXPECT_EQ(o.ReferenceName, plumbing::HEAD);
         EXPECT_EQ(o.Tags, TagsAll);
         return base::Error{};
       }},
      {"clone keeps what is set", nullptr,
       [](Repository&) -> base::Error {
         CloneOptions o{.URL = "u", .RemoteName = "up", .ReferenceName = ReferenceName("refs/heads/dev"),
                        .Tags = TagsNone};
         RETURN_IF_ERROR(o.Validate());
         EXPECT_EQ(o.RemoteName, "up");
         EXPECT_EQ(o.ReferenceName, ReferenceName("refs/heads/dev"));
         EXPECT_EQ(o.Tags, TagsNone);
         return base::Error{};
       }},
      {"clone without URL", &ErrURLRequired, [](Repository&) -> base::Error { return CloneOptions{}.Validate(); }},
      {"pull defaults", nullptr,
       [](Repository&) -> base::Error {
         PullOptions o;
         RETURN_IF_ERROR(o.Validate());
         EXPECT_EQ(o.RemoteName, "origin");
         EXPECT_EQ(o.ReferenceName, plumbing::HEAD);
         return base::Error{};
       }},
      {"fetch defaults", nullptr,
       [](Repository&) -> base::Error {
         FetchOptions o;
         RETURN_IF_ERROR(o.Validate());
         EXPECT_EQ(o.RemoteName, "origin");
         EXPECT_EQ(o.Tags, TagsFollow);
         EXPECT_TRUE(o.RefSpecs.empty());
         return base::Error{};
       }},
      {"fetch keeps no tags", nullptr,
       [](Repository&) -> base::Error {
         FetchOptions o{.Tags = TagsNone};
         RETURN_IF_ERROR(o.Validate());
         EXPECT_EQ(o.Tags, TagsNone);
         return base::Error{};
       }},
      {"fetch refspecs checked in order", &config::ErrRefSpecMalformedWildcard,
       [](Repository&) -> base::Error {
         FetchOptions o{.RefSpecs = {config::RefSpec("+refs/heads/*:refs/remotes/o/*"),
                                     config::RefSpec("refs/heads/*:refs/x"), config::RefSpec("nocolon")}};
         return o.Validate();
       }},
      {"push defaults", nullptr,
       [](Repository&) -> base::Error {
         PushOptions o;
         RETURN_IF_ERROR(o.Validate());
         EXPECT_EQ(o.RemoteName, "origin");
         EXPECT_EQ(o.RefSpecs, std::vector<config::RefSpec>{config::RefSpec("refs/heads/*:refs/heads/*")});
         EXPECT_FALSE(o.RefSpecs[0].IsForceUpdate());
         return base::Error{};
       }},
      {"push refspec checked", &config::ErrRefSpecMalformedSeparator,
       [](Repository&) -> base::Error { return PushOptions{.RefSpecs = {config::RefSpec("refs/heads/main")}}.Validate(); }},
      {"checkout branch default", nullptr,
       [](Repository&) -> base::Error {
         CheckoutOptions o;
         RETURN_IF_ERROR(o.Validate());
         EXPECT_EQ(o.Branch, ReferenceName("refs/heads/master"));
         return base::Error{};
       }},
      {"checkout hash alone gets the default branch", nullptr,
       [&](Repository&) -> base::Error {
         CheckoutOptions o{.Hash = other};
         RETURN_IF_ERROR(o.Validate());
         EXPECT_EQ(o.Branch, ReferenceName("refs/heads/master"));
         EXPECT_EQ(o.Hash, other);
         return base::Error{};
       }},
      {"checkout branch and hash", &ErrBranchAndHashExclusive,
       [&](Repository&) -> base::Error {
         return CheckoutOptions{.Hash = other, .Branch = ReferenceName("refs/heads/dev")}.Validate();
       }},
      {"checkout create with hash and branch", nullptr,
       [&](Repository&) -> base::Error {
         return CheckoutOptions{.Hash = other, .Branch = ReferenceName("refs/heads/dev"), .Create = true}.Validate();
       }},
      {"checkout create without branch", &ErrBranchRequiredForCreate,
       [&](Repository&) -> base::Error { return CheckoutOptions{.Hash = other, .Create = true}.Validate(); }},
      {"reset takes HEAD", nullptr,
       [&](Repository& r) -> base::Error {
         ResetOptions o;
         RETURN_IF_ERROR(o.Validate(r));
         EXPECT_EQ(o.Commit, head);
         return base::Error{};
       }},
      {"reset keeps its commit", nullptr,
       [&](Repository& r) -> base::Error {
         ResetOptions o{.Commit = other};
         RETURN_IF_ERROR(o.Validate(r));
         EXPECT_EQ(o.Commit, other);
         return base::Error{};
       }},
      {"reset without commits", &plumbing::ErrReferenceNotFound,
       [&](Repository&) -> base::Error { return ResetOptions{}.Validate(**empty); }},
      {"commit defaults", nullptr,
       [&](Repository& r) -> base::Error {
         CommitOptions o{.Author = kSigner};
         RETURN_IF_ERROR(o.Validate(r));
         EXPECT_EQ(o.Committer->Name, "Signer");
         EXPECT_EQ(o.Parents, std::vector<Hash>{head});
         return base::Error{};
       }},
      {"first commit has no parents", nullptr,
       [&](Repository&) -> base::Error {
         CommitOptions o{.Author = kSigner};
         RETURN_IF_ERROR(o.Validate(**empty));
         EXPECT_TRUE(o.Parents.empty());
         return base::Error{};
       }},
      {"commit without author", &ErrAuthorRequired, [&](Repository& r) -> base::Error { return CommitOptions{}.Validate(r); }},
      {"tag message trimmed", nullptr,
       [&](Repository& r) -> base::Error {
         CreateTagOptions o{.Tagger = kSigner, .Message = " \t release 1\n\nnotes\n\n"};
         RETURN_IF_ERROR(o.Validate(r, head));
         EXPECT_EQ(o.Message, "release 1\n\nnotes\n");
         return base::Error{};
       }},
      {"tag without tagger", &ErrTaggerRequired,
       [&](Repository& r) -> base::Error { return CreateTagOptions{.Message = "m"}.Validate(r, head); }},
      {"tag without message", &ErrMessageRequired,
       [&](Repository& r) -> base::Error { return CreateTagOptions{.Tagger = kSigner}.Validate(r, head); }},
      {"grep takes HEAD", nullptr,
       [&](Repository& r) -> base::Error {
         GrepOptions o;
         RETURN_IF_ERROR(o.Validate(r));
         EXPECT_EQ(o.CommitHash, head);
         return base::Error{};
       }},
      {"grep by reference keeps no hash", nullptr,
       [&](Repository& r) -> base::Error {
         GrepOptions o{.ReferenceName = ReferenceName("refs/heads/main")};
         RETURN_IF_ERROR(o.Validate(r));
         EXPECT_TRUE(o.CommitHash.IsZero());
         return base::Error{};
       }},
      {"grep with hash and reference", &ErrCommitHashOrReferenceName,
       [&](Repository& r) -> base::Error {
         return GrepOptions{.CommitHash = head, .ReferenceName = ReferenceName("refs/heads/main")}.Validate(r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.validate(**repo);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    }
  }
}

}  // namespace
}  // namespace gitengine
