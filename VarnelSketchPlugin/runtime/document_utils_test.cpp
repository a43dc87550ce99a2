/*
 * Exercises SketchDocumentUtils against host::StandInSketch, working on a private copy of a corpus
 * document: finding, opening, saving and closing. The fixture passes in hooks that append to one
 * event list, so a test can check both what a completion received and the order in which pause,
 * resume and teardown ran. Completions report through promises where the test has to wait for work
 * on another queue. The event list is shared between threads, so it is read and written under its
 * mutex.
 */
#include "VarnelSketchPlugin/runtime/document_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "VarnelSketchPlugin/host/sketch.h"
#include "testutil/testutil.h"

namespace sketchplugin::runtime {
namespace {

namespace fs = std::filesystem;

fs::path FirstCorpusFile() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(testutil::SharedDir() / "corpus" / "sketch")) {
    if (entry.path().extension() == ".sketch") files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes each run pick the same file. front()
  // needs at least one match in the corpus.
  std::ranges::sort(files);
  return files.front();
}

struct DocumentUtilsTest : ::testing::Test {
  // The member initializers run before this body, in declaration order, so the copy finds url
  // ready; dir has to stay declared ahead of url.
  DocumentUtilsTest() { fs::copy_file(FirstCorpusFile(), url); }
  testutil::TempDir dir;
  fs::path url = dir / "doc.sketch";
  host::StandInSketch sketch;
  std::vector<std::string> events;
  std::mutex mu;  // guards events
  void Record(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  DocumentHooks Hooks() {
    // Recording the queue as text lets a test check where the pause ran by comparing strings.
    return {[this] { Record(sketch.Queues().IsMainQueue() ? "pause on main" : "pause elsewhere"); },
            [this] { Record("resume"); }, [this](hostapi::Document&) { Record("teardown"); }};
  }
};

TEST_F(DocumentUtilsTest, OpenFindsOnlyOpenDocuments) {
  SketchDocumentUtils utils(sketch, Hooks());
  EXPECT_EQ(utils.OpenDocument(url), nullptr);
  std::promise<std::shared_ptr<hostapi::Document>> opened;
  utils.OpenAndDisplaySketchURL(url, [&](std::shared_ptr<hostapi::Document> document, bool already_open,
                                         const base::Error& err) {
    EXPECT_FALSE(err);
    EXPECT_FALSE(already_open);
    EXPECT_TRUE(sketch.Queues().IsMainQueue());
    opened.set_value(document);
  });
  // Blocks until the completion has run, which also keeps the locals it captured by reference
  // alive long enough.
  auto document = opened.get_future().get();
  EXPECT_EQ(utils.OpenDocument(url), document);
  bool again = false;
  utils.OpenSketchURL(url, [&](std::shared_ptr<hostapi::Document> same, bool already_open, const base::Error&) {
    EXPECT_EQ(same, document);
    again = already_open;
  });
  // Checked without waiting, so the completion for a document that is already open must have run
  // before OpenSketchURL returned.
  EXPECT_TRUE(again);
  utils.OpenSketchURL(dir / "missing.sketch", [&](std::shared_ptr<hostapi::Document> none, bool, const base::Error& err) {
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(err);
  });
}

// From a background queue the save and the close hop to the main queue;
// from the main queue itself they run inline instead of waiting on it.
TEST_F(DocumentUtilsTest, SavesAndClosesRunOnTheMainQueue) {
  SketchDocumentUtils utils(sketch, Hooks());
  auto document = *sketch.OpenDocumentWithContentsOfURL(url, true);
  document->UpdateChangeCount();

  std::promise<base::Error> saved;
  std::thread([&] {
    utils.SaveDocumentAndSkipVarnelVersion(document, url, [&](const base::Error& err) { saved.set_value(err); });
  }).join();
  EXPECT_FALSE(saved.get_future().get());
  EXPECT_EQ(document->ChangeCount(), 0);

  std::promise<void> closed;
  // Waiting on the main queue from a task that occupies it would deadlock, and the future below
  // would never become ready.
  sketch.Queues().MainQueue().Async([&] { utils.CloseDocument(document, [&] { closed.set_value(); }); });
  closed.get_future().get();
  EXPECT_TRUE(sketch.Documents().empty());

  // Closing from elsewhere waits for the main queue to do it.
  auto second = *sketch.OpenDocumentWithContentsOfURL(url, true);
  std::thread([&] { utils.CloseDocument(second); }).join();
  EXPECT_TRUE(sketch.Documents().empty());
  std::lock_guard lock(mu);
  // The save gives one pause and resume pair, and the two closes one teardown apiece.
  EXPECT_EQ(events, (std::vector<std::string>{"pause on main", "resume", "teardown", "teardown"}));
}

TEST_F(DocumentUtilsTest, FailedSaveReachesTheCompletion) {
  SketchDocumentUtils utils(sketch, Hooks());
  auto document = *sketch.OpenDocumentWithContentsOfURL(url, true);
  sketch.SetSaveFailure([](const fs::path&) { return base::Error::New("disk full"); });
  std::promise<base::Error> saved;
  utils.SaveDocumentAndSkipVarnelVersion(document, url, [&](const base::Error& err) { saved.set_value(err); });
  EXPECT_EQ(saved.get_future().get().Message(), "disk full");
  std::lock_guard lock(mu);
  // The resume is there although the save failed, so a failure does not leave the pause in force.
  EXPECT_EQ(events, (std::vector<std::string>{"pause on main", "resume"}));
}

}  // namespace
}  // namespace sketchplugin::runtime
