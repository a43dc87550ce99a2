/*
 * Checks the diff encoder against git itself and against fixed expected text. In-memory
 * implementations of File, Chunk, FilePatch and Patch hold the input; TextPatch builds a file
 * patch from two texts, and EncodeText runs the encoder into a string. The main test puts the same
 * old and new texts into a temporary repository and compares the encoder's output with that of
 * `git diff` at two context sizes. The other tests cover header lines without chunks and an output
 * that fails.
 */
#include "gitengine/plumbing/format/diff/unified_encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/text.h"
#include "gitengine/utils/diff/diff.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::format::diff {
namespace {

struct TestFile : File {
  plumbing::Hash hash;
  filemode::FileMode mode;
  std::string path;
  TestFile(plumbing::Hash h, filemode::FileMode m, std::string p) : hash(h), mode(m), path(std::move(p)) {}
  plumbing::Hash Hash() const override { return hash; }
  filemode::FileMode Mode() const override { return mode; }
  std::string Path() const override { return path; }
};

struct TestChunk : Chunk {
  std::string content;
  Operation op;
  TestChunk(std::string c, Operation o) : content(std::move(c)), op(o) {}
  std::string_view Content() const override { return content; }
  Operation Type() const override { return op; }
};

// Files() and Chunks() hand out pointers into this object, so it must stay in place and unchanged
// while an encoder works on it. A null side means the file does not exist there: no `from` for a
// new file, no `to` for a deleted one.
struct TestFilePatch : FilePatch {
  std::optional<TestFile> from, to;
  std::vector<TestChunk> chunks;
  bool binary = false;
  bool IsBinary() const override { return binary; }
  std::pair<const File*, const File*> Files() const override {
    return {from ? &*from : nullptr, to ? &*to : nullptr};
  }
  std::vector<const Chunk*> Chunks() const override {
    std::vector<const Chunk*> out;
    for (const auto& c : chunks) out.push_back(&c);
    return out;
  }
};

struct TestPatch : Patch {
  std::string message;
  std::vector<TestFilePatch> files;
  std::vector<const FilePatch*> FilePatches() const override {
    std::vector<const FilePatch*> out;
    for (const auto& f : files) out.push_back(&f);
    return out;
  }
  std::string Message() const override { return message; }
};

// No content means no file, which is different from an empty string: that is an existing file of
// zero bytes. The hash is computed as for a git blob, so that the index line can equal git's.
std::optional<TestFile> Side(std::optional<std::string_view> content, std::string path,
                             filemode::FileMode mode = filemode::Regular) {
  if (!content) return std::nullopt;
  return TestFile{ComputeHash(ObjectType::Blob, base::AsBytes(*content)), mode, std::move(path)};
}

// A text file patch whose chunks come from the line difference of the two sides.
TestFilePatch TextPatch(std::string path, std::optional<std::string_view> src, std::optional<std::string_view> dst) {
  TestFilePatch fp;
  fp.from = Side(src, path);
  fp.to = Side(dst, path);
  // A missing side is compared as empty text, so a new file "hello\n" gives one added run. Only
  // `from` and `to` still tell a missing file from an empty one.
  for (auto& run : utils::diff::Do(src.value_or(""), dst.value_or(""))) {
    const auto op = run.type == utils::diff::RunType::Equal    ? Operation::Equal
                    : run.type == utils::diff::RunType::Insert ? Operation::Add
                                                               : Operation::Delete;
    fp.chunks.emplace_back(std::move(run.text), op);
  }
  return fp;
}

// The expectation does not stop the test: after a failed Encode the caller still gets whatever
// text reached the writer.
std::string EncodeText(const Patch& p, int ctx = 3) {
  base::StringWriter w;
  auto enc = NewUnifiedEncoder(w, ctx);
  EXPECT_FALSE(enc.Encode(p));
  return w.str();
}

std::string Lines(int from, int to, int changed = 0) {
  std::string s;
  for (int i = from; i <= to; ++i) s += (i == changed ? "changed " : "line ") + std::to_string(i) + "\n";
  return s;
}

// Each case's patch equals what git prints for the same change, byte for byte.
TEST(UnifiedEncoder, AgreesWithGitDiff) {
  struct Case {
    std::string name;
    std::optional<std::string> src, dst;
  };
  const std::string ten = Lines(1, 10);
  std::string far_apart = Lines(1, 20, 3);
  far_apart.replace(far_apart.find("line 11\n"), 8, "changed 11\n");
  const std::vector<Case> kCases = {
      {"line five replaced", ten, Lines(1, 10, 5)},
      {"first of two lines", "a\nb\n", "x\nb\n"},
      {"new one-line file", std::nullopt, "hello\n"},
      {"deleted one-line file", "bye\n", std::nullopt},
      {"changes five lines apart", Lines(1, 20), [] {
         auto s = Lines(1, 20, 3);
         s.replace(s.find("line 9\n"), 7, "changed 9\n");
         return s;
       }()},
      // Six unchanged lines between, twice the context: one hunk at -U3, two at -U0.
      {"changes twice the context apart", Lines(1, 20), [] {
         auto s = Lines(1, 20, 3);
         s.replace(s.find("line 10\n"), 8, "changed 10\n");
         return s;
       }()},
      {"changes seven lines apart", Lines(1, 20), far_apart},
      {"last line without line end", "a\nb\nc", "a\nb\nd"},
      {"line end added", "a\nb", "a\nb\n"},
      {"new empty file", std::nullopt, ""},
      {"deleted empty file", "", std::nullopt},
      {"lines appended", ten, ten + "more\n"},
      {"lines removed at the start", ten, Lines(4, 10)},
      {"line removed in the middle", ten, Lines(1, 4) + Lines(6, 10)},
  };
  // One file per case, all in one repository, so that git runs only twice.
  testutil::TempRepo repo;
  // The two-digit number keeps git's path order equal to the order of the cases. Without the zero,
  // "c10.txt" would sort before "c2.txt" and the two outputs would list the files differently.
  auto name = [](size_t i) { return fmt::format("c{:02}.txt", i); };
  for (size_t i = 0; i < kCases.size(); ++i) {
    // A case without `src` leaves no file in the first commit, so git later reports its file as
    // new.
    if (kCases[i].src) testutil::WriteFileOrDie(repo.path() / name(i), *kCases[i].src);
  }
  repo.Git("git add -A && git commit -q --allow-empty -m old");
  TestPatch p;
  for (size_t i = 0; i < kCases.size(); ++i) {
    // The old file goes first, so that a case without `dst` becomes a deletion. For a new file
    // there is nothing to remove, and the call then just returns false.
    std::filesystem::remove(repo.path() / name(i));
    if (kCases[i].dst) testutil::WriteFileOrDie(repo.path() / name(i), *kCases[i].dst);
    p.files.push_back(TextPatch(name(i), kCases[i].src, kCases[i].dst));
  }
  repo.Git("git add -A");
  for (int ctx : {3, 0}) {
    SCOPED_TRACE(ctx);
    // Renames are off because every case is its own file patch, while git might join a deletion
    // and an addition into one. The full index matches the unshortened hashes that the encoder
    // prints.
    EXPECT_EQ(EncodeText(p, ctx), repo.Git(fmt::format("git diff --cached --no-renames --full-index -U{}", ctx)));
  }
}

TEST(UnifiedEncoder, HeadersAndMessage) {
  const auto h1 = ComputeHash(ObjectType::Blob, base::AsBytes(std::string_view("1")));
  const auto h2 = ComputeHash(ObjectType::Blob, base::AsBytes(std::string_view("2")));

  TestPatch mode_only;
  // Both sides have the same hash, so only the mode lines are expected: no index line and no file
  // name lines.
  TestFilePatch fp;
  fp.from = TestFile{h1, filemode::Regular, "run.sh"};
  fp.to = TestFile{h1, filemode::Executable, "run.sh"};
  mode_only.files.push_back(fp);
  EXPECT_EQ(EncodeText(mode_only), "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n");

  TestPatch binary;
  // The message has no line end of its own; the expected text shows that the encoder adds one
  // before the first file header.
  binary.message = "subject";
  TestFilePatch bin;
  bin.from = TestFile{h1, filemode::Regular, "old.png"};
  bin.to = TestFile{h2, filemode::Executable, "new.png"};
  // Name, mode and content all differ here, which fixes the order of the header lines: modes,
  // rename, index. The index line ends after the hashes, since the modes already have their own
  // lines. No chunks are set, as a binary change is only reported as a difference.
  bin.binary = true;
  binary.files.push_back(bin);
  EXPECT_EQ(EncodeText(binary), fmt::format("subject\ndiff --git a/old.png b/new.png\nold mode 100644\nnew mode 100755\n"
                                            "rename from old.png\nrename to new.png\nindex {}..{}\n"
                                            "Binary files a/old.png and b/new.png differ\n",
                                            h1, h2));

  EXPECT_EQ(EncodeText(TestPatch{}), "");
}

struct FailingWriter : base::Writer {
  base::Result<size_t> Write(std::span<const std::byte>) override { return std::unexpected(base::ErrUnexpectedEOF); }
};

TEST(UnifiedEncoder, WriteFailureIsReturned) {
  FailingWriter w;
  TestPatch p;
  // The message gives the encoder some text to write, so that the writer is reached and its error
  // can come back.
  p.message = "m";
  EXPECT_TRUE(base::Is(NewUnifiedEncoder(w, 3).Encode(p), base::ErrUnexpectedEOF));
}

}  // namespace
}  // namespace gitengine::plumbing::format::diff
