// Helpers for the plug-in's tests: the plug-in's log lines, and a store of
// the real varnel-cli holding one project with a corpus Sketch document.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "VarnelSketchPlugin/logging/file_logging.h"
#include "base/context.h"
#include "desktop-api/files/descriptor.h"
#include "desktop-api/files/service.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "testutil/testutil.h"
#include "zub/project.h"
#include "zub/store.h"

namespace sketchplugin::testsupport {

// The plug-in's log lines while it lives.
class KeptLog {
 public:
  KeptLog() { logging::Destinations()->add_sink(sink_); }
  ~KeptLog() { logging::Destinations()->set_sinks({}); }
  // Waits (generously: the work is on another queue) for a line holding `text`.
  std::string Await(std::string_view text) const {
    std::string line;
    testutil::Eventually([&] { return !(line = Find(text)).empty(); }, std::chrono::minutes(1));
    return line;
  }
  // The first line holding `text` so far, or "".
  std::string Find(std::string_view text) const {
    for (const auto& line : sink_->last_formatted()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
};

// Runs a shell command in the repository with a git of no outside settings.
inline std::string Git(const std::filesystem::path& repo, const std::string& command) {
  return testutil::MustRun("export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A "
                           "GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; " +
                               command,
                           repo);
}

struct RealStore {
  std::shared_ptr<zub::Store> store;
  std::filesystem::path repo;  // the project's repository folder
};

// A store in the default place under `home` with one project holding the
// corpus document `corpus_name` as "Icons" on master, committed.
inline RealStore MakeRealStore(const std::filesystem::path& home, const std::string& project_id,
                                           const std::string& file_id,
                                           const std::string& corpus_name = "OpenInTerminal--icons.sketch") {
  const std::filesystem::path store = home / "Library/Application Support/Varnel";
  std::filesystem::create_directories(store.parent_path());
  auto made = zub::NewStoreWithRemoteURL(store.string(), "https://git.example.com");
  EXPECT_TRUE(made.has_value()) << made.error().Message();
  if (!made) return {};
  (*made)->User = store::User{"u1", "Una", "una@example.com", ""};
  auto project = (*made)->CreateProject(project_id);
  EXPECT_TRUE(project.has_value()) << project.error().Message();
  if (!project) return {};
  auto read = files::registry::NewPathReader(testutil::SharedDir() / "corpus/sketch" / corpus_name)
                  ->Read(base::Context::Background());
  EXPECT_TRUE(read.has_value()) << read.error().Message();
  if (!read) return {};
  (*read)->SetID(file_id).SetName("Icons");
  std::filesystem::path repo = (*project)->RepoDir();
  EXPECT_FALSE(files::registry::WriteToPath(base::Context::Background(), *read, repo / (file_id + ".varnel"), false));
  Git(repo, "git add -A && git commit -qm 'store Icons'");
  return {*made, repo};
}

// The editing copy made by the file operations behind `files
// create-editing-file` in the editing folder `bundle`: of the working tree
// when `editable`, else read-only at the branch's head.
inline std::filesystem::path CreateEditingFile(const std::shared_ptr<zub::Store>& store, const std::string& project_id,
                                               const std::string& file_id, const std::string& bundle, bool editable) {
  auto service = desktopapi::files::NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr);
  desktopapi::apiutil::ResolveDescriptorOpts opts;
  opts.BranchID = "master";
  opts.SHA = editable ? "WorkingCopySHA" : "";
  opts.SkipNetworkOps = true;
  auto ctx = base::Context::Background();
  auto d = service->ResolveDescriptor(ctx, store, project_id, {bundle}, std::move(opts));
  EXPECT_TRUE(d.has_value()) << d.error().Message();
  if (!d) return {};
  auto path = service->CreateEditingFile(ctx, **d, file_id, "Proj", false, false);
  EXPECT_TRUE(path.has_value()) << path.error().Message();
  return path ? std::filesystem::path(*path) : std::filesystem::path();
}

}  // namespace sketchplugin::testsupport
