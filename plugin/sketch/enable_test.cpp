/*
 * Runs Enable against a settings file in a temporary home folder and compares the file before and
 * after. Binary and XML files are written and read back by python3's plistlib, so the result is
 * judged by a second implementation; the older text form is compared as plain text. The cases
 * without an entry also check the modification time, since the same content alone would not show
 * that no write took place. Broken files must give the exact error and keep their text.
 */
#include "plugin/sketch/enable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testutil/testutil.h"

namespace plugin::sketch {
namespace {

namespace fs = std::filesystem;

// HOME is a temporary folder; the settings file is made and read back by
// python3's plistlib.
class EnableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    // The system's temporary folder is not where the new file is made.
    setenv("TMPDIR", (home_ / "no-such-folder").c_str(), 1);
    settings_ = home_ / "Library/Application Support/com.bohemiancoding.sketch3/plugins.plist";
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  void Write(std::string_view format, bool with_entry) {
    fs::create_directories(settings_.parent_path());
    // The script stands in single quotes so that the shell passes its double quotes and newlines
    // through. The path needs its own double quotes because "Application Support" contains a
    // space.
    testutil::MustRun(std::string("python3 -c '") +
                      "import plistlib, sys\n"
                      "d = {\"a.other.plugin\": {\"disabled\": True, \"n\": 3}, \"zz\": [\"x\", 1.5]}\n"
                      "if sys.argv[2] == \"1\": d[\"" + std::string(kPluginIdentifier) + "\"] = {\"disabled\": True}\n"
                      "plistlib.dump(d, open(sys.argv[1], \"wb\"), fmt=plistlib.FMT_" + std::string(format) + ")' \"" +
                      settings_.string() + "\" " + (with_entry ? "1" : "0"));
  }

  // "BINARY" or "XML", then the dictionary as python prints it.
  std::string Read() {
    // The items are sorted before printing, so the comparison does not depend on the order of keys
    // in the file.
    return testutil::MustRun(
        "python3 -c 'import plistlib, sys\n"
        "data = open(sys.argv[1], \"rb\").read()\n"
        "print(\"BINARY\" if data.startswith(b\"bplist00\") else \"XML\", sorted(plistlib.loads(data).items()))' \"" +
        settings_.string() + "\"");
  }

  testutil::TempDir home_;
  fs::path settings_;
};

constexpr const char* kTwoOthers = "[('a.other.plugin', {'disabled': True, 'n': 3}), ('zz', ['x', 1.5])]\n";

TEST_F(EnableTest, RemovesTheEntryKeepingTheFormat) {
  for (const char* format : {"BINARY", "XML"}) {
    SCOPED_TRACE(format);
    Write(format, true);
    // An unusual mode, so that a replacement made with default permissions would be noticed below.
    fs::permissions(settings_, fs::perms(0640));
    ASSERT_FALSE(Enable({}));
    EXPECT_EQ(Read(), std::string(format) + " " + kTwoOthers);
    EXPECT_EQ(fs::status(settings_).permissions(), fs::perms(0640));
    // Counts the folder's entries: the settings file must be the only one left after the rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_.parent_path()), fs::directory_iterator()), 1)
        << "no temporary left beside it";
  }
}

TEST_F(EnableTest, NothingToDo) {
  ASSERT_FALSE(Enable({})) << "no settings file";
  EXPECT_FALSE(fs::exists(settings_));

  Write("BINARY", false);
  // The time is set a day back because a rewrite right after Write could otherwise leave a time
  // too close to tell apart.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(settings_, old);
  ASSERT_FALSE(Enable({}));
  EXPECT_EQ(fs::last_write_time(settings_), old) << "not rewritten";
  EXPECT_EQ(Read(), std::string("BINARY ") + kTwoOthers);
}

TEST_F(EnableTest, NotAPropertyList) {
  fs::create_directories(settings_.parent_path());
  testutil::WriteFileOrDie(settings_, "this is not a property list\n");
  base::Error err = Enable({});
  EXPECT_EQ(err.Message(), "could not read plugins.plist: could not decode plugins.plist: invalid property list");
  EXPECT_EQ(testutil::ReadFileOrDie(settings_), "this is not a property list\n");

  // This one is well-formed XML and decodes, but to an array, so it fails the type check and not
  // the parser.
  testutil::WriteFileOrDie(settings_, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  EXPECT_EQ(Enable({}).Message(),
            "could not read plugins.plist: could not decode plugins.plist: top level is not a dictionary");
}

// The older text form is read by a reader of our own and written back as it
// was, less the plug-in's entry.
TEST_F(EnableTest, TheOlderTextFormKeepsItsText) {
  const std::string id(kPluginIdentifier);
  struct Case {
    std::string name, before, after;  // after: "" for a file left alone
  };
  // An erased entry takes its semicolon and the whitespace on one side with it, so its neighbours
  // close up without a gap. In the escaped case a backslash stands before the first dot of the
  // identifier; the key must be compared after unescaping to match. The "no entry" key only begins
  // with the identifier, which must not be enough.
  const Case cases[] = {
      {"first of three",
       "{\n    \"" + id + "\" = {\n        disabled = 1;\n    };\n    \"a.other\" = { n = 3; };\n    zz = (x, \"1.5\");\n}\n",
       "{\n    \"a.other\" = { n = 3; };\n    zz = (x, \"1.5\");\n}\n"},
      {"last, with comments and data",
       "// settings\n{ /* kept */ a = <0fa1 b2>; \"b\\\"q\" = ( ); \"" + id + "\" = <*I5>; }",
       "// settings\n{ /* kept */ a = <0fa1 b2>; \"b\\\"q\" = ( ); }"},
      {"escaped key", "{ \"" + id.substr(0, 3) + "\\" + id.substr(3, 1) + id.substr(4) + "\" = (a, b,); k = v; }",
       "{ k = v; }"},
      {"no entry", "{ a = b; \"" + id + "x\" = y; }", ""},
      {"empty", "{}", ""},
  };
  fs::create_directories(settings_.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFileOrDie(settings_, c.before);
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(settings_, old);
    ASSERT_FALSE(Enable({}));
    EXPECT_EQ(testutil::ReadFileOrDie(settings_), c.after.empty() ? c.before : c.after);
    if (c.after.empty()) {
      EXPECT_EQ(fs::last_write_time(settings_), old) << "not rewritten";
    }
  }

  // Each text has one defect: a missing semicolon, an odd number of hex digits, an unclosed string
  // or comment, or text after the dictionary. The short array parses and fails on its type, while
  // 2000 nested arrays must come back as an ordinary decoding error.
  const std::pair<std::string, std::string> broken[] = {
      {"{ a = b }", "invalid property list"},
      {"{ a = <0f1>; }", "invalid property list"},
      {"{ a = \"open; }", "invalid property list"},
      {"/* open { a = b; }", "invalid property list"},
      {"{ \"" + id + "\" = x; } trailing", "invalid property list"},
      {"( \"" + id + "\" )", "top level is not a dictionary"},
      {std::string(2000, '(') + std::string(2000, ')'), "invalid property list"},
  };
  for (const auto& [text, cause] : broken) {
    // Shortens the label, as the nested case is 4000 characters long.
    SCOPED_TRACE(text.substr(0, 40));
    testutil::WriteFileOrDie(settings_, text);
    EXPECT_EQ(Enable({}).Message(), "could not read plugins.plist: could not decode plugins.plist: " + cause);
    EXPECT_EQ(testutil::ReadFileOrDie(settings_), text);
  }
}

}  // namespace
}  // namespace plugin::sketch
