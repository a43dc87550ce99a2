/*
 * Checks OpenPGP verification of commits and tags end to end, against signatures made by the real
 * gpg and git programs. Two keys go into a temporary key home, a signed commit and a signed tag go
 * into a temporary repository, and its objects are loaded into memory storage, from which both are
 * read back. Verification must then succeed with the signer's key ring and fail for altered
 * objects, for a ring with another key and for text that is no ring.
 */
#include "gitengine/plumbing/object/openpgp.h"

#include <gtest/gtest.h>

#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/internal/repo_fixture.h"
#include "gitengine/plumbing/object/tag.h"

namespace gitengine::plumbing::object {
namespace {

TEST(OpenPGPTest, SignedCommitAndTagVerifyAndTamperedOnesDoNot) {
  testutil::TempDir gnupg;
  // Put before the commands that need gpg, so that they use the temporary directory and leave the
  // user's own keys alone.
  const std::string home = "export GNUPGHOME='" + gnupg.path().string() + "'; ";
  testutil::MustRun(home + "gpg --batch -q --passphrase '' --quick-gen-key 'Signer <signer@example.com>' ed25519 sign never 2>/dev/null");
  testutil::MustRun(home + "gpg --batch -q --passphrase '' --quick-gen-key 'Other <other@example.com>' ed25519 sign never 2>/dev/null");
  std::string keyring = testutil::MustRun(home + "gpg --armor --export signer@example.com");
  std::string other = testutil::MustRun(home + "gpg --armor --export other@example.com");

  testutil::TempRepo repo;
  repo.Git(home + "git config user.signingkey signer@example.com && echo a > a && git add a && "
                  "git commit -q -S -m 'signed' && git tag -s v1 -m 'signed tag'");
  storage::memory::Storage st;
  internal::LoadRepo(repo, st);

  auto commit = GetCommit(&st, NewHash(repo.Git("git rev-parse HEAD")));
  ASSERT_TRUE(commit);
  ASSERT_FALSE((*commit)->PGPSignature.empty());
  auto entity = (*commit)->Verify(keyring);
  ASSERT_TRUE(entity) << entity.error().Message();
  EXPECT_EQ(entity->Identities, std::vector<std::string>{"Signer <signer@example.com>"});
  EXPECT_EQ(entity->PrimaryKeyFingerprint,
            testutil::MustRun(home + "gpg --with-colons --fingerprint signer@example.com | awk -F: '/^fpr/{print $10; exit}' | tr -d '\\n'"));

  auto tag = GetTag(&st, NewHash(repo.Git("git rev-parse v1")));
  ASSERT_TRUE(tag);
  auto tag_entity = (*tag)->Verify(keyring);
  ASSERT_TRUE(tag_entity) << tag_entity.error().Message();
  EXPECT_EQ(tag_entity->PrimaryKeyFingerprint, entity->PrimaryKeyFingerprint);

  Commit tampered_commit = **commit;
  tampered_commit.Message = "not what was signed\n";
  EXPECT_TRUE(base::Is(tampered_commit.Verify(keyring).error(), ErrSignatureInvalid));
  // Verify encodes the tag anew from its fields, so the new name alters the signed bytes while the
  // copied signature stays as it was.
  Tag tampered_tag = **tag;
  tampered_tag.Name = "v2";
  EXPECT_TRUE(base::Is(tampered_tag.Verify(keyring).error(), ErrSignatureInvalid));
  // The signature is intact here and only its key is absent from the ring, which must be told
  // apart from a mismatch.
  EXPECT_TRUE(base::Is((*commit)->Verify(other).error(), ErrSigningKeyNotFound));
  EXPECT_FALSE((*commit)->Verify("not a key ring"));
}

}  // namespace
}  // namespace gitengine::plumbing::object
