/*
 * Checks the panel models at three levels: plain values such as colours, buttons and links; the
 * quick-commit panel with answers scripted by the test; and both panels against the real
 * command-line program, a real repository and a small desktop server. Panel state belongs to the
 * host's main queue, so tests go through OnMain to touch it and through AwaitMain to wait for
 * results from background queues. Asserting straight after an asynchronous call would race with
 * its result. The fixtures drain the main queue in TearDown, before the members their callbacks
 * use are destroyed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "VarnelSketchPlugin/api/fixtures_test.h"
#include "VarnelSketchPlugin/api/varnel_api.h"
#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/panels/button.h"
#include "VarnelSketchPlugin/panels/floating_window.h"
#include "VarnelSketchPlugin/panels/palette.h"
#include "VarnelSketchPlugin/panels/publish.h"
#include "VarnelSketchPlugin/panels/quick_commit.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "testutil/desktop_server.h"
#include "testutil/testutil.h"

namespace sketchplugin::panels {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// Prints the channels as decimals with the alpha behind, as in "246,247,247@1". Adding 0.5 before
// the cast rounds to nearest, so a channel that comes back as 245.9999 does not print as 245.
std::string Hex(const Color& c) {
  auto b = [](double v) { return static_cast<int>(v * 255 + 0.5); };
  return fmt::format("{},{},{}@{}", b(c.red), b(c.green), b(c.blue), c.alpha);
}

TEST(Palette, NamedColours) {
  struct Case {
    Color color;
    const char* rgb;
  };
  // The expected numbers are written out rather than taken from the palette, so a changed channel
  // fails under the colour's name.
  for (const Case& c : {
           Case{palette::Gray10(), "246,247,247@1"},        Case{palette::Gray10Darken5(), "233,235,235@1"},
           Case{palette::Gray30(), "203,206,207@1"},        Case{palette::Gray40(), "184,189,191@1"},
           Case{palette::Gray50(), "139,142,143@1"},        Case{palette::Gray60(), "105,107,108@1"},
           Case{palette::Gray60Darken5(), "92,94,95@1"},    Case{palette::Gray60Darken15(), "67,69,69@1"},
           Case{palette::Gray70(), "46,47,48@1"},           Case{palette::Blurple30(), "198,201,239@1"},
           Case{palette::Blurple40(), "179,184,238@1"},     Case{palette::Blurple45(), "129,142,255@1"},
           Case{palette::Blurple60(), "76,95,213@1"},       Case{palette::Blurple70(), "59,75,174@1"},
           Case{palette::Blurple80(), "42,56,136@1"},
       }) {
    SCOPED_TRACE(c.color.name);
    EXPECT_EQ(Hex(c.color), c.rgb);
  }
  const Appearance dark = Appearance::kDark;
  EXPECT_TRUE(IsDarkMode(&dark));
  // A null pointer means that no appearance is known, which counts as light.
  EXPECT_FALSE(IsDarkMode(nullptr));
}

// Every style's colours of every state in both appearances.
TEST(ButtonModel, ColoursByStyleStateAndAppearance) {
  struct Case {
    ButtonStyle style;
    Appearance appearance;
    ButtonState state;
    const char* background;
    const char* title;
  };
  const auto L = Appearance::kLight, D = Appearance::kDark;
  const auto O = ButtonStyle::kOutlined, K = ButtonStyle::kLink, F = ButtonStyle::kFilled;
  using S = ButtonState;
  for (const Case& c : {
           Case{O, L, S::kNormal, "white", "gray70"},         Case{O, D, S::kNormal, "gray60", "white"},
           Case{O, L, S::kHover, "gray10", "gray70"},         Case{O, D, S::kHover, "gray60Darken5", "white"},
           Case{O, L, S::kPressed, "gray10Darken5", "gray70"}, Case{O, D, S::kPressed, "gray60Darken15", "white"},
           Case{K, L, S::kNormal, "clear", "blurple60"},      Case{K, D, S::kNormal, "clear", "blurple45"},
           Case{K, L, S::kHover, "clear", "blurple70"},       Case{K, D, S::kHover, "clear", "blurple40"},
           Case{K, L, S::kPressed, "clear", "blurple80"},     Case{K, D, S::kPressed, "clear", "blurple30"},
           Case{F, L, S::kNormal, "blurple60", "white"},      Case{F, D, S::kHover, "blurple70", "white"},
           Case{F, L, S::kPressed, "blurple80", "white"},     Case{F, D, S::kDisabled, "blurple60", "white"},
           Case{O, D, S::kDisabled, "gray60", "white"},
       }) {
    Button b("B", c.style, c.appearance);
    SCOPED_TRACE(fmt::format("{} {} {}", static_cast<int>(c.style), c.appearance == D, StateName(c.state)));
    auto colors = b.ColorsFor(c.state);
    // Names are compared because they tell which palette entry was picked; Color's own == ignores
    // the name.
    EXPECT_EQ(colors.background.name, c.background);
    EXPECT_EQ(colors.title.name, c.title);
    // Disabling halves the title's alpha and leaves its name alone, so a disabled filled button
    // still reports "white".
    EXPECT_EQ(colors.title.alpha, c.state == S::kDisabled ? 0.5 : 1.0);
  }
  // Outlined and filled buttons have a border whose strength depends on style and appearance; a
  // link has none.
  EXPECT_EQ(Button("B", O, L).BorderColor().alpha, 0.13);
  EXPECT_EQ(Button("B", O, D).BorderColor().alpha, 0.56);
  EXPECT_EQ(Button("B", F, D).BorderColor().alpha, 0.25);
  EXPECT_FALSE(Button("B", K, L).HasBorder());
}

// Follows one button through hover, press and release, then disables it and tries each way of
// triggering it again.
TEST(ButtonModel, MouseEventsAndDisabledButtons) {
  int actions = 0;
  Button b("COMMIT", ButtonStyle::kFilled);
  b.SetAction([&] { ++actions; });
  b.MouseEntered();
  EXPECT_EQ(b.State(), ButtonState::kHover);
  b.MouseDown();
  EXPECT_EQ(b.State(), ButtonState::kPressed);
  b.MouseUp(/*inside=*/false);  // released outside: no action, normal colours
  EXPECT_EQ(actions, 0);
  EXPECT_EQ(b.State(), ButtonState::kNormal);
  b.MouseDown();
  b.MouseUp(true);
  EXPECT_EQ(actions, 1);
  // The pointer is still over the button after a release inside, so it goes back to hover, not to
  // normal.
  EXPECT_EQ(b.State(), ButtonState::kHover);

  b.SetEnabled(false);
  EXPECT_EQ(b.Current().title.alpha, 0.5);
  b.MouseEntered();
  b.MouseDown();
  b.MouseUp(true);
  // The keyboard route has to be blocked as well as the mouse.
  b.DoCommand(KeyCommand::kInsertNewline);
  EXPECT_FALSE(b.PerformKeyEquivalent({"\r", kCommandKeyMask}));
  // Still the one action from the click made before the button was disabled.
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(b.State(), ButtonState::kDisabled);
  EXPECT_FALSE(b.HasMouseDown());

  // A grey link turns blue and underlines on hover.
  Button link("Committing 1 change in 1 file", ButtonStyle::kLink);
  link.SetTextColor(palette::Gray60());
  link.SetUnderlineOnHover(true);
  link.MouseEntered();
  // The grey set above holds at rest only; on hover the link style's own colour takes over, the
  // same blurple70 as in the light rows of the table.
  EXPECT_EQ(link.Current().title.name, "blurple70");
  EXPECT_TRUE(link.Underlined());
  link.MouseExited();
  EXPECT_EQ(link.Current().title.name, "gray60");
  EXPECT_FALSE(link.Underlined());
}

