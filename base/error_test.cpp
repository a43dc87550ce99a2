/*
 * Tests failure values and the text helpers Quote and FormatBytes. A sentinel is sent through
 * wrapping and both propagation macros and must still be found by identity; payloads must be found
 * by type through two wrappings. The stack test switches the process-wide capture flag, so it has
 * to switch it back on before it ends.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/stack_capture.h"
#include "base/text.h"

namespace base {
namespace {

inline const Error ErrSentinel = Error::New("object not found");

struct NotInstalled {
  std::string app;
};

Result<int> Fails() { return std::unexpected(Wrap(ErrSentinel, "reading pack")); }

Result<int> Chained() {
  ASSIGN_OR_RETURN(int v, Fails());
  return v + 1;
}

// Fails() returns a Result, Chained() passes it on as another Result, and here it becomes a plain
// Error, so the sentinel crosses both kinds of return type.
Error ChainedError() {
  RETURN_IF_ERROR(Chained().error());
  return {};
}

TEST(Error, IdentitySurvivesWrapping) {
  Error wrapped = Wrapf(Wrap(ErrSentinel, "reading pack"), "fetching {}", "origin");
  EXPECT_EQ(wrapped.Message(), "fetching origin: reading pack: object not found");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("object not found")));  // same text, other value
  EXPECT_TRUE(Is(ChainedError(), ErrSentinel));
  EXPECT_TRUE(Wrap(Error(), "nothing").ok());
  // An empty target matches success only; it is not found at the end of a failure's cause chain.
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(Error, TypedCausesAreFound) {
  Error typed = Error::WithPayload("app Sketch not installed", NotInstalled{"Sketch"});
  Error wrapped = Wrap(Wrap(typed, "opening"), "command");
  const NotInstalled* p = As<NotInstalled>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->app, "Sketch");
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<NotInstalled>(ErrSentinel), nullptr);
}

TEST(Error, CarriesItsStack) {
  Error e = Error::New("x");
  // Stack() ends each frame with a newline, so finding one proves that at least one frame was
  // recorded.
  EXPECT_NE(e.Stack().find('\n'), std::string::npos);
  // What a program's initialisers make while capture is off has none; what
  // comes after it is on again has one.
  CaptureStacks(false);
  Error early = Error::New("early");
  CaptureStacks(true);
  EXPECT_EQ(early.Stack(), "");
  EXPECT_NE(Error::New("late").Stack().find('\n'), std::string::npos);
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
  EXPECT_EQ(fmt::format("{}", e), "x");
}

TEST(Text, QuoteAndBytes) {
  struct Case {
    std::string_view in, want;
  };
  // The case with a zero byte passes its length, since a view made from the bare literal would
  // stop at that byte and be empty.
  const Case kCases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string_view("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
  const uint8_t bytes[] = {1, 2, 255};
  EXPECT_EQ(FormatBytes(std::span<const uint8_t>(bytes)), "[1 2 255]");
  EXPECT_EQ(FormatBytes(std::span<const uint8_t>()), "[]");
}

}  // namespace
}  // namespace base
