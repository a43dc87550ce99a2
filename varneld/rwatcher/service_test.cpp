// The resource watcher in the running service: the real program started
// detached with a home, store, port and environment key of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/json/decode.h"
#include "foundation/exe/command_runner.h"
#include "testutil/testutil.h"

namespace varneld::rwatcher {
namespace {

namespace fs = std::filesystem;

TEST(ResourceWatcherInService, StartsWhenTheServiceListensAndStopsWithIt) {
  testutil::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const std::string key = "rwatcher-" + std::to_string(getpid());
  foundation::exe::DefaultCommandRunner runner;
  const foundation::exe::ExecOptions env{{"HOME=" + home.string(), "RAVEN_DSN=", "JAEGER_AGENT_HOST="}};
  auto started = runner.RunWithOptions(base::Context::Background(), VARNELD_PATH,
                                       {"-e", key, "start", "-d", "-p", std::to_string(testutil::FreePort()),
                                        "--store-path", (dir / "store").string()},
                                       env);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto state = base::json::Decode(*started, {.keep_integers = true});
  ASSERT_TRUE(state.has_value() && state->IsMap() && state->AsMap()["pid"].IsInt()) << *started;
  const pid_t pid = static_cast<pid_t>(state->AsMap()["pid"].AsInt());
  // Never left running, whatever fails below.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    }
  } reaper{pid};

  const fs::path logs = home / "Library/Application Support/Varnel/logs";
  EXPECT_TRUE(testutil::Eventually([&] { return fs::exists(logs / "varneld-resource.log"); }));
  auto stopped = runner.RunWithOptions(base::Context::Background(), VARNELD_PATH, {"-e", key, "stop"}, env);
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Message();
  // The shutdown waits for the watch loop to end; the process then exits.
  EXPECT_TRUE(testutil::Eventually([&] { return kill(pid, 0) != 0; }));
}

}  // namespace
}  // namespace varneld::rwatcher