// The modifiers must match exactly: an additional Shift or a missing Command stops the shortcut,
// while a device-dependent bit in the flags is ignored.
TEST(ButtonModel, KeyEquivalentNeedsExactlyItsModifiers) {
  struct Case {
    const char* key;
    uint64_t flags;
    bool fires;
  };
  for (const Case& c : {
           Case{"\r", kCommandKeyMask, true},
           Case{"\r", kCommandKeyMask | 0x100 /* device-dependent bit */, true},
           Case{"\r", kCommandKeyMask | kShiftKeyMask, false},
           Case{"\r", 0, false},
           Case{"a", kCommandKeyMask, false},
       }) {
    // Counter and button are new for each case, so the count is 1 or 0 and nothing carries over.
    int actions = 0;
    Button b("COMMIT CHANGES", ButtonStyle::kFilled);
    b.SetKeyEquivalent("\r", kCommandKeyMask);
    b.SetAction([&] { ++actions; });
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(b.PerformKeyEquivalent({c.key, c.flags}), c.fires);
    EXPECT_EQ(actions, c.fires ? 1 : 0);
  }
}

TEST(CommitLinks, IdsCannotAddQueryParameters) {
  EXPECT_EQ(CommitURL("p-1", "f_2"), "varnel://app/commit/p-1?fileId=f_2");
  // Each character that could end a segment or start a parameter is escaped: '/' as %2F, '&' as
  // %26, '=' as %3D and '#' as %23. Dots stay, but without a bare '/' the ".." is no path step.
  EXPECT_EQ(CommitURL("p/../x", "f&advanced=true#y"),
            "varnel://app/commit/p%2F..%2Fx?fileId=f%26advanced%3Dtrue%23y");
  EXPECT_EQ(CommitURL("p", "f", true), "varnel://app/commit/p?fileId=f&advanced=true");
}

// Runs on the stand-in's main queue and waits for it.
template <class F>
auto OnMain(host::StandInSketch& sketch, F f) {
  using R = decltype(f());
  // A void result cannot be stored in a variable, so it needs a branch of its own.
  if constexpr (std::is_void_v<R>) {
    sketch.Dispatcher().MainQueue().Sync(f);
  } else {
    // R has to be default constructible. Capturing r by reference works because Sync returns after
    // the block has run.
    R r{};
    sketch.Dispatcher().MainQueue().Sync([&] { r = f(); });
    return r;
  }
}

