/*
 * Checks delta decoding and patching against hand-assembled byte strings. A table of deltas runs
 * through PatchDelta, comparing either the output or the error kind. Separate tests cover the two
 * leading sizes on their own and the path through stored objects, where a failed patch must leave
 * the target as it was.
 */
#include "gitengine/plumbing/format/packfile/patch_delta.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/memory_object.h"

namespace gitengine::plumbing::format::packfile {
namespace {

// Takes ints so that values above 0x7f need no casts, and builds by push_back so that zero bytes
// inside a delta are kept.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(PatchDeltaTest, Cases) {
  // 65536 is the length a copy gets when its size bytes are absent or zero, so the lone 0x80
  // copies all of this from offset 0.
  const std::string big(65536, 'z');
  struct Case {
    const char* name;
    std::string src, delta, want;
    // Null when the patch must succeed; otherwise `want` is not looked at.
    const base::Error* err;
  };
  // In {10, 3, 0x91, 4, 3} the sizes are 10 and 3; 0x91 announces one offset byte (4) and one size
  // byte (3), giving "456". Trailing bytes pass because PatchDelta keeps the default kIgnore.
  const Case kCases[] = {
      {"three bytes", "abc", Bytes({3, 3, 1}), "", &ErrInvalidDelta},
      {"source size differs", "abcdef", Bytes({5, 3, 0x91, 0, 3}), "", &ErrInvalidDelta},
      {"copy with offset and size", "0123456789", Bytes({10, 3, 0x91, 4, 3}), "456", nullptr},
      {"copy of 65536 from 0x80", big, Bytes({0x80, 0x80, 4, 0x80, 0x80, 4, 0x80}), big, nullptr},
      {"0x80 from a short source", "abc", Bytes({3, 0x80, 0x80, 4, 0x80}), "", &ErrInvalidDelta},
      {"0x80 beyond the target size", big, Bytes({0x80, 0x80, 4, 3, 0x80}), "", &ErrInvalidDelta},
      {"insert", "", Bytes({0, 3, 3, 'x', 'y', 'z'}), "xyz", nullptr},
      {"insert cut short", "", Bytes({0, 5, 5, 'x', 'y', 'z'}), "", &ErrInvalidDelta},
      {"extra bytes after the target", "ab", Bytes({2, 2, 0x90, 2, 9, 9, 9}), "ab", nullptr},
      {"instructions end early", "ab", Bytes({2, 4, 0x90, 2}), "", &ErrInvalidDelta},
      {"overshooting instruction", "abcd", Bytes({4, 3, 0x90, 4, 0x90, 4}), "", &ErrInvalidDelta},
      {"command zero", "ab", Bytes({2, 2, 0, 1}), "", &ErrDeltaCmd},
      {"announced offset byte missing", "ab", Bytes({2, 2, 0x93, 0}), "", &ErrInvalidDelta},
      {"offset plus size overflows", "ab",
       Bytes({2, 2, 0x9f, 0xff, 0xff, 0xff, 0xff, 2}), "", &ErrInvalidDelta},
      {"target size ends the delta", "abc", Bytes({3, 0x80, 0x80, 0x80}), "", &ErrInvalidDelta},
      {"huge declared target", "ab",
       Bytes({2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x90, 2}), "", &ErrInvalidDelta},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = PatchDelta(base::AsBytes(c.src), base::AsBytes(c.delta));
    if (c.err) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(base::AsText(*got), c.want);
  }
}

TEST(PatchDeltaTest, DecodeDeltaSizes) {
  // 0x80 0x01 is 0 + (1 << 7) = 128; 0xa0 0x9c 0x01 is 32 + (28 << 7) + (1 << 14) = 20000.
  auto sizes = DecodeDeltaSizes(base::AsBytes(Bytes({0x80, 0x01, 0xa0, 0x9c, 0x01})));
  ASSERT_TRUE(sizes.has_value());
  EXPECT_EQ(sizes->source, 128u);
  EXPECT_EQ(sizes->target, 20000u);
  // Four bytes meet the minimum length, so the failure comes from the target size, whose last byte
  // still has its continuation bit set.
  EXPECT_TRUE(base::Is(DecodeDeltaSizes(base::AsBytes(Bytes({5, 0x80, 0x80, 0x80}))).error(), ErrInvalidDelta));
}

TEST(PatchDeltaTest, ApplyDeltaToObjects) {
  MemoryObject base;
  base.SetType(ObjectType::Blob);
  ASSERT_TRUE(base.Write(base::AsBytes("0123456789")).has_value());
  MemoryObject target;
  // A base::Error tests true on failure, hence ASSERT_FALSE. The delta copies "456" and then
  // inserts two literal bytes, filling the declared 5.
  ASSERT_FALSE(ApplyDelta(target, base, base::AsBytes(Bytes({10, 5, 0x91, 4, 3, 2, 'x', 'y'}))));
  EXPECT_EQ(base::AsText(target.Content()), "456xy");
  EXPECT_EQ(target.Size(), 5);

  MemoryObject untouched;
  // Offset 9 plus size 3 passes the base's 10 bytes. Patching fails before ApplyDelta asks the
  // target for a writer or sets its size.
  EXPECT_TRUE(base::Is(ApplyDelta(untouched, base, base::AsBytes(Bytes({10, 5, 0x91, 9, 3}))), ErrInvalidDelta));
  EXPECT_EQ(untouched.Size(), 0);
  EXPECT_TRUE(untouched.Content().empty());
}

}  // namespace
}  // namespace gitengine::plumbing::format::packfile
