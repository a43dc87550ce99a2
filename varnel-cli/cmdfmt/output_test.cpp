/*
 * Checks the JSON text that responses and error lines encode to, the reading of the pretty-print
 * indent, the rounding of percentages, and lines written to one pipe by several threads. SetPretty
 * changes state that outlives the call, so the tests that compare compact text switch pretty
 * printing off first, and the one test that switches it on switches it off again at its end.
 */
#include "varnel-cli/cmdfmt/output.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json/decode.h"

namespace cli::cmdfmt {
namespace {

struct Progress {
  float percentComplete = 0;
};
constexpr auto JSONFields(const Progress*) {
  return base::json::Fields(base::json::Field{"percentComplete", &Progress::percentComplete});
}

TEST(Output, ResponsesAndErrorLines) {
  SetPretty(false);
  struct Case {
    const char* name;
    CliResponse response;
    const char* want;
  };
  // The map is built as b, then a, but the wanted text has a first: members come out in key order.
  const Case kCases[] = {
      {"success alone", CliResponse{.Success = true}, R"({"success":true})"},
      {"with data and error",
       NewResponseFromResult(false, Payload(base::json::Value("<&>")), base::Error::New("it failed")),
       R"({"success":false,"data":"\u003c\u0026\u003e","error":{"message":"it failed"}})"},
      {"data only", DataOnly(base::json::Map{{"b", 1}, {"a", nullptr}}), R"({"a":null,"b":1})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response.Json().value_or("<failed>"), c.want);
  }
  EXPECT_EQ(NewJsonError("not_found", "m", "project").Message(), R"({"code":"not_found","message":"m","field":"project"})");
  EXPECT_EQ(ErrUnauthorized.Message(), R"({"code":"unauthorized","message":"This command requires authentication."})");
  EXPECT_EQ(NewJsonError("x", "m", "", base::json::Map{{"branchId", "b"}}).Message(),
            R"({"code":"x","message":"m","extra":{"branchId":"b"}})");

  SetPretty(true);
  // The literal holds twelve characters, two escapes of six, which are read as two spaces.
  SetPrettyIndent("\\u0020\\u0020");
  EXPECT_EQ(CliResponse{.Success = true}.Json().value_or(""), "{\n  \"success\": true\n}");
  SetPretty(false);
}

TEST(Output, IndentReadsAsAQuotedLiteral) {
  // Text that is not valid inside a quoted literal, such as a lone backslash or a bare quote,
  // gives a tab. Octal 101 is 65, the letter A.
  const std::pair<const char*, const char*> kCases[] = {
      {"\\t", "\t"}, {"\\u0020\\u0020", "  "}, {"  ", "  "}, {"\\", "\t"},      {"a\"b", "\t"},
      {"\\x41", "A"}, {"\\101", "A"},          {"\\q", "\t"}, {"\\u00e9", "\xc3\xa9"}, {"", ""},
  };
  for (const auto& [raw, want] : kCases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(UnquoteIndent(raw), want);
  }
}

TEST(Output, PercentagesRoundToTwoDecimals) {
  SetPretty(false);
  const std::pair<float, const char*> kCases[] = {
      {33.333336f, "33.33"}, {99.995f, "100"}, {12.345f, "12.35"}, {0.5f, "0.5"}, {100, "100"}, {-1.005f, "-1"},
      {0, "0"},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(want);
    // As a double, 33.33f is about 33.3300018, so the encoder has to print the short float form
    // for the rounding to show.
    auto text = StructToJSON(Progress{Float32ToPrecision(2, in)});
    EXPECT_EQ(text.value_or(""), std::string(R"({"percentComplete":)") + want + "}");
  }
}

// Lines far past any buffer, from many tasks at once, each reach the reader
// whole.
TEST(Output, LinesFromManyTasksNeverSplice) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // The reader must run while the tasks write: a pipe holds a limited amount, and with nobody
  // reading, the writers would block and never join.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  constexpr int kTasks = 8, kLines = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kTasks; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Padding runs from 5000 to 5000 + 997 times 19 = 23943 bytes, above the 4096 up to which
        // Linux keeps a pipe write whole.
        std::string line = R"({"task":)" + std::to_string(t) + R"(,"pad":")" + std::string(5000 + 997 * i, 'a' + t) +
                           "\"}";
        ASSERT_TRUE(Fprintln(fds[1], line));
      }
    });
  }
  for (auto& w : writers) w.join();
  // With the last write end closed, read returns 0 and the reader ends; got may be used here once
  // it has joined.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0;
  for (size_t pos = 0; pos < got.size();) {
    size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    auto v = base::json::Decode(std::string_view(got).substr(pos, nl - pos));
    ASSERT_TRUE(v) << "line " << lines << " was spliced";
    const std::string& pad = v->AsMap().Find("pad")->AsText();
    EXPECT_EQ(pad.find_first_not_of(pad[0]), std::string::npos);
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kTasks * kLines));
}

}  // namespace
}  // namespace cli::cmdfmt