// Waits generously for a condition checked on the main queue.
template <class F>
bool AwaitMain(host::StandInSketch& sketch, F f) {
  // Polls every 10 ms and returns as soon as the condition holds, so the long limit costs time
  // only when a test fails. The sleep is on the test's thread, which leaves the main queue free to
  // handle results between polls.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (OnMain(sketch, f)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The read-only variant differs only in having no savePath; the status window is expected to show
// it as untracked. Project name and branch name are the texts its labels take.
sdk::SketchVarnelMetadata Meta(std::string project_id, std::string file_id, bool read_only = false) {
  sdk::SketchVarnelMetadata m;
  m.projectId = std::move(project_id);
  m.fileId = std::move(file_id);
  m.branchId = "master";
  m.projectName = "Proj";
  m.branchName = "Master";
  m.name = "Icons";
  if (!read_only) m.savePath = "/tmp/x.varnel";
  return m;
}

// The real varnel-cli in a home of the test's own with one committed project.
class PanelsRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembered for TearDown, since the environment is shared by every test in the process.
    if (const char* home = getenv("HOME")) old_home_ = home;
    // Set before the store is made and the program is run, so both work below the temporary home
    // and not the user's own.
    setenv("HOME", home_.path().c_str(), 1);
    repo_ = testsupport::MakeRealStore(home_.path(), project_id_, file_id_).repo;
    // A fatal failure in SetUp keeps the test body from running against a store that does not
    // exist.
    ASSERT_FALSE(repo_.empty());
    UseCLI(VARNEL_CLI_PATH);
  }
  void TearDown() override {
    // Results still queued run now, while the members that the services point to are alive.
    sketch_.Dispatcher().DrainMainQueue();
    setenv("HOME", old_home_.c_str(), 1);
  }
  // Starts from the user defaults and lays the program's path and the environment over them. API()
  // hands out a getter for config_, not a copy of it.
  void UseCLI(const std::string& path) {
    config_ = config::VarnelConfig::ConfigFromConfig(
        *config::VarnelConfig::ConfigFromUserDefaults(sketch_.StandardUserDefaults()),
        json::Map{{"cliPath", path}, {"env", "release"}});
  }
  api::VarnelAPI API() {
    return api::VarnelAPI(sketch_, [this] { return config_; }, {.sketch_version = "95.3"});
  }
  // Changes the project's file on disk without committing, so the change check has a real
  // difference to find.
  void EditFile() {
    testutil::MustRun("/usr/bin/python3 '" +
                      (testutil::SourceDir() / "VarnelSketchPlugin/api/testdata/rename_object.py").string() + "' '" +
                      (repo_ / (file_id_ + ".varnel")).string() + "'");
  }
  // Publishes the server's port where the program looks for the desktop application under the
  // test's home. Tests delete the file again to make the application unreachable.
  void UseDesktop(const testutil::DesktopServer& desktop) {
    testutil::WriteFileOrDie(home_ / "Library/Application Support/Varnel/serverInfo.json",
                             R"({"port":)" + desktop.Port() + "}");
  }
  // Runs code with the parsed JSON as d and returns what it prints, including the final newline
  // that the expected strings carry. The code sits inside double quotes on a shell line, so it
  // must not contain double quotes itself.
  static std::string Python(const std::string& code, const std::string& json_text) {
    testutil::TempDir dir;
    testutil::WriteFileOrDie(dir / "d.json", json_text);
    return testutil::MustRun("/usr/bin/python3 -c \"import json,sys; d=json.load(open('" + (dir / "d.json").string() +
                             "')); " + code + "\"");
  }
  FloatingWindowServices WindowServices() {
    // Shared by the callbacks below, which live on in the window and in its queued checks after
    // this function has returned.
    auto api = std::make_shared<api::VarnelAPI>(API());
    FloatingWindowServices s;
    s.file_has_changes = [api](const sdk::SketchVarnelMetadata& m) {
      return api->FileHasChanges(m.fileId.value_or(""), m.projectId.value_or(""));
    };
    s.repo_out_of_sync_error = [api](const sdk::SketchVarnelMetadata& m) { return m.RepoOutOfSyncError(*api); };
    s.plugin_update_ready = [this] { return plugin_update_.load(); };
    s.quick_commit_enabled = [this] { return quick_commit_; };
    s.show_quick_commit = [this](const sdk::SketchVarnelMetadata& m) { quick_commit_shown_ = m.fileId; };
    s.commit_file = [api](auto... args) { return api->CommitFile(args...); };
    s.open_url = [this](std::string_view url) { return sketch_.OpenURL(url); };
    s.restart_sketch = [this] { ++restarts_; };
    s.is_committing = [this] { return committing_; };
    // With the bar widths below, this area leaves 700 points of canvas, and the default window of
    // 280 by 40 starts at x = 100 + 240 + 210 = 550. No window observer is set, so tests call the
    // event methods directly.
    s.content_area = [] { return std::optional<Rect>(Rect{100, 50, 1200, 800}); };
    s.sidebar_width = [] { return 240.0; };
    s.inspector_width = [] { return 260.0; };
    s.show_alert = [this](std::string message, std::string info) { alerts_.push_back(message + "|" + info); };
    return s;
  }

  testutil::TempDir home_;
  std::string old_home_;
  const std::string project_id_ = base::NewUUID(), file_id_ = base::NewUUID();
  fs::path repo_;
  host::StandInSketch sketch_;
  std::shared_ptr<config::VarnelConfig> config_;
  // Atomic because the refresh queue reads it while the test's thread writes it.
  std::atomic<bool> plugin_update_{false};
  bool quick_commit_ = false, committing_ = false;
  int restarts_ = 0;
  std::optional<std::string> quick_commit_shown_;
  std::vector<std::string> alerts_;
};

