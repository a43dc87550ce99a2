/*
 * Table tests for the reference keys: building them, parsing them, and refusing those that do not
 * survive the round trip. Each table row is traced by its name or key, so a failure points at the
 * row. Positional rows list project, branch, commit, document, object id, object type, which is
 * not the order of the parts in a key.
 */
#include "files/varnelref/ref.h"

#include <gtest/gtest.h>

namespace files::varnelref {
namespace {

// Runs one reference through all four key functions, so a field that leaks into the wrong key or
// goes missing is seen at once.
TEST(RefKeys, EachKeyTakesItsOwnPartsTrimmedInOrder) {
  struct Case {
    const char* name;
    Ref ref;
    const char* key;
    const char* branch_key;
    const char* sha_key;
    const char* object_key;
  };
  // The white space row mixes one-, two- and three-byte spaces on both sides of a single F, which
  // exercises trimming from the front and from the back. Fields left with nothing add no part and
  // no comma.
  const Case kCases[] = {
      {"empty", {}, "", "", "", ""},
      {"all", {"P", "B", "S", "F", "O", "T"}, "p:P,b:B,s:S,f:F,ot:T,o:O", "p:P,b:B", "p:P,s:S", "f:F,ot:T,o:O"},
      {"blanks around", {" P ", "", "", "F", "", ""}, "p:P,f:F", "p:P", "p:P", "f:F"},
      {"object only", {"", "", "", "", "O", "layer"}, "ot:layer,o:O", "", "", "ot:layer,o:O"},
      {"project and sha", {"P", "", "S", "", "", ""}, "p:P,s:S", "p:P", "p:P,s:S", ""},
      {"sha only", {"", "", "HEAD", "", "", ""}, "s:HEAD", "", "s:HEAD", ""},
      {"inner blanks stay", {"a b", "", "", "", "", ""}, "p:a b", "p:a b", "p:a b", ""},
      {"only white space", {"\t\n", " ", "\u00a0", "\u3000F\u2029", "\u0085", "\u200a"}, "f:F", "", "", "f:F"},
      {"branch without project", {"", "B", "S", "", "", ""}, "b:B,s:S", "b:B", "s:S", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Key(c.ref), c.key);
    EXPECT_EQ(BranchKey(c.ref), c.branch_key);
    EXPECT_EQ(SHAKey(c.ref), c.sha_key);
    EXPECT_EQ(ObjectKey(c.ref), c.object_key);
  }
}

TEST(RefKeys, ParseReadsExactPrefixesAndKeepsTheLast) {
  struct Case {
    const char* key;
    Ref want;
  };
  // Prefixes match exactly: an upper-case P or a blank before p is ignored, while a blank after
  // the colon belongs to the value. Only the first colon pair is taken off, so "f:a:b" keeps
  // "a:b".
  const Case kCases[] = {
      {"", {}},
      {"p:A,p:B", {.ProjectID = "B"}},
      {"x:1,p:A", {.ProjectID = "A"}},
      {"P:A", {}},
      {" p:A", {}},
      {"ot:,o:X", {.ObjectID = "X"}},
      {"ot:layer", {.ObjectType = "layer"}},
      {"s:HEAD", {.SHA = "HEAD"}},
      {"p: A", {.ProjectID = " A"}},
      {"p:P,,b:B,", {.ProjectID = "P", .BranchID = "B"}},
      {"f:F,n:Library name,o:O", {.FileID = "F", .ObjectID = "O"}},
      {"p:P,b:B,s:S,f:F,ot:T,o:O", {"P", "B", "S", "F", "O", "T"}},
      {"f:a:b", {.FileID = "a:b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Parse(c.key), c.want);
  }
}

// Covers values that would change meaning when read back, next to similar ones that are harmless.
TEST(RefKeys, CheckedKeyRefusesValuesThatWouldRedirect) {
  struct Case {
    const char* name;
    Ref ref;
    const char* key;  // nullptr: refused
  };
  // What matters is the comma, not the prefix: "f:ot:x" is one part and reads back whole, but
  // "p:P," reads back as P and differs from the value "P,".
  const Case kCases[] = {
      {"plain", {"P", "B", "S", "F", "O", "layer"}, "p:P,b:B,s:S,f:F,ot:layer,o:O"},
      {"trimmed values", {" P", "", "", "F\t", "", ""}, "p:P,f:F"},
      {"empty", {}, ""},
      {"a prefix inside a value is harmless", {.FileID = "ot:x"}, "f:ot:x"},
      {"comma then project", {.FileID = "F,p:other"}, nullptr},
      {"comma then blank", {.FileID = "F, p:other"}, nullptr},
      {"comma in an object id", {.FileID = "F", .ObjectID = "a,b", .ObjectType = "layer"}, nullptr},
      {"trailing comma", {.ProjectID = "P,"}, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = CheckedKey(c.ref);
    if (c.key == nullptr) {
      // Fatal, because error() may be called only on a result without a value; the other branch
      // guards the dereference in the same way.
      ASSERT_FALSE(key.has_value());
      EXPECT_TRUE(base::Is(key.error(), ErrAmbiguousRef));
    } else {
      ASSERT_TRUE(key.has_value()) << key.error().Message();
      EXPECT_EQ(*key, c.key);
    }
  }
}

TEST(RefKeys, StringNamesEveryField) {
  // An empty field keeps its label, so SHA is followed directly by the separating blank.
  EXPECT_EQ(String({"P", "B", "", "F", "O", "layer"}),
            "{ProjectID:P BranchID:B SHA: FileID:F ObjectID:O ObjectType:layer}");
}

}  // namespace
}  // namespace files::varnelref
