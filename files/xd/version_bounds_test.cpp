#include "files/xd/version_bounds.h"

#include <gtest/gtest.h>

#include <string>

namespace files::xd {
namespace {

TEST(CheckFileBounds, AcceptsTheRangeAndReadsPartsStrictly) {
  const std::string nines(20, '9');
  struct Case {
    std::string version;
    bool accepted;
  };
  const Case kCases[] = {
      {"0.47", true},
      {"1", true},
      {"52.0.12.9", true},
      {"1.2.3.4.5", true},
      {"", true},
      {"abc", true},
      {"+3", true},
      {"3a", true},
      {" 3", true},
      {"0.0.0.-1.5", false},  // the fifth part is ignored
      {"-1", false},
      {"0.-1", false},
      {"0.0.0.-1", false},
      {"0.0.0.0.-1", true},
      {"3.-1", true},
      {"+-3", true},
      {"-", true},
      {"2147483648", false},
      {"2147483647.2147483648", false},
      {"2147483647.2147483647.2147483647.2147483647", true},
      {"2147483647.2147483647.2147483647.2147483648", false},
      {"2147483646.99999", true},
      {nines, false},
      {"-" + nines, false},
      {"0." + nines, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(CheckFileBounds(c.version), c.accepted);
  }
}

}  // namespace
}  // namespace files::xd