// The display table, with the change and branch checks answered by the real
// program after real edits and a real branch switch.
TEST_F(PanelsRealTest, StatusWindowRowsFollowTheRepository) {
  auto window = FloatingWindowController::Create(Meta(project_id_, file_id_), {}, sketch_.Dispatcher(),
                                                 WindowServices());
  // Both conditions are needed: refreshing_ is also false before the delayed attach. Loading
  // starts the first check in the same block that sets attached_, so seeing both means that this
  // check has finished.
  auto settled = [&] { return AwaitMain(sketch_, [&] { return window->Attached() && !window->Refreshing(); }); };
  OnMain(sketch_, [&] { window->AddToSketchWindow(); });
  ASSERT_TRUE(settled());
  auto row = [&] { return OnMain(sketch_, [&] { return window->Row(); }); };
  EXPECT_EQ(row(), 8);  // none
  OnMain(sketch_, [&] {
    EXPECT_EQ(window->ButtonTitle(), "No Saved Changes");
    EXPECT_FALSE(window->ButtonEnabled());
    // Centred over the canvas between sidebar and inspector, 8 points above the bottom.
    EXPECT_EQ(window->Frame(), (Rect{100 + 240 + (1200 - 500 - 280) * 0.5, 58, 280, 40}));
    window->TogglePosition();
    // Top alignment gives 850 - 104 = 746, measured from the bottom as y grows upward.
    EXPECT_EQ(window->Frame().y, 50 + 800 - (40 + 56 + 8));
  });

  EditFile();
  OnMain(sketch_, [&] { window->StartSaving(); });
  OnMain(sketch_, [&] {
    // The edit is on disk but not yet checked, so has_changes_ is still false and the saving row
    // applies.
    EXPECT_EQ(window->Row(), 4);  // saving
    EXPECT_EQ(window->ButtonTitle(), "Saving Sketch file\u2026");
    EXPECT_TRUE(window->Spinning());
    window->FinishedSaving({});
  });
  // FinishedSaving has already set refreshing_ on the main queue, so this wait cannot pass on the
  // state from before the save.
  ASSERT_TRUE(settled());
  OnMain(sketch_, [&] {
    EXPECT_EQ(window->Row(), 6);  // changes
    EXPECT_EQ(window->ButtonTitle(), "Commit Changes");
    EXPECT_TRUE(window->ButtonEnabled());
    window->StartSaving();
    EXPECT_EQ(window->Row(), 6);  // changes are known
    window->FinishedSaving({});
  });
  ASSERT_TRUE(settled());
  committing_ = true;
  OnMain(sketch_, [&] {
    // Nothing announces a change of the commit flag; the window reads it when it updates.
    // Committing comes before known changes, so row 5 replaces row 6.
    window->UpdateUI();
    EXPECT_EQ(window->Row(), 5);  // committing
    EXPECT_FALSE(window->ButtonEnabled());
    EXPECT_TRUE(window->Spinning());
  });
  committing_ = false;

  // The metadata still names master, so the repository no longer matches the open file.
  testsupport::Git(repo_, "git checkout -q -b other");
  OnMain(sketch_, [&] { window->WindowDidBecomeMain(); });
  // Waits for the row and not for settled(): a branch-only check does not set refreshing_, so
  // settled() could return before the result arrives.
  ASSERT_TRUE(AwaitMain(sketch_, [&] { return window->Row() == 3; }));  // not current branch
  OnMain(sketch_, [&] {
    EXPECT_EQ(window->StatusText(), "NOT CURRENT BRANCH");
    EXPECT_TRUE(window->ButtonHidden());
    EXPECT_EQ(window->Background().name, "systemPinkColor");
    window->MouseDown();
  });
  ASSERT_EQ(alerts_.size(), 1u);
  // The alert takes the title from the error as written, while the status text above is the
  // upper-case form.
  EXPECT_TRUE(alerts_[0].starts_with("Not Current Branch|This file is from a branch")) << alerts_[0];

  plugin_update_ = true;
  OnMain(sketch_, [&] { window->WindowDidBecomeMain(); });
  // The file is still on the wrong branch, but a waiting update takes priority over that.
  ASSERT_TRUE(AwaitMain(sketch_, [&] { return window->Row() == 1; }));  // update ready
  OnMain(sketch_, [&] {
    EXPECT_EQ(window->ButtonTitle(), "Update plugin & restart Sketch");
    // The out-of-sync row had hidden the button, and the update row has to bring it back.
    EXPECT_FALSE(window->ButtonHidden());
    // Asks for a restart in this state and does not commit.
    window->Commit();
  });
  EXPECT_EQ(restarts_, 1);
  // Reset before the next window is made, whose own version check at loading would otherwise lead
  // to row 1.
  plugin_update_ = false;

  auto untracked = FloatingWindowController::Create(Meta(project_id_, file_id_, true), {}, sketch_.Dispatcher(),
                                                    WindowServices());
  OnMain(sketch_, [&] { untracked->AddToSketchWindow(); });
  // An untracked file starts no git check, so being attached is all there is to wait for.
  ASSERT_TRUE(AwaitMain(sketch_, [&] { return untracked->Attached(); }));
  OnMain(sketch_, [&] {
    EXPECT_EQ(untracked->Row(), 2);
    EXPECT_EQ(untracked->StatusText(), "UNTRACKED");
    EXPECT_TRUE(untracked->ButtonHidden());
    untracked->MouseDown();
    untracked->RemoveFromSketchWindow();
  });
  // Fifteen characters cover the alert's title and the separator that show_alert puts in.
  EXPECT_EQ(alerts_.back().substr(0, 15), "Untracked File|");
}

TEST_F(PanelsRealTest, StatusWindowCommitsThroughTheDesktopOrItsLink) {
  testutil::DesktopServer desktop;
  ASSERT_FALSE(desktop.Port().empty());
  UseDesktop(desktop);
  // Edited before the window exists, so the check made at loading already leads to row 6.
  EditFile();
  auto window = FloatingWindowController::Create(Meta(project_id_, file_id_), {}, sketch_.Dispatcher(),
                                                 WindowServices());
  OnMain(sketch_, [&] { window->AddToSketchWindow(); });
  ASSERT_TRUE(AwaitMain(sketch_, [&] { return window->Attached() && window->Row() == 6; }));
  OnMain(sketch_, [&] { window->Commit(); });
  // The first request asks for neither the advanced form nor an immediate commit; it passes the
  // file on and leaves the rest to the desktop.
  EXPECT_EQ(Python("print(d['advanced'], d['perform_commit'], d['fileId'] == '" + file_id_ + "')", desktop.Commit(1)),
            "False False True\n");
  // The link is a fallback and must not open after a request that succeeded.
  EXPECT_TRUE(sketch_.OpenedURLs().empty());

  // The quick-commit switch opens the panel instead.
  quick_commit_ = true;
  OnMain(sketch_, [&] { window->Commit(); });
  // The panel gets the window's metadata. The call count at the end shows that no request went to
  // the desktop as well.
  EXPECT_EQ(quick_commit_shown_, file_id_);
  quick_commit_ = false;

  // The program fails (the desktop application cannot be found): its link.
  fs::remove(home_ / "Library/Application Support/Varnel/serverInfo.json");
  OnMain(sketch_, [&] { window->Commit(); });
  // The ids consist of characters that QueryEscape leaves alone, so they can be joined in here as
  // they are.
  EXPECT_EQ(sketch_.OpenedURLs(),
            std::vector<std::string>{"varnel://app/commit/" + project_id_ + "?fileId=" + file_id_});
  // Only the first of the three commits reached the desktop.
  EXPECT_EQ(desktop.Calls(), 1);

  // The host's dump of the published model, read by python's json.
  PublishPanel(sketch_, "statusWindow", window);
  // Encoded on the main queue, because the dump reads the live window.
  auto dump = OnMain(sketch_, [&] { return base::json::Encode(sketch_.PanelModels()).value_or(""); });
  // Python keeps the key order of the JSON text, and the keys come out sorted there, so the
  // expected order differs from the one in ToJSON. The y of 58 is the area's 50 plus 8.
  EXPECT_EQ(Python("w = d['statusWindow']; print(w['row'], w['commitButton'], w['projectLabel'], w['branchLabel'], "
                   "w['background']['name'], w['frame']['y'])",
                   dump),
            "6 {'enabled': True, 'hidden': False, 'title': 'Commit Changes'} Proj Master windowBackgroundColor 58\n");
}

