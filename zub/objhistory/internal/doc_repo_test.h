// For the tests of this package: a project repository written with git, in
// which stored version-2 documents change one commit at a time, each commit
// with its commit.json.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"
#include "testutil/testutil.h"

namespace zub::objhistory::internal {

// Sets the local zone for one test and puts the old one back.
class ZoneFor {
 public:
  explicit ZoneFor(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneFor() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};


// One stored document: pages with their layers, layer styles, and which
// layers use which style.
struct Doc {
  std::string id;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  std::vector<std::string> styles;
  std::map<std::string, std::vector<std::string>> instances;

  std::string Manifest() const {
    std::string pages_json, styles_json;
    for (const auto& [page, layers] : pages) {
      std::string items;
      for (const auto& l : layers) items += (items.empty() ? "" : ",") + (R"({"id":")" + l + R"("})");
      pages_json += (pages_json.empty() ? "" : ",") + (R"({"id":")" + page + R"(","layers":[)" + items + "]}");
    }
    for (const auto& s : styles) {
      std::string ref = R"({"id":")" + s + '"';
      if (auto it = instances.find(s); it != instances.end()) {
        std::string ids;
        for (const auto& l : it->second) ids += (ids.empty() ? "\"" : ",\"") + l + '"';
        ref += R"(,"instances":[)" + ids + "]";
      }
      styles_json += (styles_json.empty() ? "" : ",") + ref + "}";
    }
    return R"({"colorSpace":0,"libraries":[],"pages":[)" + pages_json +
           R"(],"shared":{"colors":[],"gradients":[],"images":[],"layer-styles":[)" + styles_json +
           R"(],"text-styles":[]},"symbols":[]})";
  }
};

class DocRepo {
 public:
  using GitRunner = std::function<std::string(const std::string&)>;

  // A fresh repository of its own.
  DocRepo()
      : owned_(std::in_place), path_(owned_->path()), run_([this](const std::string& c) { return owned_->Git(c); }) {}
  // A repository made elsewhere (a project's), run through `run`.
  DocRepo(std::filesystem::path path, GitRunner run) : path_(std::move(path)), run_(std::move(run)) {}
  DocRepo(const DocRepo&) = delete;
  DocRepo& operator=(const DocRepo&) = delete;

  std::filesystem::path Path() const { return path_; }
  std::string Git(const std::string& command) {
    std::string out = run_(command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void Put(const std::string& path, const std::string& bytes) { testutil::WriteFileOrDie(path_ / path, bytes); }
  void Remove(const std::string& path) { std::filesystem::remove_all(path_ / path); }

  // The document's info and manifest; its objects' entries are left alone.
  void WriteDoc(const Doc& doc) {
    Put(doc.id + ".varnel/info", R"({"name":"Doc","id":")" + doc.id + R"(","type":"sketch","version":2})");
    Put(doc.id + ".varnel/manifest", doc.Manifest());
  }
  // New data (and meta, unless `data_only`) for an object at "data/<id>" or
  // "shared/<kind>/<id>" of a document.
  void Touch(const std::string& file_id, const std::string& object_path, bool data_only = false) {
    ++serial_;
    const std::string base = file_id + ".varnel/" + object_path + "/";
    Put(base + "data", R"({"n":)" + std::to_string(serial_) + "}");
    if (!data_only) Put(base + "meta", R"({"id":"x","meta":{},"name":"n)" + std::to_string(serial_) + R"(","version":2})");
  }
  // A new document with every object's entries.
  void AddDoc(const Doc& doc) {
    WriteDoc(doc);
    for (const auto& [page, layers] : doc.pages) {
      Touch(doc.id, "data/" + page);
      for (const auto& l : layers) Touch(doc.id, "data/" + l);
    }
    for (const auto& s : doc.styles) Touch(doc.id, "shared/layer-styles/" + s);
  }

  // Commits everything with this commit.json; the SHA.
  std::string Commit(const std::string& commit_json) {
    Put("commit.json", commit_json);
    ++commits_;
    return Git("git add -A && GIT_COMMITTER_DATE='" + std::to_string(1700000000 + 100 * commits_) +
               " +0000' git commit -q --allow-empty -m c && git rev-parse HEAD");
  }

  // A metadata record "refs/meta/<id>" with these values.
  void MetaRef(const std::string& id, const std::map<std::string, std::string>& values) {
    std::string entries;
    for (const auto& [key, value] : values) {
      std::string blob = Git("printf '%s' '" + value + "' | git hash-object -w --stdin");
      entries += "100644 blob " + blob + "\t" + key + "\n";
    }
    Put(".meta-tree", entries);
    std::string tree = Git("git mktree < .meta-tree");
    Remove(".meta-tree");
    std::string commit = Git("git commit-tree -m meta " + tree);
    Git("git update-ref refs/meta/" + id + " " + commit);
  }

  store::storeapi::RepositoryPtr Open() {
    auto repo = store::OpenRepo(base::Context::Background(), path_.string(), store::ImplG2G);
    EXPECT_TRUE(repo.has_value()) << repo.error().Message();
    return *repo;
  }

 private:
  std::optional<testutil::TempRepo> owned_;
  std::filesystem::path path_;
  GitRunner run_;
  int serial_ = 0;
  int commits_ = 0;
};

}  // namespace zub::objhistory::internal
