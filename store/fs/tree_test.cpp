#include "store/fs/tree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/mock/tree.h"
#include "testutil/testutil.h"

namespace store::fs {
namespace {

namespace stdfs = std::filesystem;

// The same content through each tree without a repository: a read view and
// a builder that stages a change.
struct Kind {
  const char* name;
  // A tree holding a/x (3 bytes), a/y (5 bytes), a/empty/ (fs only) and b.txt (7 bytes).
  std::function<storeapi::TreePtr(const stdfs::path& dir)> make_tree;
  // A builder over the same content, and how its changes become readable.
  std::function<storeapi::TreeBuilderPtr(const stdfs::path& dir)> make_builder;
  std::function<storeapi::TreePtr(const storeapi::TreeBuilderPtr&)> finish;
};

void WriteFixture(const stdfs::path& dir) {
  testutil::WriteFileOrDie(dir / "a/y", "yyyyy");
  testutil::WriteFileOrDie(dir / "b.txt", "bbbbbbb");
  testutil::WriteFileOrDie(dir / "a/x", "xxx");
  stdfs::create_directories(dir / "a/empty");
}

std::shared_ptr<mock::Tree> MockFixture() {
  auto t = mock::Tree::New();
  t->AddEntry("a/x", "xxx").AddEntry("a/y", "yyyyy").AddEntry("b.txt", "bbbbbbb");
  return t;
}

const Kind kKinds[] = {
    {"memory", [](const stdfs::path&) -> storeapi::TreePtr { return MockFixture(); },
     [](const stdfs::path&) { return MockFixture()->TreeBuilder(); },
     [](const storeapi::TreeBuilderPtr& b) { return *b->Tree(); }},
    {"directory",
     [](const stdfs::path& dir) -> storeapi::TreePtr {
       WriteFixture(dir);
       return std::make_shared<fs::Tree>(dir.string());
     },
     [](const stdfs::path& dir) -> storeapi::TreeBuilderPtr {
       WriteFixture(dir);
       return fs::Tree(dir.string()).TreeBuilder();
     },
     [](const storeapi::TreeBuilderPtr& b) { return *b->Tree(); }},
};

using Names = std::vector<std::string>;

TEST(Trees, ListingsSizesAndStagedChangesAgree) {
  struct Read {
    const char* name;
    std::function<void(storeapi::Tree&)> check;
  };
  const Read kReads[] = {
      {"root listing", [](storeapi::Tree& t) {
         auto names = *t.Entries("");
         std::erase(names, "empty");
         EXPECT_EQ(names, (Names{"a", "b.txt"}));
         EXPECT_EQ(*t.Entries("."), *t.Entries(""));
       }},
      {"folder listing", [](storeapi::Tree& t) {
         auto names = *t.Entries("a");
         std::erase(names, "empty");
         EXPECT_EQ(names, (Names{"x", "y"}));
       }},
      {"sizes", [](storeapi::Tree& t) {
         EXPECT_EQ(*t.EntrySize("a/x"), 3);
         EXPECT_EQ(*t.EntrySize("a"), 8);
         EXPECT_EQ(*t.EntrySize(""), 15);
       }},
      {"bytes and existence", [](storeapi::Tree& t) {
         EXPECT_EQ(*t.EntryBytes("a/y"), "yyyyy");
         EXPECT_TRUE(*t.EntryExists("a"));
         EXPECT_TRUE(*t.EntryExists("a/x"));
         EXPECT_FALSE(*t.EntryExists("a/nothing"));
       }},
      {"entry kinds", [](storeapi::Tree& t) {
         std::vector<std::pair<std::string, storeapi::ObjectType>> seen;
         ASSERT_TRUE(t.EachEntry("", [&](const storeapi::TreeEntry& e) {
                        if (e.Name != "empty") seen.emplace_back(e.Name, e.Type);
                      }).ok());
         EXPECT_EQ(seen, (std::vector<std::pair<std::string, storeapi::ObjectType>>{
                             {"a", storeapi::ObjectTree}, {"b.txt", storeapi::ObjectBlob}}));
         EXPECT_TRUE(t.EachEntry("", nullptr).ok());
         EXPECT_EQ(t.SHA(), "");
         EXPECT_EQ(*t.EntrySHA("a/x"), "");
       }},
      {"subtree view", [](storeapi::Tree& t) {
         auto sub = t.TreeAt("a");
         EXPECT_EQ(*sub->EntryBytes("x"), "xxx");
         EXPECT_EQ(*sub->EntrySize("y"), 5);
       }},
  };
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    testutil::TempDir dir;
    auto tree = kind.make_tree(dir.path());
    for (const Read& read : kReads) {
      SCOPED_TRACE(read.name);
      read.check(*tree);
    }

    // A staged removal of a folder followed by a write into it leaves the
    // folder holding that file only.
    testutil::TempDir builder_dir;
    auto builder = kind.make_builder(builder_dir.path());
    ASSERT_TRUE(builder->Remove("a").ok());
    ASSERT_TRUE(builder->WriteBlob("a/new", "nn").ok());
    ASSERT_TRUE(builder->WriteBlob("c/d/e", "e").ok());
    auto finished = kind.finish(builder);
    auto names = *finished->Entries("a");
    EXPECT_EQ(names, (Names{"new"}));
    EXPECT_EQ(*finished->EntryBytes("a/new"), "nn");
    EXPECT_EQ(*finished->EntryBytes("c/d/e"), "e");
    EXPECT_EQ(*finished->EntryBytes("b.txt"), "bbbbbbb");
    EXPECT_TRUE(builder->WriteEntry("x", "0123456789012345678901234567890123456789", storeapi::ObjectBlob));
  }
}

TEST(DirectoryTree, PathsOutsideTheFolderAreRefused) {
  testutil::TempDir dir;
  stdfs::path root = dir / "root";
  WriteFixture(root);
  testutil::WriteFileOrDie(dir / "root2/secret", "s");
  testutil::WriteFileOrDie(dir / "outside", "o");
  fs::Tree tree(root.string());
  auto writer = tree.TreeWriter();

  const std::string kOutside[] = {"../outside", "a/../../outside", "../root2/secret", (dir / "outside").string(),
                                  (dir / "root2/secret").string()};
  for (const std::string& path : kOutside) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(base::Is(writer->WriteBlob(path, "x"), ErrOutsideRoot));
    EXPECT_TRUE(base::Is(writer->Remove(path), ErrOutsideRoot));
    // Reads fall back to the folder itself.
    EXPECT_EQ(tree.TreeAt(path)->Entries("").value(), tree.Entries("").value());
  }
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "outside"), "o");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "root2/secret"), "s");

  // ".." that stays inside resolves; an absolute path inside is used.
  EXPECT_EQ(*tree.EntryBytes("a/../b.txt"), "bbbbbbb");
  EXPECT_EQ(*tree.EntryBytes((root / "a/x").string()), "xxx");
  EXPECT_EQ(tree.Entry("a/x")->Name, (root / "a/x").string());
  EXPECT_EQ(*tree.EntrySize("missing"), 0);
  EXPECT_FALSE(tree.Entries("missing").has_value());

  // A staged path that leaves the folder fails the write before any change.
  auto builder = tree.TreeBuilder();
  ASSERT_TRUE(builder->WriteBlob("inside", "i").ok());
  ASSERT_TRUE(builder->WriteBlob("../root2/evil", "e").ok());
  EXPECT_TRUE(base::Is(builder->Write().error(), ErrOutsideRoot));
  EXPECT_FALSE(stdfs::exists(root / "inside"));
  EXPECT_FALSE(stdfs::exists(dir / "root2/evil"));
}