// A check whose result arrives after teardown changes nothing, and a second
// change check does not start while one runs.
TEST_F(PanelsRealTest, ResultsForATornDownWindowAreDropped) {
  // Atomic, as the callbacks below run on the refresh queue while the test watches from elsewhere.
  // They are captured by reference, so the checks have to end before the test does.
  std::atomic<bool> release{false};
  std::atomic<int> checks{0}, plugin_checks{0};
  auto services = WindowServices();
  services.repo_out_of_sync_error = [](const sdk::SketchVarnelMetadata&) { return base::Error(); };
  // Blocks the serial refresh queue until release is set, which leaves time to remove the window
  // while its check is still running.
  services.file_has_changes = [&](const sdk::SketchVarnelMetadata&) {
    ++checks;
    while (!release) std::this_thread::sleep_for(5ms);
    return true;
  };
  services.plugin_update_ready = [&] {
    ++plugin_checks;
    return false;
  };
  auto window = FloatingWindowController::Create(Meta(project_id_, file_id_), {}, sketch_.Dispatcher(), services);
  OnMain(sketch_, [&] { window->AddToSketchWindow(); });
  // The version check is queued first and has finished by now; the change check has started and is
  // held.
  ASSERT_TRUE(AwaitMain(sketch_, [&] { return checks == 1 && plugin_checks == 1; }));
  OnMain(sketch_, [&] {
    EXPECT_TRUE(window->Refreshing());
    // Has to be ignored, because a change check is already running; the count at the end proves
    // it.
    window->RefreshGitStatus(true);
    window->RemoveFromSketchWindow();
    // Queues a plug-in check behind the running change check.
    window->WindowDidBecomeMain();
  });
  release = true;
  // The queue is serial, so a second version check means that the change check has ended and
  // posted its result. Draining the main queue then makes sure the result was handled before the
  // asserts.
  ASSERT_TRUE(AwaitMain(sketch_, [&] { return plugin_checks == 2; }));
  sketch_.Dispatcher().DrainMainQueue();
  OnMain(sketch_, [&] {
    // The check did answer true; the removed window did not take it.
    EXPECT_FALSE(window->HasChanges());
    EXPECT_NE(window->Row(), 6);
  });
  EXPECT_EQ(checks, 1);
}


// The title counts UTF-16 code units, as python counts them.
TEST(QuickCommitTitle, LengthInUTF16Units) {
  // Each entry is a Python expression, evaluated once for the text and once for its length. The
  // emoji with 'x' counts 3 units, as the emoji needs a surrogate pair, and the decomposed e with
  // its accent counts 2.
  for (const char* code : {"'a' * 72", "'\\u00e9' * 3", "unicodedata.normalize('NFD', '\\u00e9')",
                           "'\\U0001F600' + 'x'", "unicodedata.lookup('GREEK SMALL LETTER ALPHA') * 5", "''"}) {
    SCOPED_TRACE(code);
    // Written without print, whose newline would be counted as part of the text.
    const std::string text = testutil::MustRun(
        std::string("/usr/bin/python3 -c \"import sys, unicodedata; sys.stdout.write(") + code + ")\"");
    // The little-endian form carries no byte order mark, so half the byte count is exactly the
    // number of units.
    const std::string units = testutil::MustRun(
        std::string("/usr/bin/python3 -c \"import unicodedata; print(len((") + code + ").encode('utf-16-le')) // 2)\"");
    EXPECT_EQ(std::to_string(UTF16Length(text)) + "\n", units);
  }
}

TEST(QuickCommitTitle, ChangeSummaryWords) {
  struct Case {
    size_t changes, files;
    const char* text;
  };
  // Singular and plural are chosen separately for changes and files, and zero takes the plural.
  for (const Case& c : {Case{1, 1, "Committing 1 change in 1 file"}, Case{1, 3, "Committing 1 change in 3 files"},
                        Case{0, 0, "Committing 0 changes in 0 files"}, Case{2, 1, "Committing 2 changes in 1 file"}}) {
    EXPECT_EQ(ChangeSummary(c.changes, c.files), c.text);
  }
}

// The panel without the program: answers given by the test.
class QuickCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One change but three files: the different counts would show up if the summary mixed them up.
    services_.project_changeset = [](std::string_view project) -> base::Result<api::ChangesetResponse> {
      api::ChangesetResponse r;
      r.changeset.projectID = std::string(project);
      r.changeset.changes = json::List{json::Value(1)};
      r.files = json::List{json::Value(1), json::Value(2), json::Value(3)};
      return r;
    };
    services_.commit_file = [this](std::string_view, std::string_view, std::string_view, bool advanced,
                                   std::string_view title, std::string_view description, bool perform) {
      // Recorded before the failure is decided, so refused requests appear in sent_ as well. The
      // form is "advanced perform title|description", as in "false true Title|".
      sent_.push_back(fmt::format("{} {} {}|{}", advanced, perform, title, description));
      // Read at the time of the call, so a test can switch failures on and off while the panel is
      // in use.
      return fail_ ? base::Error::New("cannot reach the desktop application") : base::Error();
    };
    services_.visible_frame = [] { return Rect{0, 25, 1440, 875}; };
    services_.report = [this](const base::Error& e) { reports_.push_back(e.Message()); };
    services_.current_document_metadata = [this] { return current_; };
    panel_ = QuickCommitController::Create(sketch_.Dispatcher(), services_, 17);
  }
  void TearDown() override { sketch_.Dispatcher().DrainMainQueue(); }
  template <class F>
  auto Main(F f) {
    return OnMain(sketch_, f);
  }
  host::StandInSketch sketch_;
  QuickCommitServices services_;
  std::shared_ptr<QuickCommitController> panel_;
  std::vector<std::string> sent_, reports_;
  std::optional<sdk::SketchVarnelMetadata> current_;
  bool fail_ = false;
};

