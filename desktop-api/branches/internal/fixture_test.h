// For the tests of the branch operations: the files service's fixture with
// a branches service on top, its corpus Sketch document on master and the
// Sketch plug-in peer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/branches/service.h"
#include "desktop-api/files/internal/fixture_test.h"
#include "desktop-api/files/internal/peers_test.h"
#include "plugin/client/internal/test_peer.h"
#include "testutil/testutil.h"
#include "zub/project.h"
#include "zub/store.h"

namespace desktopapi::branches::branchtest {

namespace fs = std::filesystem;
using files::testing::FakeApps;
using files::testing::kSketchBundle;
using plugin::client::internal::ChildProcess;
using plugin::client::internal::WaitForFile;
namespace jsonv1 = zub::json::jsonv1;

inline const std::string kSketchDoc = "sketch/jupyter-renderers--icons-9a4f6bb.sketch";
inline const std::string kOtherDoc = "sketch/vault--Design-428c04a.sketch";

// For an error of another kind it returns a text that matches no field, so a comparison fails with
// a readable message instead of reading through a null pointer.
inline std::string FieldOf(const base::Error& err) {
  const apiutil::ValidationError* invalid = base::As<apiutil::ValidationError>(err);
  return invalid ? invalid->Field : "<not a validation error>";
}

// Keeps order and duplicates, so a test can compare the sequence of a listing.
inline std::vector<std::string> IDs(const std::vector<jsonv1::Branch>& views) {
  std::vector<std::string> ids;
  for (const jsonv1::Branch& v : views) ids.push_back(v.ID);
  return ids;
}

// The Sketch plug-in on the socket the files service dials, recording every
// line it gets; `mode` as the peer takes it ("ticks:N:MS": N progress replies
// MS apart, then the answer).
class SketchPeer {
 public:
  // With exec, Python takes the shell's place, so the child process is the peer itself. The paths
  // and the mode are put in single quotes and must not contain one.
  SketchPeer(const fs::path& socket, const fs::path& record, const std::string& mode)
      : record_(record),
        process_("exec /usr/bin/python3 '" + (testutil::SourceDir() / "plugin/client/testdata/peer.py").string() +
                 "' '" + socket.string() + "' '" + mode + "' '" + record.string() + "'") {
    // The socket's appearance shows that the peer is up. After 60 seconds without it the
    // constructor still returns, so a test should check Ready() first.
    ready_ = WaitForFile(socket, std::chrono::seconds(60));
  }
  bool Ready() const { return ready_; }
  // The close-files requests received so far.
  int Closes() const {
    std::ifstream in(record_);
    int n = 0;
    // A line adds 1 when it names the request and 0 otherwise. While there is no record file, the
    // loop does not run and the count is 0.
    for (std::string line; std::getline(in, line);) n += line.find("\"close-files\"") != std::string::npos;
    return n;
  }

 private:
  fs::path record_;
  ChildProcess process_;
  bool ready_ = false;
};

class BranchesServiceTest : public files::testing::FilesTest {
 protected:
  // The base goes first, as it sets up svc_ and store_. The application manager is replaced before
  // the branches service is built on svc_.
  void SetUp() override {
    FilesTest::SetUp();
    sketch_ = StoreCorpusFile(kSketchDoc, "Icons");
    // No design application runs unless a test starts one.
    svc_->AppManager = std::make_shared<FakeApps>();
    branches_ = NewServiceWithOpts({.Files = svc_});
    project_ = store_->GetProject(project_id_).value();
  }

  // On failure the error is recorded and an empty descriptor is returned.
  Descriptor Resolve(const std::string& branch_id, bool meta_only = false, const std::string& sha = "") {
    auto d = branches_->ResolveDescriptor(bg_, store_, project_id_,
                                          {.BranchID = branch_id, .SHA = sha, .SkipNetworkOps = true, .MetaOnly = meta_only});
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? *d : Descriptor();
  }
  // Branches off master through the service under test and gives the new ID, or an empty string
  // when creation failed.
  std::string NewBranch(const std::string& name, const std::string& description = "") {
    auto made = branches_->Create(bg_, Resolve("master"), name, description);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made ? made->ID : "";
  }
  // Reads one file from the tree under the branch's metadata ref. "<absent>" tells a missing file
  // or ref from one that is there but empty.
  std::string Meta(const std::string& id, const std::string& key) {
    testutil::CommandResult r = testutil::Run("git show refs/meta/" + id + ":" + key + " 2>/dev/null", repo_);
    return r.exit_code == 0 ? r.out : "<absent>";
  }
  // Comparing this value before and after a call shows whether the metadata ref moved.
  std::string MetaRef(const std::string& id) { return Trimmed("git rev-parse refs/meta/" + id); }
  fs::path SketchSocket() const { return home_ / ".varnel" / kSketchBundle / "sketch.sock"; }
  // Covers the copies of the document stored in SetUp, whose ID is in sketch_.
  fs::path Edits(const std::string& branch) const {
    return fs::path(store_->StorePath) / "Documents" / kSketchBundle / "Edits" / sketch_ / branch;
  }
  // The first two digits of the SHA form a folder of their own: "ab12" gives "ab/12". A SHA
  // shorter than two characters makes substr(2) throw.
  fs::path Previews(const std::string& sha) const {
    return fs::path(store_->StorePath) / "DerivedData" / project_id_ / "previews" / sha.substr(0, 2) / sha.substr(2);
  }

  std::string sketch_;
  std::shared_ptr<zub::Project> project_;
  std::shared_ptr<Service> branches_;
};

}  // namespace desktopapi::branches::branchtest
