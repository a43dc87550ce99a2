/*
 * Checks the loose object reader and writer against git itself and against hand-made faults. Two
 * helpers run the whole call order, header, content, hash and close, in each direction. The round
 * trip compares types, contents and ids with what git reports, then lets git read objects written
 * here. The fault tests pin which error each bad stream or misuse gives, and which of them leave a
 * writer usable.
 */
#include "gitengine/plumbing/format/objfile/objfile.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/zlib.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::format::objfile {
namespace {

struct ReadResult {
  ObjectHeader header;
  std::string content;
  Hash id;
};

// `src` is declared before the reader, which does not own it, and so outlives it. The hash is
// taken after ReadAll, since it covers only the bytes read so far.
base::Result<ReadResult> ReadLoose(std::string_view file) {
  base::BytesReader src(file);
  ASSIGN_OR_RETURN(auto r, Reader::New(&src));
  ReadResult out;
  ASSIGN_OR_RETURN(out.header, r->Header());
  ASSIGN_OR_RETURN(out.content, base::ReadAll(*r));
  out.id = r->Hash();
  RETURN_IF_ERROR(r->Close());
  return out;
}

// Declares exactly the content's length, so Close has nothing missing to report. The id is still
// available after Close, because the hasher is separate from the zlib stream.
std::string WriteLoose(ObjectType t, std::string_view content, Hash* id) {
  base::StringWriter out;
  Writer w(&out);
  EXPECT_FALSE(w.WriteHeader(t, static_cast<int64_t>(content.size())));
  EXPECT_FALSE(base::WriteAll(w, base::AsBytes(content)));
  EXPECT_FALSE(w.Close());
  *id = w.Hash();
  return out.Take();
}

TEST(ObjfileTest, RoundTripsWithGit) {
  testutil::TempRepo repo;
  // The three revisions below give a commit, a tree and a blob; the file is 13893 bytes long (18 +
  // 270 + 3600 + 10005).
  repo.Git("sh -c 'seq 1 3000 > f && git add f && git commit -qm one'");
  // git's loose objects read back, with their ids.
  for (const std::string rev : {"HEAD", "HEAD^{tree}", "HEAD:f"}) {
    SCOPED_TRACE(rev);
    std::string id = repo.Git("git rev-parse " + rev);
    // rev-parse ends its output with a newline; 40 hex digits are the id.
    id.resize(40);
    auto got = ReadLoose(testutil::ReadFileOrDie(repo.path() / ".git/objects" / id.substr(0, 2) / id.substr(2)));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(std::string(String(got->header.Type)) + "\n", repo.Git("git cat-file -t " + id));
    // Naming the type makes cat-file print the raw bytes. With -p a tree would come out as a
    // readable listing and not match.
    EXPECT_EQ(got->content, repo.Git("git cat-file " + std::string(String(got->header.Type)) + " " + id));
    EXPECT_EQ(got->header.Size, static_cast<int64_t>(got->content.size()));
    EXPECT_EQ(got->id.String(), id);
  }

  // Ours pass git fsck and read back through git.
  struct Obj {
    ObjectType type;
    std::string content;
  };
  const Obj kObjects[] = {
      {ObjectType::Blob, "hello loose object\n"},
      {ObjectType::Blob, ""},
      {ObjectType::Commit, "tree " + repo.Git("git rev-parse HEAD^{tree}").substr(0, 40) +
                               "\nauthor A <a@b> 1700000000 +0000\ncommitter A <a@b> 1700000000 +0000\n\nours\n"},
  };
  for (const auto& o : kObjects) {
    Hash id;
    const std::string file = WriteLoose(o.type, o.content, &id);
    EXPECT_EQ(id, ComputeHash(o.type, base::AsBytes(o.content)));
    const std::string hex = id.String();
    std::filesystem::create_directories(repo.path() / ".git/objects" / hex.substr(0, 2));
    testutil::WriteFileOrDie(repo.path() / ".git/objects" / hex.substr(0, 2) / hex.substr(2), file);
    EXPECT_EQ(repo.Git("git cat-file -p " + hex), o.content);
    EXPECT_EQ(repo.Git("git cat-file -t " + hex), std::string(String(o.type)) + "\n");
  }
  // No ref leads to the objects written above, so fsck would list them as dangling without the
  // flag.
  testutil::MustRun("git fsck --strict --no-dangling 2>&1", repo.path());
}

TEST(ObjfileTest, ReadFaults) {
  auto z = [](std::string_view s) { return *base::Deflate(base::AsBytes(s)); };
  struct Case {
    const char* name;
    std::string file;
    const base::Error* err;
    int64_t size;  // when it succeeds
  };
  // Strings with a NUL inside carry an explicit length, as a literal would otherwise end there:
  // "blub 12", the NUL and 12 letters make 20. The endless name fails at its 17th byte, one past
  // the limit of 16. The unknown type is refused before its size is read.
  const Case kCases[] = {
      {"ends after the size", z("blob 12"), &ErrInvalidHeader, 0},
      {"unknown type", z(std::string("blub 12\0abcdefghijkl", 20)), &ErrInvalidType, 0},
      {"size not a number", z(std::string("blob x\0", 7)), &ErrInvalidHeader, 0},
      {"endless type name", z(std::string(100, 'b')), &ErrInvalidHeader, 0},
      {"leading zeros", z(std::string("blob 012\0abcdefghijkl", 21)), nullptr, 12},
      {"not zlib", "this is not zlib", &packfile::ErrZLib, 0},
      {"empty", "", &packfile::ErrZLib, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ReadLoose(c.file);
    if (c.err) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->header.Size, c.size);
    // Hashed as if the header said the canonical decimal size.
    EXPECT_EQ(got->id, ComputeHash(ObjectType::Blob, base::AsBytes(got->content)));
  }
  auto not_zlib = ReadLoose("this is not zlib");
  // The loop above compares only the error's identity; this pins the start of its message, as
  // rfind with position 0 matches nowhere else.
  EXPECT_EQ(not_zlib.error().Message().rfind("zlib reading error: ", 0), 0u) << not_zlib.error().Message();
}

TEST(ObjfileTest, WriteFaults) {
  base::StringWriter out;
  {
    Writer w(&out);
    EXPECT_TRUE(base::Is(w.WriteHeader(ObjectType::Invalid, 1), ErrInvalidType));
    EXPECT_TRUE(base::Is(w.WriteHeader(ObjectType::Any, 1), ErrInvalidType));
    EXPECT_TRUE(base::Is(w.WriteHeader(ObjectType::Blob, -1), ErrNegativeSize));
    EXPECT_TRUE(out.str().empty());
    // The same writer accepts a valid header after three refused ones, since a refusal changes no
    // state.
    ASSERT_FALSE(w.WriteHeader(ObjectType::Blob, 5));
    auto n = w.Write(base::AsBytes("abcdef"));
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(base::Is(n.error(), ErrOverflow));
    // The first overflow used up all 5 bytes, so this write is cut to nothing and fails again.
    EXPECT_TRUE(base::Is(w.Write(base::AsBytes("g")).error(), ErrOverflow));
    // Too much was offered: the object is not complete as declared.
    EXPECT_TRUE(base::Is(w.Close(), ErrOverflow));
  }
  {
    Writer w(&out);
    ASSERT_FALSE(w.WriteHeader(ObjectType::Blob, 5));
    ASSERT_TRUE(w.Write(base::AsBytes("abc")).has_value());
    // 5 declared less 3 written leaves 2 missing; "de" then brings the count to 0 and Close
    // succeeds.
    EXPECT_TRUE(base::Is(w.Close(), ErrShortContent));
    // Still open: the rest may follow.
    ASSERT_TRUE(w.Write(base::AsBytes("de")).has_value());
    EXPECT_FALSE(w.Close());
    EXPECT_TRUE(base::Is(w.Write(base::AsBytes("x")).error(), ErrClosed));
    // The refused "x" is not part of the hash.
    EXPECT_EQ(w.Hash(), ComputeHash(ObjectType::Blob, base::AsBytes("abcde")));
  }
}

}  // namespace
}  // namespace gitengine::plumbing::format::objfile