TEST_F(QuickCommitTest, TitleLimitAndCountdown) {
  Main([&] {
    // ShowWindow returns an error, which is false on success; ASSERT_FALSE therefore means that
    // the panel opened.
    ASSERT_FALSE(panel_->ShowWindow(Meta("p", "f")));
    // Centred in the visible frame: x is (1440 - 640) / 2 = 400, y is 25 + 875 / 2 - 212 / 2 =
    // 356.5.
    EXPECT_EQ(panel_->Frame(), (Rect{400, 25 + 437.5 - 106, 640, 212}));
    EXPECT_EQ(panel_->CurrentFocus(), Focus::kTitle);
    struct Step {
      size_t add;
      bool accepted;
      const char* remaining;
    };
    // The steps add up. At 52 characters no countdown shows; at 53 it starts with 72 - 53 = 19, at
    // 71 it says 1 and at 72 it says 0. One more is refused and changes nothing.
    for (const Step& s : {Step{52, true, ""}, Step{1, true, "19"}, Step{18, true, "1"}, Step{1, true, "0"},
                          Step{1, false, "0"}}) {
      EXPECT_EQ(panel_->Type(std::string(s.add, 'x')), s.accepted);
      EXPECT_EQ(panel_->RemainingText(), s.remaining) << panel_->Title().size();
    }
    EXPECT_EQ(panel_->Title().size(), 72u);
    // A paste that would pass the limit is refused as a whole.
    panel_->ClearInputs();
    ASSERT_TRUE(panel_->Type(std::string(70, 'y')));
    // The limit counts UTF-16 units: 70 + 4 would be 74, so the whole paste is refused, while a
    // single emoji brings the title to exactly 72.
    EXPECT_FALSE(panel_->Paste("\U0001F600\U0001F600"));  // four units
    EXPECT_EQ(panel_->Title(), std::string(70, 'y'));
    EXPECT_TRUE(panel_->Paste("\U0001F600"));
    EXPECT_EQ(panel_->RemainingText(), "0");
  });
}

TEST_F(QuickCommitTest, DescriptionGrowsAndShrinksOnReopen) {
  // The field starts at two lines, jumps to twelve when these overflow and then grows line by
  // line, while the visible height stops at 360 and a scroller takes over.
  Main([&] {
    ASSERT_FALSE(panel_->ShowWindow(Meta("p", "f")));
    panel_->SetFocus(Focus::kDescription);
    panel_->Type("one");
    panel_->KeyDown({"\r", 0});  // a new line, not a submit
    panel_->Type("two");
    EXPECT_EQ(panel_->Description(), "one\ntwo");
    EXPECT_EQ(panel_->NumberOfLines(), 2);
    EXPECT_EQ(panel_->ScrollViewHeight(), 164);
    EXPECT_FALSE(panel_->HasVerticalScroller());
    panel_->Type("\nthree");  // outgrows two lines: twelve at once
    EXPECT_EQ(panel_->NumberOfLines(), 12);
    EXPECT_EQ(panel_->DescriptionHeight(), 204);
    EXPECT_EQ(panel_->ScrollViewHeight(), 360);
    EXPECT_TRUE(panel_->HasVerticalScroller());
    // Nine more lines fill the twelve that are already there, so nothing grows yet.
    for (int i = 4; i <= 12; ++i) panel_->Type("\nline");
    EXPECT_EQ(panel_->NumberOfLines(), 12);
    panel_->Type("\nthirteen");  // then one line at a time
    EXPECT_EQ(panel_->NumberOfLines(), 13);
    // There is no newline in this text; it is the wrapping that adds the fourteenth line.
    panel_->Type(std::string(200, 'w'));  // wrapped lines count too
    EXPECT_EQ(panel_->NumberOfLines(), 14);

    // Reopening with a long description keeps the grown size ...
    panel_->Close();
    // The same project keeps its description, so the size must still fit it.
    ASSERT_FALSE(panel_->ShowWindow(Meta("p", "f")));
    EXPECT_EQ(panel_->NumberOfLines(), 14);
    EXPECT_EQ(panel_->ScrollViewHeight(), 360);
    // ... a short one shrinks back.
    panel_->Close();
    // A different project clears the description, and the size goes back with it.
    ASSERT_FALSE(panel_->ShowWindow(Meta("other", "f")));
    EXPECT_EQ(panel_->Description(), "");
    EXPECT_EQ(panel_->NumberOfLines(), 2);
    EXPECT_EQ(panel_->ScrollViewHeight(), 164);
    EXPECT_FALSE(panel_->HasVerticalScroller());
  });
}