TEST(DirectoryTree, WritesThroughAWriterKeepLinksModesAndNeverFollowALink) {
  testutil::TempDir dir;
  stdfs::path src = dir / "src", dst = dir / "dst";
  testutil::WriteFileOrDie(src / "run.sh", "#!/bin/sh\n");
  chmod((src / "run.sh").c_str(), 0755);
  testutil::WriteFileOrDie(src / "sub/data", "d");
  stdfs::create_symlink("sub/data", src / "link");
  testutil::WriteFileOrDie(dst / "sub/old", "kept");

  fs::TreeWriter writer(dst.string());
  ASSERT_TRUE(writer.WriteTree("", std::make_shared<fs::Tree>(src.string())).ok());
  EXPECT_TRUE(stdfs::is_symlink(dst / "link"));
  EXPECT_EQ(stdfs::read_symlink(dst / "link"), "sub/data");
  EXPECT_EQ(stdfs::status(dst / "run.sh").permissions() & stdfs::perms::owner_exec, stdfs::perms::owner_exec);
  EXPECT_EQ(testutil::ReadFileOrDie(dst / "sub/old"), "kept");

  // A blob written where a link stands replaces the link, not its target.
  ASSERT_TRUE(writer.WriteBlob("link", "new").ok());
  EXPECT_FALSE(stdfs::is_symlink(dst / "link"));
  EXPECT_EQ(testutil::ReadFileOrDie(dst / "sub/data"), "d");

  EXPECT_TRUE(base::Is(writer.WriteTree("x", mock::Tree::New()), ErrForeignTree));
  EXPECT_TRUE(writer.Remove("nothing/here").ok());
  ASSERT_TRUE(writer.Remove("sub").ok());
  EXPECT_FALSE(stdfs::exists(dst / "sub"));
}

