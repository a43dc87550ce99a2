/*
 * Checks the identifier predicates against one table, the path escaping they rest on against
 * Python's, and the conversion of guard refusals into typed errors. The last group is about what
 * survives wrapping: the type, the branch id and the message text.
 */
#include "desktop-api/apiutil/ids.h"

#include <gtest/gtest.h>

#include <string>

#include "base/path_unescape.h"
#include "desktop-api/apiutil/errors.h"
#include "testutil/testutil.h"

namespace desktopapi::apiutil {
namespace {

// One row is put to all four predicates, so an id that passes one check and fails another stands
// out. Project and file ids share a column because they must agree.
TEST(IdCheck, PredicatesAgreeOnOneTable) {
  struct Case {
    std::string id;
    bool project, branch, sha;
  };
  const std::string uuid = "6f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string hex40 = "0123456789ABCDEFabcdef0123456789abcdef01";
  // Branch ids are the loosest kind: a UUID, a full SHA and even "HEAD" pass as plain segments.
  // The 40-digit rows are also tried one digit short, one digit long and with a "g" at the end.
  const Case cases[] = {
      {"", false, false, false},
      {"master", false, true, false},
      {uuid, true, true, false},
      {"6F8FAD5BD9CB469FA16570867728950E", true, true, false},
      {"{" + uuid + "}", true, true, false},
      {"urn:uuid:" + uuid, true, true, false},
      {"6f8fad5bd-9cb-469f-a165-70867728950e", false, true, false},  // hyphen moved; still a plain segment
      {"{" + uuid, false, false, false},
      {"HEAD", false, true, true},
      {"head", false, true, false},
      {"LATEST", false, true, false},
      {"WorkingCopySHA", false, true, false},
      {hex40, false, true, true},
      {hex40.substr(1), false, true, false},
      {hex40 + "0", false, true, false},
      {hex40.substr(1) + "g", false, true, false},
      {"feature-x", false, true, false},
      {"with%20space", false, true, false},
      {"with%2fslash", false, false, false},  // lower-case escape
      {"with space", false, false, false},
      {"a/b", false, false, false},
      {"100%", false, false, false},
      {"semi;colon", false, false, false},
      {"$&+:=@_~.", false, true, false},
      {".", false, false, false},
      {"..", false, false, false},
      {"%2E%2E", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsProjectIDValid(c.id), c.project);
    EXPECT_EQ(IsFileIDValid(c.id), c.project);
    EXPECT_EQ(IsBranchIDValid(c.id), c.branch);
    EXPECT_EQ(IsSHAValid(c.id), c.sha);
  }
}

// Compares PathEscape with an independent implementation byte for byte, then checks that
// unescaping restores the input.
TEST(IdCheck, SegmentEscapingAgreesWithPython) {
  std::string all;
  // Covers the byte values 1 to 255, including those that are not valid UTF-8 on their own.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  const std::string inputs[] = {"plain", "a b/c;d,e?f", "100%", "ünïcødé", all};
  for (const std::string& in : inputs) {
    testutil::TempDir dir;
    testutil::WriteFileOrDie(dir / "in", in);
    // The file is read as bytes, so "ü" is escaped as its two UTF-8 bytes. The safe list names the
    // punctuation that a path segment keeps, in place of Python's default, which would spare the
    // slash.
    const std::string python = testutil::MustRun(
        "/usr/bin/python3 -c 'import sys, urllib.parse; "
        "sys.stdout.write(urllib.parse.quote(open(sys.argv[1], \"rb\").read(), safe=\"$&+:=@\"))' in",
        dir.path());
    EXPECT_EQ(base::PathEscape(in), python);
    EXPECT_EQ(*base::PathUnescape(base::PathEscape(in)), in);
  }
}

TEST(IdCheck, GuardRefusalsBecomeTypedErrorsThroughWraps) {
  const base::Error refusal = zubapi::NewErrBranchGuard("The Master branch has changes", "master");
  // Two wraps, so the guard must be found below the top of the chain.
  const base::Error wrapped = base::Wrap(base::Wrap(refusal, "checking"), "guard");

  base::Error typed = FromGuardError(wrapped, GuardRefusal::UncommittedChanges, "could not verify branch changes");
  base::Error outer = base::Wrap(base::Wrap(typed, "remove file"), "files");
  const auto* changes = base::As<UncommittedChangesError>(outer);
  ASSERT_NE(changes, nullptr);
  EXPECT_EQ(changes->BranchID, "master");
  // The typed error is the innermost cause: nothing unwraps beyond it.
  base::Error inner = outer;
  while (inner.Cause()) inner = inner.Cause();
  EXPECT_NE(inner.Payload<UncommittedChangesError>(), nullptr);
  // The texts of both earlier wraps are kept, although the refusal is no longer reachable as a
  // cause.
  EXPECT_EQ(inner.Message(), wrapped.Message());

  // The error must outlive the pointer into it.
  const base::Error restore_err =
      base::Wrap(FromGuardError(refusal, GuardRefusal::RestoreCommitBeforeUpdate, "x"), "restore");
  const auto* restore = base::As<RestoreCommitBeforeUpdateError>(restore_err);
  ASSERT_NE(restore, nullptr);
  EXPECT_EQ(restore->BranchID, "master");
  // The fixed master error is itself a guard refusal, so it converts like one.
  EXPECT_NE(base::As<PermissionError>(FromGuardError(ErrMasterMetaGuard, GuardRefusal::Permission, "x")), nullptr);

  // Any other failure stays untyped.
  base::Error plain = FromGuardError(base::Error::New("disk"), GuardRefusal::UncommittedChanges,
                                     "could not verify branch changes");
  EXPECT_EQ(plain.Message(), "could not verify branch changes: disk");
  EXPECT_EQ(base::As<UncommittedChangesError>(plain), nullptr);
  // No error stays no error, whatever the kind.
  EXPECT_FALSE(FromGuardError({}, GuardRefusal::Permission, "x"));

  // Validation errors show only their message; the field travels apart.
  EXPECT_EQ(ErrBranchRequiredForMeta.Message(), "branch is required when working on meta");
  // The wrapped temporary lives until the end of this expression, so the field is read at once and
  // the pointer is not kept.
  EXPECT_EQ(base::As<ValidationError>(base::Wrap(ErrBranchRequiredForMeta, "ctx"))->Field, "branch");
  EXPECT_EQ(ErrMasterMetaGuard.Message(), "sorry, you can't modify the \"master\" branch");
}

}  // namespace
}  // namespace desktopapi::apiutil