TEST_F(QuickCommitTest, KeysMoveFocusAndCommandReturnCommits) {
  Main([&] {
    ASSERT_FALSE(panel_->ShowWindow(Meta("p", "f")));
    struct Step {
      KeyEvent key;
      Focus after;
    };
    const KeyEvent ret{"\r", 0}, tab{"\t", 0}, backtab{"\t", kShiftKeyMask};
    // Each step starts where the one before ended. Tab runs through title, description, cancel,
    // more and commit and then wraps to the title; Shift-Tab goes the other way. Return in the
    // title moves on instead of submitting.
    for (const Step& s : {Step{ret, Focus::kDescription}, Step{tab, Focus::kCancel}, Step{tab, Focus::kMore},
                          Step{tab, Focus::kCommit}, Step{tab, Focus::kTitle}, Step{backtab, Focus::kCommit},
                          Step{backtab, Focus::kMore}, Step{backtab, Focus::kCancel},
                          Step{backtab, Focus::kDescription}, Step{backtab, Focus::kTitle},
                          Step{tab, Focus::kDescription}}) {
      panel_->KeyDown(s.key);
      EXPECT_EQ(FocusName(panel_->CurrentFocus()), std::string(FocusName(s.after)));
    }
    // The Tab keys pressed in the description moved the focus and left no character behind.
    EXPECT_EQ(panel_->Description(), "");
    panel_->Type("why");
    // Shift makes it a different shortcut, so the panel neither commits nor starts a new line.
    panel_->KeyDown({"\r", kCommandKeyMask | kShiftKeyMask});  // fires nothing
    EXPECT_TRUE(panel_->IsOpen());
    EXPECT_EQ(panel_->Description(), "why");
    panel_->KeyDown({"\r", kCommandKeyMask});
    EXPECT_FALSE(panel_->IsOpen());
    EXPECT_EQ(panel_->Description(), "");  // a commit clears the fields
    ASSERT_FALSE(panel_->ShowWindow(Meta("p", "f")));
    panel_->KeyDown({"\x1b", 0});  // Escape
    EXPECT_FALSE(panel_->IsOpen());
  });
  // One entry: neither the wrong shortcut nor Escape sent anything. The title is empty, and an
  // empty title does not stop a commit.
  EXPECT_EQ(sent_, std::vector<std::string>{"false true |why"});
}

TEST_F(QuickCommitTest, TypedTextsSurviveForTheSameProjectAndFailedRequests) {
  Main([&] {
    ASSERT_FALSE(panel_->ShowWindow(Meta("p", "f")));
    panel_->Type("Title");
    panel_->Close();
    // Another file of the same project: the texts belong to the project, not to the file.
    ASSERT_FALSE(panel_->ShowWindow(Meta("p", "f2")));
    EXPECT_EQ(panel_->Title(), "Title");
    // A failed request is reported and keeps the texts.
    fail_ = true;
    panel_->CommitButton().MouseDown();
    panel_->CommitButton().MouseUp(true);
    // The panel closes even though the request fails; what was typed is there again when it
    // reopens.
    EXPECT_FALSE(panel_->IsOpen());
    EXPECT_EQ(panel_->Title(), "Title");
    ASSERT_FALSE(panel_->ShowWindow(Meta("p", "f")));
    EXPECT_EQ(panel_->Title(), "Title");
    // MORE OPTIONS... asks for the advanced form.
    fail_ = false;
    panel_->MoreButton().MouseDown();
    panel_->MoreButton().MouseUp(true);
    // A request for the advanced form clears the fields just as a commit does.
    EXPECT_EQ(panel_->Title(), "");
    // Another project clears them.
    ASSERT_FALSE(panel_->ShowWindow(Meta("p", "f")));
    panel_->Type("kept?");
    panel_->Close();
    ASSERT_FALSE(panel_->ShowWindow(Meta("q", "f")));
    EXPECT_EQ(panel_->Title(), "");
    EXPECT_EQ(panel_->ProjectLabel(), "Proj");
  });
  // The first entry is the request that failed. The second has advanced set and perform unset, the
  // reverse of a direct commit.
  EXPECT_EQ(sent_, (std::vector<std::string>{"false true Title|", "true false Title|"}));
  EXPECT_EQ(reports_, std::vector<std::string>{"cannot reach the desktop application"});
}

TEST_F(QuickCommitTest, DocumentSwitchesSummaryAndMissingMetadata) {
  // Without metadata the call returns an error instead of opening an empty panel.
  EXPECT_EQ(Main([&] { return panel_->ShowWindow(std::nullopt).Message(); }),
            "Metadata is required. Please use [RTOQuickCommitController showWindow:metadata:].");
  Main([&] { ASSERT_FALSE(panel_->ShowWindow(Meta("p", "f"))); });
  // The summary is filled in after the panel has opened, so it has to be awaited.
  ASSERT_TRUE(AwaitMain(sketch_, [&] {
    return panel_->ChangesetButton().StringValue() == "Committing 1 change in 3 files";
  }));
  Main([&] {
    auto nameless = Meta("p", "f2");
    // A file whose metadata lacks the project name lets the test see whether the label is kept or
    // blanked.
    nameless.projectName.reset();
    current_ = nameless;
    panel_->Type("T");
    panel_->HandleDocumentDidBecomeCurrent();  // same project: follows it
    EXPECT_TRUE(panel_->IsOpen());
    EXPECT_EQ(panel_->Metadata()->fileId, "f2");
    EXPECT_EQ(panel_->ProjectLabel(), "Proj");  // the previous file's name
    EXPECT_EQ(panel_->Title(), "T");
    current_.reset();  // no metadata: closes
    panel_->HandleDocumentDidBecomeCurrent();
    EXPECT_FALSE(panel_->IsOpen());
    EXPECT_FALSE(panel_->Metadata().has_value());
  });
  services_.project_changeset = [](std::string_view) -> base::Result<api::ChangesetResponse> {
    return std::unexpected(base::Error::New("no changeset"));
  };
  // A second controller, made after the callback was replaced, so that its first summary request
  // fails.
  auto failing = QuickCommitController::Create(sketch_.Dispatcher(), services_, 17);
  Main([&] { ASSERT_FALSE(failing->ShowWindow(Meta("p", "f"))); });
  ASSERT_TRUE(AwaitMain(sketch_, [&] {
    // Without a changeset the text leaves out the numbers rather than claiming zero.
    return failing->ChangesetButton().StringValue() == "Committing changes in files";
  }));
}

