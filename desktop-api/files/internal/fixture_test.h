// For the tests of the files service: a home folder and a store in a
// temporary folder, one project whose master holds corpus documents stored
// through the registry, a plug-in client manager of the test's own (XD
// plug-ins register with its inbound client over an in-process transport),
// and git run in the project's repository.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "plugin/client/internal/test_peer.h"
#include "plugin/client/server_client.h"
#include "plugin/client/transport/transport.h"
#include "plugin/manager/manager.h"
#include "plugin/message/message.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/project.h"
#include "zub/store.h"

namespace desktopapi::files::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kSketchBundle = "com.bohemiancoding.sketch3";
inline constexpr std::string_view kXDBundle = "com.adobe.xd";
inline constexpr std::string_view kIllustratorBundle = "com.adobe.illustrator";

// The JSON of the messages written to a registered XD plug-in; written by
// the tasks that send them, read by the test.
class SentMessages {
 public:
  void Add(std::string json) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(json));
    added_.notify_all();
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // What was written once there are `count` messages, or after 60 s.
  std::vector<std::string> WaitFor(size_t count) const {
    std::unique_lock lock(mu_);
    added_.wait_for(lock, std::chrono::seconds(60), [&] { return texts_.size() >= count; });
    return texts_;
  }

 private:
  mutable std::mutex mu_;  // guards texts_
  mutable std::condition_variable added_;
  std::vector<std::string> texts_;
};

// The replies of a registered XD plug-in to one message (its JSON), in order.
using XDAnswer = std::function<std::vector<std::string>(const std::string& request)>;

// A registered XD plug-in: keeps the JSON of every message written to it and
// reads back what its answer gives (nothing without one).
class RecordingTransport final : public plugin::client::transport::ServerTransport {
 public:
  RecordingTransport(std::shared_ptr<SentMessages> sent, XDAnswer answer)
      : answer_(std::move(answer)), sent_(std::move(sent)) {}
  base::Error Close() override {
    End();
    return {};
  }
  base::Error Connect(const base::Context&) override { return {}; }
  base::Result<std::map<std::string, std::string>> DebugInfo() override {
    return std::map<std::string, std::string>{};
  }
  plugin::client::transport::ReadResult Read() override {
    // Blocks until there is a reply or the test ends the connection.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return done_ || !replies_.empty(); });
    if (replies_.empty()) return {"", plugin::client::transport::ErrClosedConnection};
    std::string reply = std::move(replies_.front());
    replies_.pop_front();
    return {std::move(reply), {}};
  }
  base::Error SendMessage(const base::Context&, const plugin::message::Outgoing& msg) override {
    auto json = msg.MarshalJSON();
    const std::string text = json ? *json : json.error().Message();
    std::vector<std::string> replies = answer_ && json ? answer_(text) : std::vector<std::string>{};
    sent_->Add(text);
    std::lock_guard lock(mu_);
    for (std::string& reply : replies) replies_.push_back(std::move(reply) + "\n");
    changed_.notify_all();
    return {};
  }
  ~RecordingTransport() override { End(); }

 private:
  void End() {
    std::lock_guard lock(mu_);
    done_ = true;
    changed_.notify_all();
  }

