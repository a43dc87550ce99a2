/*
 * Checks clone, fetch and push and the progress reporting beneath them, using servers and folders
 * on the local machine. The first tests take the progress parts one by one: sideband text becomes
 * phase counts, the collector blends the phases into one percentage, and the hang watcher fires
 * when text stops coming. The later ones run whole transfers through CloneRepository, Fetch and
 * Push and then ask the git command line what arrived. Callbacks may come from a ticker's thread,
 * so Recorder gathers them under a lock and hands out copies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "gitengine/internal/testing/peers_test.h"
#include "gitengine/plumbing/progress/progress.h"
#include "store/tolven/internal/progress.h"
#include "store/tolven/internal/served_project_test.h"
#include "store/tolven/tolven.h"
#include "testutil/git_daemon.h"
#include "testutil/testutil.h"

namespace store::tolven {
namespace {

namespace stdfs = std::filesystem;
using internal::FetchSidebandProgress;
using internal::ProgressCollector;
using testing::kBranchA;
using testing::kBranchB;
using testing::kToken;

// Hashes printed by git end with a newline that the backend's hashes lack.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The span refers to the caller's characters and copies nothing, so they have to live until the
// Write is over.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// One recorded callback. The two 64-bit counts that the callback also receives are left out, and
// the source is copied because only a view of it is passed in.
struct Call {
  float percent;
  std::string source;
  bool downloading;
};

// Records the caller's callbacks.
struct Recorder {
  // The returned function refers to this object, so the recorder has to outlive whatever holds the
  // callback.
  storeapi::FetchProgressCallback Callback() {
    return [this](float percent, std::string_view source, uint64_t, uint64_t, bool downloading) {
      std::lock_guard lock(mu);
      calls.push_back({percent, std::string(source), downloading});
    };
  }
  std::vector<Call> Calls() {
    // Returns a copy made under the lock, so a test can go through it while further callbacks
    // arrive.
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;
};

TEST(TolvenProgress, PhasesBlendIntoOnePercentageThatReachesExactly100) {
  Recorder rec;
  ProgressCollector c(rec.Callback());
  // Asked before any phase has reported, the collector names the negotiation at 0 percent; this
  // becomes the first recorded call.
  c.NotifyLastSource();
  c.Add(internal::SourceSidebandEnumerating, 25, 25, 0, 0);
  c.Add(internal::SourceSidebandCounting, 5, 5, 0, 0);
  c.Add(internal::SourceSidebandCompressing, 2, 2, 0, 0);
  // The three server phases together are worth 10 points, receiving the objects 85 and resolving
  // the deltas the last 5.
  EXPECT_FLOAT_EQ(c.Overall(), 10.0f);
  // With 10 of 20 objects the download is still under way; at 20 of 20 below it is over, although
  // the deltas are still to be resolved.
  c.Add(internal::SourceReceivingObjects, 10, 20, 100, 7);
  EXPECT_TRUE(c.Downloading());
  c.NotifyLastSource();
  c.Add(internal::SourceReceivingObjects, 20, 20, 200, 0);
  EXPECT_FALSE(c.Downloading());
  // 10 for the finished server phases plus 85 for the received objects. The sum is made in
  // floating point, hence the tolerance.
  EXPECT_NEAR(c.Overall(), 95.0f, 1e-4);
  // A reporter update without a maximum counts as nothing done.
  c.Add(internal::SourceResolvingDeltas, 0, 0, 0, 0);
  EXPECT_NEAR(c.Overall(), 95.0f, 1e-4);
  c.Add(internal::SourceResolvingDeltas, 3, 3, 0, 0);
  // Compared exactly, unlike the sums above: the end of a transfer has to give 100 itself and not
  // a value just short of it.
  EXPECT_EQ(c.Overall(), 100.0f);
  c.NotifyLastSource();
  c.NotifyLastSource();
  c.Stop();
  auto calls = rec.Calls();
  // Four notifications were asked for, but the second one at 100 percent is not passed on, and
  // Stop adds none either.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].source, "NEGOTIATING_WITH_SERVER");
  EXPECT_EQ(calls[0].percent, 0.0f);
  EXPECT_EQ(calls[1].source, "RECEIVING_OBJECTS");
  EXPECT_TRUE(calls[1].downloading);
  EXPECT_EQ(calls[2].source, "RESOLVING_DELTAS");
  EXPECT_EQ(calls[2].percent, 100.0f);

  // A collector without a callback still accepts updates and can be stopped.
  ProgressCollector none(nullptr);
  none.Add(internal::SourceReceivingObjects, 0, 5, 0, 0);
  EXPECT_FALSE(none.Downloading());
  none.Stop();
  EXPECT_EQ(internal::SourceTypeString(42), "UNKNOWN");
}

TEST(TolvenProgress, SidebandTextMovesThePhases) {
  std::vector<std::tuple<int, uint32_t, uint32_t>> reports;
  FetchSidebandProgress sink([&](int phase, uint32_t current, uint32_t total) {
    reports.emplace_back(phase, current, total);
  });
  // The enumerating line has a count but no percentage and no total, so 25 is taken as both the
  // current and the total value.
  ASSERT_TRUE(sink.Write(Bytes("Enumerating objects: 25, done.\n")).has_value());
  EXPECT_TRUE(sink.Enumerating().done);
  EXPECT_EQ(sink.Enumerating().total, 25u);
  ASSERT_TRUE(sink.Write(Bytes("Counting objects:  40% (2/5)\r")).has_value());
  EXPECT_EQ(sink.Counting().current, 2u);
  EXPECT_FALSE(sink.Counting().done);
  // Two phases in one chunk: both move and report, the one current before it first.
  ASSERT_TRUE(sink.Write(Bytes("Counting objects: 100% (5/5), done.\nCompressing objects:  50% (1/2)\r")).has_value());
  EXPECT_TRUE(sink.Counting().done);
  EXPECT_EQ(sink.Compressing().current, 1u);
  // The closing totals match no phase and change nothing.
  ASSERT_TRUE(sink.Write(Bytes("Total 5 (delta 0), reused 0 (delta 0), pack-reused 0\n")).has_value());
  // Four writes give five reports. The chunk with two phases yields two, and the closing totals,
  // though they change no phase, report the current one again, which is why the last entry appears
  // twice.
  const std::vector<std::tuple<int, uint32_t, uint32_t>> want = {
      {internal::SourceSidebandEnumerating, 25, 25},
      {internal::SourceSidebandCounting, 2, 5},
      {internal::SourceSidebandCounting, 5, 5},
      {internal::SourceSidebandCompressing, 1, 2},
      {internal::SourceSidebandCompressing, 1, 2},
  };
  EXPECT_EQ(reports, want);
  // A count beyond 64 bits is ignored.
  ASSERT_TRUE(sink.Write(Bytes("Compressing objects: 1% (99999999999999999999/2)")).has_value());
  // The oversized number must not wrap round or replace the count: the phase keeps its earlier 1
  // of 2.
  EXPECT_EQ(sink.Compressing().current, 1u);

  std::vector<double> fractions;
  internal::PushSidebandProgress push([&](double f) { fractions.push_back(f); });
  ASSERT_TRUE(push.Write(Bytes("Resolving deltas: 100% (3/3), done.\n")).has_value());
  // A total of zero gives the fraction 0.0 and not a division by zero.
  ASSERT_TRUE(push.Write(Bytes("Resolving deltas: 100% (0/0), done.\n")).has_value());
  EXPECT_EQ(fractions, (std::vector<double>{1.0, 0.0}));
}

// The progress text of a real git upload-pack, chunk by chunk as it sends it.
TEST(TolvenProgress, ReplaysTheTextOfARealUploadPack) {
  testutil::TempRepo src;
  src.Git("for i in 1 2 3 4 5; do seq 1 2000 > f$i && echo $i >> f1 && git add -A && git commit -qm c$i; done");
  testutil::TempDir dir;
  // Git writes progress by default only to a terminal. Here its error output goes into a file, so
  // --progress has to ask for it.
  auto run = testutil::Run("git clone -q --progress --no-local file://" + src.path().string() + " c 2> progress",
                           dir.path());
  ASSERT_EQ(run.exit_code, 0);
  std::string text = testutil::ReadFileOrDie(dir / "progress");
  // No report function is given; the sink still keeps the phase states that are read at the end.
  FetchSidebandProgress sink(nullptr);
  size_t start = 0;
  while (start < text.size()) {
    // Cuts after each carriage return or newline and keeps that character in the chunk. A last
    // piece without one runs to the end of the text, and start then lies past it, which ends the
    // loop.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string chunk = text.substr(start, end + 1 - start);
    // The git client puts these eight characters in front of what the server sent. They are not
    // part of the sideband text, so they are cut off again.
    if (chunk.starts_with("remote: ")) chunk.erase(0, 8);
    ASSERT_TRUE(sink.Write(Bytes(chunk)).has_value());
    start = end + 1;
  }
  EXPECT_TRUE(sink.Enumerating().done) << text;
  EXPECT_TRUE(sink.Counting().done) << text;
  EXPECT_TRUE(sink.Compressing().done) << text;
  EXPECT_EQ(sink.Counting().current, sink.Counting().total);
  EXPECT_GT(sink.Compressing().total, 0u);
}

TEST(TolvenProgress, TheHangWatcherFiresOnlyAfterATimeOutWithoutProgress) {
  std::atomic<int> expired = 0;
  // Writes come far more often than the time-out, so that a loaded machine
  // (or a sanitizer build) cannot stretch one gap past it.
  internal::HangWatcher watcher(std::chrono::seconds(1), [&] { ++expired; });
  FetchSidebandProgress sink(nullptr, [&] { watcher.Rearm(); });
  // Forty pauses of 30 ms last at least 1.2 s, longer than the time-out of 1 s. A watcher that was
  // not rearmed by the writes would have fired within the loop.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The text belongs to no phase and still counts as a sign of life: it is the write that rearms
    // the watcher, not a growing count.
    ASSERT_TRUE(sink.Write(Bytes("remote: still thinking\n")).has_value());
  }
  EXPECT_FALSE(watcher.Fired());
  // Waits for up to about 10 s, but ends as soon as the watcher has fired, so a slow machine costs
  // time and not a failure.
  for (int i = 0; i < 200 && !watcher.Fired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(watcher.Fired());
  watcher.Stop();
  // Read after Stop: one silence gives one expiry, however long it goes on.
  EXPECT_EQ(expired, 1);
}

// Ticks at once when made, then every 10 ms; counts its ticks.
class TickingClock : public gitengine::plumbing::progress::Clock {
 public:
  int64_t Now() override { return gitengine::plumbing::progress::SystemClock()->Now(); }
  // The requested period is ignored, so that a short transfer still sees several ticks.
  std::unique_ptr<gitengine::plumbing::progress::Ticker> NewTicker(std::chrono::nanoseconds,
                                                                   std::function<void()> tick) override {
    return std::make_unique<Ticking>(this, std::move(tick));
  }
  std::atomic<int> ticks = 0;

 private:
  // The jthread asks its loop to stop and joins it on destruction, so no tick comes once the
  // ticker is gone.
  struct Ticking : gitengine::plumbing::progress::Ticker {
    Ticking(TickingClock* clock, std::function<void()> tick) {
      // Counted before the callback runs, here and in the loop, so the number of ticks is never
      // behind the number of calls they caused.
      ++clock->ticks;
      tick();
      thread = std::jthread([clock, tick](std::stop_token stop) {
        while (!stop.stop_requested()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Looks again after the sleep; a stop requested in the meantime would otherwise still be
          // followed by one more tick.
          if (stop.stop_requested()) break;
          ++clock->ticks;
          tick();
        }
      });
    }
    std::jthread thread;
  };
};

// Options with the accepted token and the served project. The failure cases start from these and
// change a single field.
storeapi::FetchOpts FetchOptsOf(const testing::Remote& remote, std::vector<std::string> refspecs) {
  storeapi::FetchOpts opts;
  opts.Token = kToken;
  opts.RemoteURL = remote.URL();
  opts.RefSpecs = std::move(refspecs);
  return opts;
}

TEST(TolvenFetch, BringsRefspecsAndListedCommitsIntoAPartialShallowRepository) {
  testing::Remote remote;
  testutil::TempDir dir;
  auto repo = *InitRepository((dir / "p").string());
  std::string head_b = Trim(remote.InBare(std::string("git rev-parse ") + kBranchB));

  auto opts = FetchOptsOf(remote, {"+refs/meta/*:refs/meta-remote/*"});
  // The refspec covers metadata only, so this branch head can arrive only because its hash is
  // listed.
  opts.SHAs = {head_b};
  opts.Depth = 1;
  base::Error err = repo->Fetch(base::Context::Background(), opts);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(testutil::MustRun("git for-each-ref --format='%(refname)' refs/meta-remote", dir / "p"),
            std::string("refs/meta-remote/") + kBranchA + "\nrefs/meta-remote/" + kBranchB + "\n");
  EXPECT_EQ(testutil::MustRun("git cat-file -t " + head_b, dir / "p"), "commit\n");
  EXPECT_TRUE(*repo->IsShallow());
  // Depth 1 cuts the history at the fetched commit itself, which makes it the shallow boundary.
  EXPECT_TRUE(*repo->IsSHAShallow(head_b));
  // No ref leads to the commit fetched by hash, so git would list it as dangling; that is expected
  // here, and the option leaves it out.
  testutil::MustRun("git fsck --no-progress --no-dangling", dir / "p");
  // Nothing new: still success.
  EXPECT_TRUE(repo->Fetch(base::Context::Background(), opts).ok());

  // The branch refspec of the store's service.
  auto branch = FetchOptsOf(remote, {std::string("+refs/heads/") + kBranchA + ":refs/remotes/varnel/" + kBranchA});
  ASSERT_TRUE(repo->Fetch(base::Context::Background(), branch).ok());
  EXPECT_EQ(*repo->GetRefTarget(std::string("refs/remotes/varnel/") + kBranchA),
            Trim(remote.InBare(std::string("git rev-parse ") + kBranchA)));

  // Has the form of a branch name on this remote but exists nowhere, so the remote answers and
  // only the ref is missing.
  const std::string gone = "2d7c5a6e-9c3f-4e4d-9f22-3c4d5e6f7081";
  err = repo->Fetch(base::Context::Background(),
                    FetchOptsOf(remote, {"+refs/heads/" + gone + ":refs/remotes/varnel/" + gone}));
  EXPECT_TRUE(base::Is(err, storeapi::ErrBranchNotFound)) << err.Message();
  // The same error must also satisfy the general not-found test, so callers need not know whether
  // the branch or the repository was absent.
  EXPECT_TRUE(storeapi::IsNotFound(err));
  EXPECT_NE(err.Message().find("couldn't find remote ref"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("refs/heads/" + gone), std::string::npos) << err.Message();

  auto missing = FetchOptsOf(remote, {"+refs/heads/*:refs/remotes/varnel/*"});
  missing.RemoteURL = remote.RemoteURL() + "/3e8d6b7f-0d4a-4f5e-8a33-4d5e6f708192";
  err = repo->Fetch(base::Context::Background(), missing);
  EXPECT_TRUE(base::Is(err, storeapi::ErrRepositoryNotFound)) << err.Message();

  // A refused token has no error kind of its own. It arrives as the general fetch failure, with
  // the engine's reason after the prefix.
  auto refused = FetchOptsOf(remote, {"+refs/heads/*:refs/remotes/varnel/*"});
  refused.Token = "wrong";
  err = repo->Fetch(base::Context::Background(), refused);
  EXPECT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to fetch from remote: ")) << err.Message();
}

TEST(TolvenFetch, CallsBackOnceATickFromNegotiationToExactly100) {
  testing::Remote remote;
  // Similar blobs, so that the pack holds deltas to resolve.
  remote.src.Git("seq 1 3000 > big.txt && git add -A && git commit -qm big && echo end >> big.txt && "
                 "git commit -qam big2 && git push -q '" + remote.Bare().string() + "' master");
  testutil::TempDir dir;
  auto clock = std::make_shared<TickingClock>();
  Settings settings;
  settings.Clock = clock;
  auto repo = *InitRepository((dir / "p").string(), settings);
  Recorder rec;
  auto opts = FetchOptsOf(remote, {"+refs/heads/*:refs/remotes/varnel/*"});
  opts.OnProgress = rec.Callback();
  base::Error err = repo->Fetch(base::Context::Background(), opts);
  ASSERT_TRUE(err.ok()) << err.Message();
  // Read once Fetch has returned, together with the calls, for the comparison of the two numbers
  // below.
  int ticks = clock->ticks;
  auto calls = rec.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().source, "NEGOTIATING_WITH_SERVER");
  EXPECT_EQ(calls.front().percent, 0.0f);
  EXPECT_EQ(calls.back().percent, 100.0f);
  // At most one call per tick, and one more that reports the end outside the ticks.
  EXPECT_LE(static_cast<int>(calls.size()), ticks + 1);
  for (size_t i = 1; i < calls.size(); ++i) {
    // The percentage never goes back, although several phases feed it, and 100 appears in the last
    // call alone, so a caller may take it as the end.
    EXPECT_GE(calls[i].percent, calls[i - 1].percent);
    EXPECT_LT(calls[i - 1].percent, 100.0f);
  }
  EXPECT_EQ(testutil::MustRun("git rev-parse refs/remotes/varnel/master", dir / "p"),
            remote.InBare("git rev-parse master"));
}

TEST(TolvenFetch, AStalledServerEndsWithTheTimeOut) {
  // Holds each request for 30 s, far beyond the time-out of 300 ms, and sends nothing meanwhile.
  testutil::HttpServer stalled({.handler = "import time\ndef handle(req):\n    time.sleep(30)\n"});
  testutil::TempDir dir;
  auto repo = *InitRepository((dir / "p").string());
  storeapi::FetchOpts opts;
  opts.RemoteURL = stalled.URL() + "/" + testing::kProjectID;
  opts.RefSpecs = {"+refs/heads/*:refs/remotes/varnel/*"};
  opts.NetworkHangTimeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  base::Error err = repo->Fetch(base::Context::Background(), opts);
  EXPECT_TRUE(base::Is(err, ErrNetworkHangTimeout)) << err.Message();
  // Well under the server's 30 s, which shows that the time-out ended the fetch and not a late
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  storeapi::CloneOpts clone;
  clone.NetworkHangTimeout = std::chrono::milliseconds(300);
  auto cloned = CloneRepository(base::Context::Background(), opts.RemoteURL, (dir / "c").string(), clone);
  // Clone classifies its errors by another path than Fetch, so the time-out is checked there as
  // well.
  EXPECT_TRUE(base::Is(cloned.error(), ErrNetworkHangTimeout)) << cloned.error().Message();
}

TEST(TolvenPush, BranchesAndMetadataAndTheNonFastForwardRefusal) {
  testing::Remote remote;
  // Git's HTTP server side does not take pushes from everyone unless the repository says so.
  remote.InBare("git config http.receivepack true");
  testutil::TempDir dir;
  const stdfs::path path = dir / "c";
  storeapi::CloneOpts clone;
  clone.Token = kToken;
  auto repo = CloneRepository(base::Context::Background(), remote.URL(), path.string(), clone);
  ASSERT_TRUE(repo.has_value()) << repo.error().Message();
  const std::string a = kBranchA;
  // Makes one new commit and lets both the branch and a metadata ref point at it, so the push has
  // two refs to move. The identity is given on the command line because the clone has none
  // configured.
  testutil::MustRun("git -c user.name=n -c user.email=e@x checkout -q -b " + a + " origin/" + a +
                        " && echo more > more.json && git add -A && git -c user.name=n -c user.email=e@x commit -qm more"
                        " && git update-ref refs/meta/4f9e7c80-1e5b-4a6f-9b44-5e6f708192a3 HEAD",
                    path);

  std::vector<double> fractions;
  storeapi::PushOpts push;
  push.RemoteURL = remote.URL();
  push.Token = kToken;
  const std::string meta = "refs/meta/4f9e7c80-1e5b-4a6f-9b44-5e6f708192a3";
  // No leading plus, so the remote may refuse an update that is not a fast-forward; the last part
  // of the test relies on that.
  push.RefSpecs = {"refs/heads/" + a + ":refs/heads/" + a, meta + ":" + meta};
  push.OnProgress = [&](double f) { fractions.push_back(f); };
  base::Error err = (*repo)->Push(base::Context::Background(), push);
  ASSERT_TRUE(err.ok()) << err.Message();
  std::string head = testutil::MustRun("git rev-parse HEAD", path);
  std::string listed = testutil::MustRun("git ls-remote '" + remote.Bare().string() + "'", dir.path());
  // Git prints each remote ref as hash, tab and name, so this finds the ref only if it points at
  // the pushed commit.
  EXPECT_NE(listed.find(Trim(head) + "\trefs/heads/" + a), std::string::npos) << listed;
  EXPECT_NE(listed.find(Trim(head) + "\t" + meta), std::string::npos) << listed;
  testutil::MustRun("git fsck --no-progress", remote.Bare());
  // The same again changes nothing and succeeds.
  EXPECT_TRUE((*repo)->Push(base::Context::Background(), push).ok());

  // The remote moves on; the stale branch is refused.
  remote.src.Git("git fetch -q '" + remote.Bare().string() + "' " + a + " && git checkout -q -B " + a +
                 " FETCH_HEAD && echo other > other.json && git add -A && git commit -qm other && git push -q '" +
                 remote.Bare().string() + "' " + a);
  // This commit and the one just pushed from the source share a parent, so neither history
  // contains the other.
  testutil::MustRun("echo stale > stale.json && git add -A && git -c user.name=n -c user.email=e@x commit -qm stale",
                    path);
  push.RefSpecs = {"refs/heads/" + a + ":refs/heads/" + a};
  err = (*repo)->Push(base::Context::Background(), push);
  EXPECT_TRUE(err);
  // The engine's wording has to survive the wrapping, because it is what tells this refusal from
  // other push failures.
  EXPECT_NE(err.Message().find("non-fast-forward update"), std::string::npos) << err.Message();
}

// Clone, fetch and push over each transport that takes no token, with the
// user's token set as the store always sets it: none of them is given it, and
// each leaves sound repositories on both sides.
TEST(TolvenTransports, CloneFetchAndPushOverEachTransportThatTakesNoToken) {
  // One served project for all four transports: what an earlier round pushed is still there in the
  // next.
  testing::Remote remote;
  const stdfs::path root = remote.root.path();
  testutil::GitDaemon daemon(root, true);
  gitengine::testing::Sshd sshd;
  struct Case {
    const char* name;
    std::string base;  // the store's remote URL
  };
  const Case kCases[] = {
      {"git daemon", "git://127.0.0.1:" + std::to_string(daemon.Port())},
      {"ssh", sshd.URL(root)},
      {"file URL", "file://" + root.string()},
      {"path", root.string()},
  };
  // Uses EXPECT, so a damaged repository is reported and the remaining steps and transports still
  // run.
  const auto fsck = [](const stdfs::path& repo) {
    EXPECT_EQ(testutil::Run("git fsck --strict --no-progress --no-dangling", repo).exit_code, 0) << repo;
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.base + "/" + testing::kProjectID;
    // A new folder for each transport, so that no round finds objects or refs left by the one
    // before.
    testutil::TempDir dir;
    const stdfs::path path = dir / "c";
    storeapi::CloneOpts clone;
    clone.Token = kToken;
    auto repo = CloneRepository(base::Context::Background(), url, path.string(), clone);
    ASSERT_TRUE(repo.has_value()) << repo.error().Message();
    fsck(path);

    storeapi::FetchOpts fetch;
    fetch.Token = kToken;
    fetch.RemoteURL = url;
    fetch.RefSpecs = {"+refs/heads/*:refs/remotes/varnel/*", "+refs/meta/*:refs/meta-remote/*"};
    base::Error err = (*repo)->Fetch(base::Context::Background(), fetch);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(*(*repo)->GetRefTarget(std::string("refs/remotes/varnel/") + kBranchA),
              Trim(remote.InBare(std::string("git rev-parse ") + kBranchA)));
    // The two refspecs rename on arrival: branches land under refs/remotes/varnel/ and metadata
    // under refs/meta-remote/, while on the remote it is still under refs/meta/.
    EXPECT_EQ(*(*repo)->GetRefTarget(std::string("refs/meta-remote/") + kBranchB),
              Trim(remote.InBare(std::string("git rev-parse refs/meta/") + kBranchB)));
    fsck(path);

    // The rounds push to the same remote, so each needs a name of its own: pushed-1 for the first
    // transport up to pushed-4 for the last.
    const std::string branch = "pushed-" + std::to_string(++n);
    testutil::MustRun("git checkout -q -b " + branch + " origin/" + kBranchA + " && echo " + branch +
                          " > pushed.json && git add -A && git -c user.name=n -c user.email=e@x commit -qm " + branch,
                      path);
    storeapi::PushOpts push;
    push.RemoteURL = url;
    push.Token = kToken;
    push.RefSpecs = {"refs/heads/" + branch + ":refs/heads/" + branch};
    err = (*repo)->Push(base::Context::Background(), push);
    ASSERT_TRUE(err.ok()) << err.Message();
    // Both sides are raw git output with the same final newline, so they compare equal without
    // trimming.
    EXPECT_EQ(remote.InBare("git rev-parse " + branch), testutil::MustRun("git rev-parse HEAD", path));
    fsck(remote.Bare());
  }
}

}  // namespace
}  // namespace store::tolven
