#include "foundation/zip/entry_path.h"

#include <gtest/gtest.h>

#include <string>

namespace foundation::zip {
namespace {

TEST(PathUnder, KeepsNamesInsideTheFolder) {
  struct Case {
    std::string name;
    std::string path;  // "" when refused
  };
  const Case kCases[] = {
      {"manifest", "/out/manifest"},
      {"resources/graphics/a.png", "/out/resources/graphics/a.png"},
      {"dir/", "/out/dir"},
      {"a//b/./c", "/out/a/b/c"},
      {"win\\style\\name.txt", "/out/win/style/name.txt"},
      {"caf\xc3\xa9.txt", "/out/caf\xc3\xa9.txt"},
      {"a..b", "/out/a..b"},
      {"...", "/out/..."},
      {"c:", ""},
      {"", ""},
      {".", ""},
      {"./", ""},
      {"..", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"a/../b", ""},
      {"..\\x", ""},
      {"a\\..\\..\\x", ""},
      {"/etc/passwd", ""},
      {"\\server\\share", ""},
      {"C:\\Windows\\x", ""},
      {"C:x", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = PathUnder("/out", c.name);
    if (c.path.empty()) {
      ASSERT_FALSE(p) << p->string();
      EXPECT_TRUE(base::Is(p.error(), ErrInsecurePath));
    } else {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->string(), c.path);
    }
  }
}

}  // namespace
}  // namespace foundation::zip
