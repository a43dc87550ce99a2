/*
 * Exercises bundle look-up and URL opening against real folders and real processes. Each test
 * builds its bundles in a temporary directory and points HOME and VARNEL_APPLICATIONS_PATH at it,
 * so the process environment is shared state that has to be set before any look-up. The URL test
 * installs shell scripts as executables and judges a start by the files those scripts leave
 * behind.
 */
#include "platform/apps/bundles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testutil/testutil.h"

namespace platform::apps {
namespace {

namespace fs = std::filesystem;

// The extra text goes unescaped into the top-level dictionary, so it must consist of complete key
// and value pairs.
void WriteBundle(const fs::path& app, std::string_view id, std::string_view body_extra = "") {
  testutil::WriteFileOrDie(app / "Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                           "<key>CFBundleIdentifier</key><string>" + std::string(id) + "</string>\n" +
                               std::string(body_extra) + "</dict>\n</plist>\n");
}

TEST(Bundles, SearchOrderAndInfo) {
  testutil::TempDir dir;
  setenv("HOME", (dir / "home").c_str(), 1);
  // The doubled colon checks that an empty part adds no folder.
  setenv("VARNEL_APPLICATIONS_PATH", ((dir / "first").string() + "::" + (dir / "second").string()).c_str(), 1);
  EXPECT_EQ(SearchFolders(), (std::vector<fs::path>{dir / "first", dir / "second", dir / "home/Applications",
                                                    "/Applications"}));

  // The wanted identifier is in three places: here in the last of the temporary folders, in
  // "second", and in a folder of "first" without the ".app" ending. Only the copy in "second" may
  // win, and the unreadable A.app must not stop the search before it.
  WriteBundle(dir / "home/Applications/Tool.app", "com.example.tool");
  WriteBundle(dir / "second/Tool.app", "com.example.tool",
              "<key>CFBundleExecutable</key><string>run</string><key>VarnelSignalsLaunch</key><true/>"
              "<key>LSMinimumSystemVersion</key><integer>11</integer>");
  WriteBundle(dir / "first/B.app", "com.example.other");
  testutil::WriteFileOrDie(dir / "first/A.app/Contents/Info.plist", "not a property list");
  WriteBundle(dir / "first/NotABundle", "com.example.tool");

  auto found = FindBundle("com.example.tool");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, dir / "second/Tool.app") << "the earlier search folder wins";
  EXPECT_EQ(found->executable, dir / "second/Tool.app/Contents/MacOS/run");
  EXPECT_TRUE(found->signals_launch);
  EXPECT_EQ(found->info.count("LSMinimumSystemVersion"), 0u) << "only text values";

  auto defaulted = ReadBundle(dir / "first/B.app");
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->executable, dir / "first/B.app/Contents/MacOS/B") << "named after the bundle by default";
  EXPECT_FALSE(defaulted->signals_launch);
  EXPECT_FALSE(ReadBundle(dir / "first/A.app"));
  EXPECT_FALSE(FindBundle("com.example.missing"));
  EXPECT_FALSE(FindBundle(""));
  // The variable outlives the test within the process, while the folders it names belong to this
  // test's temporary directory.
  unsetenv("VARNEL_APPLICATIONS_PATH");
}

// The open command's stand-in: the bundle claiming the URL's scheme or the
// file's extension runs with the URL as its one argument, shell characters
// and all, also beside a running instance.
TEST(Bundles, OpenURLStartsTheClaimingBundleWithTheURL) {
  testutil::TempDir dir;
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("VARNEL_APPLICATIONS_PATH", (dir / "apps").c_str(), 1);
  // The claims are property list text placed beside the executable's name, so each bundle differs
  // only in its name and in what it says it opens.
  auto install = [&](const std::string& name, const std::string& claims) {
    const fs::path app = dir / "apps" / (name + ".app");
    WriteBundle(app, "com.example." + name, "<key>CFBundleExecutable</key><string>run</string>" + claims);
    // Each run writes its argument count and arguments into a file of its own.
    testutil::WriteFileOrDie(app / "Contents/MacOS/run", R"(#!/bin/sh
printf '%s\n' "$#" "$@" > "$(dirname "$0")/../../run.$$.tmp" && mv "$(dirname "$0")/../../run.$$.tmp" "$(dirname "$0")/../../run.$$"
)");
    fs::permissions(app / "Contents/MacOS/run", fs::perms::owner_all);
    return app;
  };
  // What the runs of the bundle wrote, once there are `count` of them.
  auto runs = [](const fs::path& app, size_t count) {
    std::vector<std::string> texts;
    // OpenURL returns once the script has been executed, not once it has written its file, so the
    // result has to be polled for.
    testutil::Eventually([&] {
      // Every attempt lists the folder afresh; without clearing, files seen earlier would be
      // counted twice.
      texts.clear();
      std::error_code ec;
      for (fs::directory_iterator it(app, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The script writes under a ".tmp" name and then renames, so a name without that ending
        // holds the complete text.
        if (name.starts_with("run.") && !name.ends_with(".tmp")) texts.push_back(testutil::ReadFileOrDie(it->path()));
      }
      return texts.size() >= count;
    });
    return texts;
  };
  // Claimed with a capital letter and opened in lower and upper case below, which covers the
  // folding of both sides.
  const fs::path viewer = install("viewer", "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key>"
                                            "<array><string>Viewer</string></array></dict></array>");
  const fs::path editor = install("editor", "<key>CFBundleDocumentTypes</key><array><dict>"
                                            "<key>CFBundleTypeExtensions</key><array><string>vdoc</string>"
                                            "</array></dict></array>");

  // If a shell interpreted this link, the text after the semicolon would create the file "pwned",
  // whose absence is checked at the end. The script prints the argument count first, hence the "1"
  // before the link.
  const std::string link = "viewer://doc?x=1;touch '" + (dir / "pwned").string() + "'$(id)";
  ASSERT_FALSE(OpenURL(link, true));
  EXPECT_EQ(runs(viewer, 1), std::vector<std::string>{"1\n" + link + "\n"});
  EXPECT_EQ(FindBundleForURL("VIEWER:other")->path, viewer) << "schemes ignore case";

  // The file is never created: only the extension in the URL decides, and its capitals must match
  // the lower-case claim.
  const std::string file = "file://" + (dir / "a%20b.VDOC").string();
  ASSERT_FALSE(OpenURL(file, false));
  ASSERT_FALSE(OpenURL(file, true));
  // Both texts are equal, so the order in which the folder lists the two runs does not matter.
  EXPECT_EQ(runs(editor, 2), (std::vector<std::string>{"1\n" + file + "\n", "1\n" + file + "\n"}))
      << "started again beside the first";

  // In turn: a scheme nobody claims, a file without an extension, a claimed extension that is not
  // the last one, and text without a colon.
  const std::vector<std::string> unclaimed = {"other://x", "file://" + (dir / "plain").string(),
                                              "file://" + (dir / "x.vdoc.txt").string(), "no-scheme"};
  for (const std::string& url : unclaimed) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(base::Is(OpenURL(url, true), ErrNoApplication));
  }
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  unsetenv("VARNEL_APPLICATIONS_PATH");
}

}  // namespace
}  // namespace platform::apps