// A blob written again over a file, whole or in pieces: the file is left
// untouched (its old modification time kept) only when it holds the very
// bytes; other bytes, of the same size or not, replace it, and a link is
// never read through.
TEST(DirectoryTree, BlobWrittenOverAFileThatHoldsItLeavesTheFile) {
  struct Case {
    const char* name;
    const char* before;  // the file's bytes, or the bytes of a link's target
    bool link;
    const char* blob;
    bool untouched;
  };
  const Case kCases[] = {
      {"same bytes", "{\"a\":1}", false, "{\"a\":1}", true},
      {"same size", "{\"a\":1}", false, "{\"a\":2}", false},
      {"longer", "{\"a\":1}", false, "{\"a\":10}", false},
      {"shorter", "{\"a\":1}", false, "{}", false},
      {"empty over empty", "", false, "", true},
      {"link to the same bytes", "{\"a\":1}", true, "{\"a\":1}", false},
      {"the file's start", "{\"a\":1}", false, "{\"a\"", false},
      {"the file and more", "{\"a\"", false, "{\"a\":1}", false},
      {"the last byte differs", "{\"a\":1,\"b\":2}", false, "{\"a\":1,\"b\":3}", false},
      {"empty over bytes", "{}", false, "", false},
  };
  // In pieces of two bytes, so that a difference may come in any piece.
  const auto in_pieces = [](std::string_view blob) {
    return [blob](const std::function<base::Error(std::string_view)>& piece) -> base::Error {
      for (size_t at = 0; at < blob.size(); at += 2) RETURN_IF_ERROR(piece(blob.substr(at, 2)));
      return {};
    };
  };
  for (const bool pieces : {false, true})
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (pieces ? ", in pieces" : ""));
    testutil::TempDir dir;
    const stdfs::path file = dir / "obj/data", target = dir / "target";
    testutil::WriteFileOrDie(c.link ? target : file, c.before);
    stdfs::create_directories(file.parent_path());
    if (c.link) stdfs::create_symlink(target, file);
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

    fs::TreeWriter writer(dir.path().string());
    ASSERT_TRUE((pieces ? writer.WriteBlobInPieces("obj/data", in_pieces(c.blob)) : writer.WriteBlob("obj/data", c.blob))
                    .ok());
    EXPECT_FALSE(stdfs::is_symlink(file));
    EXPECT_EQ(testutil::ReadFileOrDie(file), c.blob);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec == old[1].tv_sec, c.untouched);
    if (c.link) {
      EXPECT_EQ(testutil::ReadFileOrDie(target), c.before);
    }
  }
}

// A blob given in pieces is the file they make, written as any blob is: in
// new folders, in place of a link rather than through it, never outside the
// folder; the filler's failure is the write's, the file keeping what came
// before it.
TEST(DirectoryTree, BlobsWrittenInPieces) {
  testutil::TempDir dir;
  const stdfs::path root = dir / "root";
  testutil::WriteFileOrDie(dir / "target", "t");
  fs::TreeWriter writer(root.string());
  const auto pieces = [](std::vector<std::string> parts, base::Error err = {}) {
    return [parts, err](const std::function<base::Error(std::string_view)>& piece) -> base::Error {
      for (const std::string& part : parts) RETURN_IF_ERROR(piece(part));
      return err;
    };
  };
  ASSERT_TRUE(writer.WriteBlobInPieces("a/b/blob", pieces({"one ", "", "two"})).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(root / "a/b/blob"), "one two");

  stdfs::create_symlink(dir / "target", root / "link");
  ASSERT_TRUE(writer.WriteBlobInPieces("link", pieces({"new"})).ok());
  EXPECT_FALSE(stdfs::is_symlink(root / "link"));
  EXPECT_EQ(testutil::ReadFileOrDie(root / "link"), "new");
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "target"), "t");

  EXPECT_TRUE(base::Is(writer.WriteBlobInPieces("../outside", pieces({"x"})), ErrOutsideRoot));
  EXPECT_FALSE(stdfs::exists(dir / "outside"));

  const base::Error full = base::Error::New("disk full");
  EXPECT_TRUE(base::Is(writer.WriteBlobInPieces("a/b/blob", pieces({"half"}, full)), full));
  EXPECT_EQ(testutil::ReadFileOrDie(root / "a/b/blob"), "half");
  // Over a file that holds the same start: cut after what came.
  EXPECT_TRUE(base::Is(writer.WriteBlobInPieces("a/b/blob", pieces({"ha"}, full)), full));
  EXPECT_EQ(testutil::ReadFileOrDie(root / "a/b/blob"), "ha");
}

TEST(DirectoryTree, BuilderWithoutAFolderWritesIntoANewTemporaryOne) {
  DirTreeBuilder builder;
  ASSERT_TRUE(builder.WriteBlob("a/b", "1").ok());
  auto first = builder.Write();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(stdfs::path(*first).filename().string().starts_with("varnel-fs-tree-builder"));
  EXPECT_EQ(*builder.Entries(""), Names{});  // staging starts again after a write
  ASSERT_TRUE(builder.WriteBlob("c", "2").ok());
  auto tree = builder.Tree();
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(*(*tree)->Entries(""), (Names{"a", "c"}));
  EXPECT_EQ(*builder.Write(), *first);
  stdfs::remove_all(*first);
}

}  // namespace
}  // namespace store::fs