  const XDAnswer answer_;
  std::mutex mu_;  // guards replies_ and done_
  std::condition_variable changed_;
  bool done_ = false;
  std::deque<std::string> replies_;
  const std::shared_ptr<SentMessages> sent_;
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    fs::create_directories(home_);
    auto made = zub::NewStoreWithRemoteURL((tmp_ / "store").string(), "https://git.example.com");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
    store_->User = store::User{"u1", "Una", "una@example.com", ""};
    project_id_ = base::NewUUID();
    auto project = store_->CreateProject(project_id_);
    ASSERT_TRUE(project.has_value()) << project.error().Message();
    repo_ = (*project)->RepoDir();
    plugins_ = std::make_shared<plugin::manager::ClientManager>(std::make_shared<plugin::client::internal::StubApps>());
    ASSERT_FALSE(plugins_->SetNotifier(notifier_));
    svc_ = std::static_pointer_cast<service>(NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr, plugins_));
    svc_->OpenURL = [this](std::string_view url, bool background) {
      std::lock_guard lock(opened_mu_);
      opened_urls_.push_back({std::string(url), background});
      return base::Error();
    };
  }
  // The URLs handed to the desktop's open command, with their background flag.
  std::vector<std::pair<std::string, bool>> OpenedURLs() {
    std::lock_guard lock(opened_mu_);
    return opened_urls_;
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }

  // git in the project's repository, without the machine's own settings.
  std::string Git(const std::string& command) {
    return testutil::MustRun("export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A "
                             "GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; " +
                                 command,
                             repo_);
  }
  std::string Trimmed(const std::string& command) {
    std::string out = Git(command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Reads a corpus document, stores it as "<id>.varnel" under `name` in the
  // working tree and commits it on the checked-out branch; the file id.
  std::string StoreCorpusFile(const std::string& corpus, const std::string& name, std::string id = "") {
    if (id.empty()) id = base::NewUUID();
    auto read = ::files::registry::NewPathReader(testutil::SharedDir() / "corpus" / corpus)->Read(bg_);
    EXPECT_TRUE(read.has_value()) << read.error().Message();
    if (!read) return id;
    (*read)->SetID(id).SetName(name);
    EXPECT_FALSE(::files::registry::WriteToPath(bg_, *read, fs::path(repo_) / (id + ".varnel"), false));
    Git("git add -A && git commit -qm 'store " + name + "'");
    return id;
  }

  // Marks a stored file as written in the oldest layout (its info's
  // "version" 1) and commits that.
  void CommitAsOldestLayout(const std::string& id) {
    testutil::MustRun("/usr/bin/python3 -c 'import json,sys; p=sys.argv[1]; i=json.load(open(p)); "
                      "i[\"version\"]=1; json.dump(i, open(p, \"w\"))' '" +
                      repo_ + "/" + id + ".varnel/info'");
    Git("git add -A && git commit -qm 'oldest layout'");
  }

  std::shared_ptr<Descriptor> Resolve(const std::string& sha, const std::string& branch = "master",
                                      std::vector<std::string> bundles = {std::string(kSketchBundle)}) {
    apiutil::ResolveDescriptorOpts opts;
    opts.BranchID = branch;
    opts.SHA = sha;
    opts.SkipNetworkOps = true;
    auto d = svc_->ResolveDescriptor(bg_, store_, project_id_, std::move(bundles), std::move(opts));
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? *d : nullptr;
  }

  // Registers an XD plug-in showing `key` with the manager's inbound client.
  std::shared_ptr<SentMessages> RegisterXDPlugin(const std::string& key, XDAnswer answer = {}) {
    auto got = plugins_->Get(kXDBundle);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    auto sent = std::make_shared<SentMessages>();
    auto* inbound = dynamic_cast<plugin::client::ServerClient*>(got->client.get());
    EXPECT_NE(inbound, nullptr);
    EXPECT_FALSE(inbound->RegisterClient(key, std::make_unique<RecordingTransport>(sent, std::move(answer))));
    return sent;
  }

  std::string Getfattr(const fs::path& path) {
    return testutil::MustRun("getfattr -d -m - --absolute-names '" + path.string() + "' 2>&1");
  }

  const base::Context bg_ = base::Context::Background();
  testutil::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  std::string old_home_;
  std::shared_ptr<zub::Store> store_;
  std::string project_id_;
  std::string repo_;
  std::shared_ptr<plugin::client::Notifier> notifier_ = std::make_shared<plugin::client::Notifier>(
      plugin::client::Notifier{[](std::string_view, std::string_view, plugin::client::OnProgress)
                                   -> base::Result<std::shared_ptr<plugin::message::Outgoing>> {
                                 return std::unexpected(base::Error::New("not handled here"));
                               },
                               nullptr, {}});
  std::shared_ptr<plugin::manager::ClientManager> plugins_;
  std::shared_ptr<service> svc_;
  std::mutex opened_mu_;  // guards opened_urls_
  std::vector<std::pair<std::string, bool>> opened_urls_;
};

}  // namespace desktopapi::files::testing
