/*
 * Runs the application manager against real processes: the tests write bundles whose executable is
 * a shell script into a temporary folder, then find, launch, hide and quit them through
 * DefaultAppManager. The fixture points the environment variable at that folder before a test and
 * kills what still runs after it, so no test meets another's applications. The scripts answer
 * through files: one in the ready folder ends a launch, and marks show which signal arrived. Zero
 * time-outs check what a wait returns when it runs out; five seconds leave a script time to act.
 */
#include "foundation/native/app_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "foundation/desktop/app_not_installed.h"
#include "platform/apps/bundles.h"
#include "testutil/testutil.h"

namespace foundation::native {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::string_view kSketch = "com.bohemiancoding.sketch3";

// A temporary applications folder on VARNEL_APPLICATIONS_PATH, whose bundles
// are written as XML property lists and whose instances are killed at the end.
class FakeApplications : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VARNEL_APPLICATIONS_PATH", dir_.path().c_str(), 1); }
  // Runs before dir_ is destroyed, so the bundles can still be read. The loop asks again after
  // each kill until no instance is listed. The process group goes first, to take a script's sleep
  // child along, then the process itself in case it leads no group. SIGKILL is needed because one
  // script ignores TERM.
  void TearDown() override {
    for (const fs::path& bundle : bundles_) {
      if (auto b = platform::apps::ReadBundle(bundle)) {
        while (auto running = platform::apps::FindRunning(*b)) kill(-running->pid, SIGKILL), kill(running->pid, SIGKILL);
      }
    }
    unsetenv("VARNEL_APPLICATIONS_PATH");
  }

  // Writes Name.app with the given Info.plist entries (XML key/value
  // elements) and a shell script as its executable.
  fs::path Install(const std::string& name, const std::string& plist_entries, const std::string& script) {
    fs::path app = dir_ / (name + ".app");
    testutil::WriteFileOrDie(app / "Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                             "<plist version=\"1.0\">\n<dict>\n" + plist_entries + "</dict>\n</plist>\n");
    // The file takes the bundle's name, while the property list names its executable through the
    // entries; a test can make the two differ to get a bundle that cannot be launched.
    fs::path exe = app / "Contents/MacOS" / name;
    testutil::WriteFileOrDie(exe, "#!/bin/sh\n" + script);
    chmod(exe.c_str(), 0755);
    bundles_.push_back(app);
    return app;
  }

  // Nothing is escaped, so a value must not contain XML characters such as "&" or "<".
  static std::string Text(std::string_view key, std::string_view value) {
    return "\t<key>" + std::string(key) + "</key>\n\t<string>" + std::string(value) + "</string>\n";
  }
  // The build number 120 and version 98.1 are fixed here and expected again in the Info checks.
  static std::string Entries(std::string_view id, const std::string& name, const std::string& extra = "") {
    return Text("CFBundleIdentifier", id) + Text("CFBundleExecutable", name) + Text("CFBundleVersion", "120") +
           Text("CFBundleShortVersionString", "98.1") + extra;
  }
  // With this entry a launch counts as finished only when the script creates a file named after
  // its process id ($$) in VARNEL_APP_READY_DIR.
  static constexpr const char* kSignalsLaunch = "\t<key>VarnelSignalsLaunch</key>\n\t<true/>\n";