TEST_F(QuickCommitTest, DumpedModel) {
  // Published before anything is typed, yet the dump shows the later state: the model is read when
  // the dump is made.
  PublishPanel(sketch_, "quickCommit", panel_);
  Main([&] {
    ASSERT_FALSE(panel_->ShowWindow(Meta("p", "f")));
    panel_->Type(std::string(60, 't'));
    panel_->AppearanceChanged(Appearance::kDark);
  });
  auto dump = Main([&] { return base::json::Encode(sketch_.PanelModels()).value_or(""); });
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "d.json", dump);
  // With 60 of 72 characters used, 12 remain. 1048576 is 1 << 20, the flag of the Command key.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c \"import json; q = json.load(open('" + (dir / "d.json").string() +
                              "'))['quickCommit']; print(q['open'], q['title']['remaining'], q['appearance'], "
                              "q['commit']['keyEquivalentModifierMask'], q['commit']['style'], q['cancel']['title'], "
                              "q['more']['title'], q['scrollView'], q['description']['numberOfLines'])\""),
            "True 12 dark 1048576 filled CANCEL MORE OPTIONS... {'height': 164, 'verticalScroller': False} 2\n");
  // Publishing does not keep the panel alive; once its owner lets go, the entry stays in the dump
  // with a null value.
  panel_.reset();
  EXPECT_EQ(Main([&] { return base::json::Encode(sketch_.PanelModels()).value_or(""); }), R"({"quickCommit":null})");
}

TEST_F(QuickCommitTest, AppearanceRecoloursThePanel) {
  // Looks the colour's name up in the panel's JSON. The lookups are not checked, so key has to
  // exist there.
  auto colour = [&](const char* key) {
    return Main([&] { return *panel_->ToJSON().AsMap().Find("colors")->AsMap().Find(key)->AsMap().Find("name")->IfText(); });
  };
  EXPECT_EQ(colour("background"), "white");
  EXPECT_EQ(colour("placeholder"), "gray40");
  EXPECT_EQ(Main([&] { return panel_->ChangesetButton().TextColor().name; }), "gray60");
  // The open panel has to be recoloured in place, including its buttons, which hold colours of
  // their own.
  Main([&] { panel_->AppearanceChanged(Appearance::kDark); });
  EXPECT_EQ(colour("background"), "gray70");
  EXPECT_EQ(colour("placeholder"), "gray50");
  EXPECT_EQ(colour("remainingCharacters"), "gray30");
  EXPECT_EQ(Main([&] { return panel_->ChangesetButton().TextColor().name; }), "gray30");
  EXPECT_EQ(Main([&] { return panel_->CancelButton().Current().background.name; }), "gray60");
}

// COMMIT CHANGES and MORE OPTIONS... through the real program to the
// desktop stand-in, with the real changeset as summary.
TEST_F(PanelsRealTest, QuickCommitReachesTheDesktop) {
  testutil::DesktopServer desktop;
  ASSERT_FALSE(desktop.Port().empty());
  UseDesktop(desktop);
  EditFile();
  auto api = std::make_shared<api::VarnelAPI>(API());
  QuickCommitServices services;
  services.project_changeset = [api](std::string_view p) { return api->ProjectChangeset(p); };
  services.commit_file = [api](auto... args) { return api->CommitFile(args...); };
  auto panel = QuickCommitController::Create(sketch_.Dispatcher(), services);
  // Curly quotes, a dash and accented letters test the encoding on the way to the desktop; the
  // newline, '&' and '=' would show any text that was split or escaped.
  const std::string title = "Fix \u201cicons\u201d \u2014 na\u00efve \u2713", description = "First line\nsecond: a&b=c";
  OnMain(sketch_, [&] {
    ASSERT_FALSE(panel->ShowWindow(Meta(project_id_, file_id_)));
    panel->Type(title);
    // Tab moves from the title to the description, so the next text lands there.
    panel->KeyDown({"\t", 0});
    panel->Type(description);
  });
  ASSERT_TRUE(AwaitMain(sketch_, [&] {
    auto text = panel->ChangesetButton().StringValue();
    // How many changes the edit makes is left open, but it must not be zero, and one file is
    // affected.
    return text.starts_with("Committing ") && text.ends_with(" in 1 file") && text != "Committing 0 changes in 1 file";
  }));
  OnMain(sketch_, [&] { panel->KeyDown({"\r", kCommandKeyMask}); });
  // The title is compared inside Python, and repr prints the line break of the description as a
  // visible \n.
  EXPECT_EQ(Python("print(d['advanced'], d['perform_commit'], d['fileId'] == '" + file_id_ + "', d['branchId'], " +
                       "d['title'] == '" + title + "', repr(d['description']))",
                   desktop.Commit(1)),
            "False True True master True 'First line\\nsecond: a&b=c'\n");
  OnMain(sketch_, [&] {
    EXPECT_EQ(panel->Title(), "");
    ASSERT_FALSE(panel->ShowWindow(Meta(project_id_, file_id_)));
    panel->Type("Later");
    panel->MoreButton().MouseDown();
    panel->MoreButton().MouseUp(true);
  });
  // The second request asks for the advanced form and passes on the title typed so far.
  EXPECT_EQ(Python("print(d['advanced'], d['perform_commit'], d['title'])", desktop.Commit(2)), "True False Later\n");

  // Without the desktop application the request fails and the texts stay.
  fs::remove(home_ / "Library/Application Support/Varnel/serverInfo.json");
  OnMain(sketch_, [&] {
    ASSERT_FALSE(panel->ShowWindow(Meta(project_id_, file_id_)));
    panel->Type("Kept");
    panel->CommitChanges();
    EXPECT_EQ(panel->Title(), "Kept");
  });
  // The failed request never reached the server, so the count stays at the two before it.
  EXPECT_EQ(desktop.Calls(), 2);
}

}  // namespace
}  // namespace sketchplugin::panels
