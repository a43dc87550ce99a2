/*
 * Checks the exact text of event lines by swapping both outputs for string writers. The state
 * behind the logger is shared by the whole process, so tests set the application name they expect
 * and put the outputs back when done. One test logs from several threads and lets Python's JSON
 * parser judge the result.
 */
#include "foundation/plog/plog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include "testutil/testutil.h"

namespace foundation::plog {
namespace {

using base::json::Value;

// Redirects both outputs for its lifetime. The destructor must restore the defaults, since the
// logger keeps bare pointers to the two writers and would otherwise write to destroyed objects.
class Captured {
 public:
  Captured() {
    SetOutput(&out_);
    SetDiagnosticOutput(&err_);
  }
  ~Captured() {
    SetOutput(nullptr);
    SetDiagnosticOutput(nullptr);
  }
  std::string Text() const { return out_.str(); }
  std::string Diagnostics() const { return err_.str(); }

 private:
  base::StringWriter out_;
  base::StringWriter err_;
};

TEST(Plog, LineLayout) {
  Captured out;
  // Replaces whatever name came from the environment or an earlier test.
  AppName("");
  Log("e", {Value("k"), Value(int64_t{1})});
  const std::regex kLine(
      R"(^\{"app":"", "instanceId":"[A-Za-z0-9+/]{11}", "time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", "event":"e", "k":1\}
$)");
  EXPECT_TRUE(std::regex_match(out.Text(), kLine)) << out.Text();
  EXPECT_EQ(InstanceID().size(), 11u);
}

TEST(Plog, EscapesFailuresAndComplaints) {
  struct Case {
    const char* name;
    std::vector<Value> operands;
    std::string tail;  // what follows "event":"ev"
  };
  const Case kCases[] = {
      {"escapes", {Value("a<b>&"), Value("x\ny")}, R"(, "a\u003cb\u003e\u0026":"x\ny"})"},
      {"a value that cannot be encoded", {Value("n"), Value(std::nan("")), Value("ok"), Value(true)},
       R"(, "n":!!marshal failed, "ok":true})"},
      {"maps and lists", {Value("m"), Value(base::json::Map{{"b", 1.5}, {"a", nullptr}}), Value(int64_t{2}),
                          Value(base::json::List{1.0, "t"})},
       R"(, "m":{"a":null,"b":1.5}, 2:[1,"t"]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Captured out;
    AppName("varnel-cli");
    Log("ev", c.operands);
    std::string text = out.Text();
    auto at = text.find(R"("event":"ev")");
    ASSERT_NE(at, std::string::npos) << text;
    // The searched text, "event":"ev" with its quotes, is 12 characters long, so this compares
    // everything after it, with the closing brace and line end.
    EXPECT_EQ(text.substr(at + 12), c.tail + "\n");
    EXPECT_TRUE(text.starts_with(R"({"app":"varnel-cli", )"));
  }
  {
    Captured out;
    Log("odd", {Value("k"), Value(1.0), Value("dangling")});
    EXPECT_TRUE(out.Diagnostics().starts_with("plog: Log requires arguments as multiples of 2; Stack:\n"));
    EXPECT_EQ(out.Text(), "");  // standard output keeps only JSON lines
  }
  {
    Captured out;
    LogMap("empty", base::json::Map());
    EXPECT_EQ(out.Diagnostics(), "LogMap requires at least one key value pair\n");
    EXPECT_EQ(out.Text(), "");
  }
  AppName("");
}

TEST(Plog, PythonReadsConcurrentLines) {
  Captured out;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // Eight threads with 50 events each give 400 lines, and every line must carry the same
        // instance id: hence "400 1" below. A line mixed with another would fail to parse.
        LogMap("history-cache-read-error",
               base::json::Map{{"error", "broken \"cache\""}, {"project_id", std::to_string(t)}, {"sha", i * 1.0}});
      }
    });
  }
  // All threads are joined before the text is read, because Text takes no lock.
  for (auto& th : threads) th.join();
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "lines", out.Text());
  std::string summary = testutil::MustRun(
      "/usr/bin/python3 -c \"import json,sys\n"
      "ids=set(); n=0\n"
      "for line in open('lines'):\n"
      "    o=json.loads(line); n+=1; ids.add(o['instanceId'])\n"
      "    assert list(o)==['app','instanceId','time','event','error','project_id','sha'], list(o)\n"
      "print(n, len(ids))\"",
      dir.path());
  EXPECT_EQ(summary, "400 1\n");
}

TEST(Plog, InstanceIds) {
  EXPECT_EQ(GenerateInstanceIDWithLength(8).size(), 11u);
  // Three bytes fill exactly four Base64 characters, so here there is no padding to remove.
  EXPECT_EQ(GenerateInstanceIDWithLength(3).size(), 4u);
  EXPECT_NE(GenerateInstanceIDWithLength(8), GenerateInstanceIDWithLength(8));
}

}  // namespace
}  // namespace foundation::plog