  // Waits (without a time limit of its own; ctest's bounds the run) for a file.
  static void AwaitFile(const fs::path& path) {
    while (!fs::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  testutil::TempDir dir_;
  std::vector<fs::path> bundles_;
  DefaultAppManager apps_;
};

// The shell runs a trap only between commands, so the short sleep keeps the answer to TERM within
// about 50 ms. This script never reports itself ready.
constexpr const char* kQuitsOnTerm = "trap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n";

TEST_F(FakeApplications, MissingApplication) {
  EXPECT_FALSE(apps_.IsInstalled(kSketch));
  EXPECT_FALSE(apps_.Open(kSketch, true));
  EXPECT_FALSE(apps_.OpenAndWait(kSketch, true, seconds(0)));
  EXPECT_FALSE(apps_.IsRunning(kSketch, seconds(0)));
  EXPECT_TRUE(apps_.Info(kSketch).empty());
  EXPECT_TRUE(apps_.QuitAndWait(kSketch, seconds(0))) << "nothing to quit";
  EXPECT_FALSE(apps_.Quit(kSketch));
  // Hide has no result; the check is that it returns for an application that does not exist.
  apps_.Hide(kSketch);

  base::Error err = desktop::CheckInstalled(apps_, kSketch);
  EXPECT_EQ(err.Message(), "app com.bohemiancoding.sketch3 not installed");
  base::Error wrapped = base::Wrap(err, "opening file");
  // The typed payload must still be found through the wrapping error, not just on the error first
  // returned.
  const auto* payload = base::As<desktop::AppNotInstalledError>(wrapped);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->BundleID, kSketch);
}

TEST_F(FakeApplications, SketchIsFoundLaunchedQuitAndWaitedFor) {
  fs::path marks = dir_ / "marks";
  fs::create_directories(marks);
  // The traps are set before the ready file is touched. OpenAndWait returns only after that file,
  // so no signal sent later can come before its trap; an early CONT or WINCH would leave no mark
  // and AwaitFile would wait on.
  std::string script = "trap 'touch \"" + (marks / "active").string() + "\"' CONT\n" +
                       "trap 'touch \"" + (marks / "hidden").string() + "\"' WINCH\n" +
                       "trap 'exit 0' TERM\ntouch \"$VARNEL_APP_READY_DIR/$$\"\nwhile :; do sleep 0.05; done\n";
  fs::path app =
      Install("Sketch", Entries(kSketch, "Sketch", Text("CFBundleName", "Sketch") + kSignalsLaunch), script);
  // Installed but never launched, to show that a running Sketch does not count as another
  // application running.
  Install("Other", Entries("com.example.other", "Other"), kQuitsOnTerm);

  ASSERT_FALSE(desktop::CheckInstalled(apps_, kSketch));
  EXPECT_EQ(apps_.Info(kSketch), (std::map<std::string, std::string>{{"buildNumber", "120"},
                                                                     {"version", "98.1"},
                                                                     {"name", "Sketch"},
                                                                     {"id", std::string(kSketch)},
                                                                     {"path", app.string()}}));
  EXPECT_FALSE(apps_.IsRunning(kSketch, seconds(0)));
  EXPECT_FALSE(apps_.Quit(kSketch)) << "not running";

  ASSERT_TRUE(apps_.OpenAndWait(kSketch, false, seconds(5)));
  EXPECT_TRUE(apps_.IsRunning(kSketch, seconds(0)));
  EXPECT_FALSE(apps_.IsRunning("com.example.other", seconds(0)));
  auto bundle = platform::apps::ReadBundle(app);
  pid_t first = platform::apps::FindRunning(*bundle)->pid;
  ASSERT_TRUE(apps_.Open(kSketch, true)) << "a second open activates the running instance";
  EXPECT_EQ(platform::apps::FindRunning(*bundle)->pid, first);
  // Signals arrive asynchronously, so the test waits for the mark instead of checking for it at
  // once.
  AwaitFile(marks / "active");
  apps_.Hide(kSketch);
  AwaitFile(marks / "hidden");

  EXPECT_TRUE(apps_.QuitAndWait(kSketch, seconds(5)));
  EXPECT_FALSE(apps_.IsRunning(kSketch, seconds(0)));
  EXPECT_TRUE(apps_.QuitAndWait(kSketch, seconds(0)));
}

TEST_F(FakeApplications, LaunchAndQuitWaitsThatRunOut) {
  // Finishes launching only once it says so, which the first one never does.
  Install("Slow", Entries("com.example.slow", "Slow", kSignalsLaunch), kQuitsOnTerm);
  // The wait runs out, but the instance it started stays alive, as the next check shows.
  EXPECT_FALSE(apps_.OpenAndWait("com.example.slow", false, seconds(0)));
  EXPECT_TRUE(apps_.IsRunning("com.example.slow", seconds(0))) << "listed, though still launching";

  Install("Ready", Entries("com.example.ready", "Ready", kSignalsLaunch),
          "sleep 0.3\ntouch \"$VARNEL_APP_READY_DIR/$$\"\n" + std::string(kQuitsOnTerm));
  // The script reports ready after 0.3 s, well inside the five seconds, so success here comes from
  // the ready file and not from the time-out.
  EXPECT_TRUE(apps_.OpenAndWait("com.example.ready", false, seconds(5)));

  // Ignores the request to quit (and says it has launched only once it
  // does): the wait runs out.
  Install("Stubborn", Entries("com.example.stubborn", "Stubborn", kSignalsLaunch),
          "trap '' TERM\ntouch \"$VARNEL_APP_READY_DIR/$$\"\nwhile :; do sleep 0.05; done\n");
  ASSERT_TRUE(apps_.OpenAndWait("com.example.stubborn", false, seconds(5)));
  EXPECT_TRUE(apps_.Quit("com.example.stubborn")) << "the request itself is accepted";
  // Quit above only reports that the request was made; this one reports whether the instance went.
  // It is left running for TearDown to kill.
  EXPECT_FALSE(apps_.QuitAndWait("com.example.stubborn", seconds(0)));
  EXPECT_TRUE(apps_.IsRunning("com.example.stubborn", seconds(0)));
}

TEST_F(FakeApplications, InfoKeepsOnlyKeysThatAreSet) {
  // The name is present but empty, and Info is expected to leave the key out instead of returning
  // an empty text.
  fs::path app = Install("NoName", Entries("com.example.noname", "NoName", Text("CFBundleName", "")), kQuitsOnTerm);
  EXPECT_EQ(apps_.Info("com.example.noname"), (std::map<std::string, std::string>{{"buildNumber", "120"},
                                                                                  {"version", "98.1"},
                                                                                  {"id", "com.example.noname"},
                                                                                  {"path", app.string()}}));
  // A broken executable: installed, but the launch request fails.
  Install("Broken", Entries("com.example.broken", "Missing"), "");
  EXPECT_TRUE(apps_.IsInstalled("com.example.broken"));
  EXPECT_FALSE(apps_.Open("com.example.broken", false));
  EXPECT_FALSE(apps_.OpenAndWait("com.example.broken", false, seconds(1)));
}

}  // namespace
}  // namespace foundation::native
