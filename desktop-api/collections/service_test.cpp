// Collections of a corpus document's layers, answered by a stand-in of the
// web API.
#include "desktop-api/collections/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/text.h"
#include "desktop-api/apiutil/errors.h"
#include "testutil/http_server.h"
#include "zubapi/internal/fixture_test.h"

namespace desktopapi::collections {
namespace {

namespace api = foundation::api;
using base::json::List;
using base::json::Map;
using base::json::Value;

// Answers the paths (with their queries) of ANSWERS; a last path segment
// "s<status>" answers that status.
constexpr const char* kStandIn = R"PY(
def handle(req):
    if req.headers.get("Authorization") != "Bearer tok":
        return (400, [], b"token")
    key = req.path + ("?" + req.query if req.query else "")
    if key in ANSWERS:
        return (200, [("Content-Type", "application/json")], ANSWERS[key].encode())
    last = req.path.rsplit("/", 1)[-1]
    if last.startswith("s") and last[1:].isdigit():
        return (int(last[1:]), [], b"refused")
    return (400, [], ("unexpected " + key).encode())
)PY";

class CollectionsTest : public zubapi::internal::ServiceTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, as the steps below rely on what it prepares, such as the
    // project and the store.
    ServiceTest::SetUp();
    doc_ = Read(zubapi::internal::Corpus("sketch/vault--Design-428c04a.sketch"));
    ASSERT_NE(doc_, nullptr);
    head_ = CommitDocs("master", {doc_}, "add")->SHA();
    auto pages = doc_->Pages();
    ASSERT_TRUE(pages.has_value());
    // A page of five or more items adds its ids to big_, one of four or fewer to small_, in the
    // page's item order. Several pages may feed the same list.
    for (const auto& page : *pages) {
      std::vector<std::string> ids;
      for (const auto& item : page->Items()) ids.push_back(item->ID());
      (ids.size() > 4 ? big_ : small_).insert((ids.size() > 4 ? big_ : small_).end(), ids.begin(), ids.end());
    }
    // The tests rest on these sizes: List's limit of 4 cuts the 6 but leaves the 3 untouched.
    ASSERT_EQ(big_.size(), 6u);
    ASSERT_EQ(small_.size(), 3u);
  }

  // A collection of the layers on master, pinned at the head.
  Value CollectionOf(const std::string& id, const std::vector<std::string>& layers) {
    // Each entry names head_ as its commit and turns useLatestCommit off, which is why the views
    // can later be checked against that SHA.
    List list;
    for (size_t i = 0; i < layers.size(); ++i) {
      list.Append(Map{{"id", "cl-" + layers[i]}, {"projectId", project_->ID()}, {"collectionId", id},
                      {"fileId", doc_->ID()}, {"layerId", layers[i]}, {"sha", head_},
                      {"useLatestCommit", false}, {"order", static_cast<int64_t>(i)}});
    }
    return Map{{"id", id}, {"projectId", project_->ID()}, {"branchId", "master"}, {"name", id}, {"layers", list}};
  }
  static std::string Answer(const List& collections) {
    // Files, pages and layers are left empty on purpose: any view a test finds in the response
    // must have come from the local repository.
    Map answer{{"policies", Map{{"collections", Map{{"read", true}}}}},
               {"data", Map{{"collections", collections}, {"files", List()}, {"pages", List()}, {"layers", List()}}}};
    return *base::json::Encode(answer);
  }

  // The stand-in with its answers by path.
  void Serve(const Map& answers) {
    // The answers are encoded as JSON and then quoted into a string literal that the Python
    // handler parses. ANSWERS has to be defined ahead of the kStandIn text that reads it.
    server_ = std::make_unique<testutil::HttpServer>(testutil::HttpServer::Options{
        .handler = "import json\nANSWERS = json.loads(" + base::Quote(*base::json::Encode(answers)) + ")\n" + kStandIn});
    // The token must match the "Bearer tok" that the handler expects, or every request is refused
    // with 400.
    client_ = api::Client{server_->URL(), "tok", {.request_timeout = std::chrono::seconds(30)}};
  }
  Descriptor Resolved(const std::string& branch = "master") {
    auto d = svc_collections_->ResolveDescriptor(bg_, store_, project_->ID(), client_,
                                                 {.BranchID = branch, .SkipNetworkOps = true});
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return *d;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    // Each logged request is a JSON record. Its path includes the query and is still escaped, so
    // tests can check the exact form sent.
    for (const std::string& line : server_->Requests()) paths.push_back(base::json::Decode(line)->Find("path")->AsText());
    return paths;
  }
  static std::vector<std::string> LayerIDs(const api::CollectionsResponse& response) {
    std::vector<std::string> ids;
    // Keeps the response's order, which shows whose layers came first.
    for (const Value& layer : response.Data.Find("layers")->AsList()) ids.push_back(layer.Find("id")->AsText());
    return ids;
  }
  // Used to compare the layers of one collection as a set, since the tests fix the order between
  // collections but not within one.
  static std::vector<std::string> Sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::string Collections() { return "/projects/" + project_->ID() + "/collections"; }

  std::shared_ptr<Service> svc_collections_ = NewServiceWithOpts();
  std::shared_ptr<files::fileapi::File> doc_;
  std::string head_;
  std::vector<std::string> big_, small_;  // the layers of pages with more and fewer than five
  std::unique_ptr<testutil::HttpServer> server_;
  api::Client client_;
};

// Covers the limit per collection, the order between collections and the removal of the limit with
// 0.
TEST_F(CollectionsTest, ListLoadsLayersPerCollectionInOrder) {
  List collections;
  collections.Append(CollectionOf("c-big", big_));
  collections.Append(CollectionOf("c-small", small_));
  // The key holds the query too, so a request for another branch would find no answer and be
  // refused.
  Serve(Map{{Collections() + "?branch_id=master", Answer(collections)}});
  const Descriptor d = Resolved();

  auto four = svc_collections_->List(bg_, d);
  ASSERT_TRUE(four.has_value()) << four.error().Message();
  EXPECT_TRUE(four->Policies.at("collections").at("read"));
  const List received = four->Data.Find("collections")->AsList();
  ASSERT_EQ(received.Size(), 2u);
  EXPECT_EQ(received[0].Find("id")->AsText(), "c-big");
  EXPECT_EQ(received[1].Find("layers")->AsList().Size(), 3u) << "the collections pass through whole";
  // The first four of the big collection, then the small one's.
  const std::vector<std::string> shown = LayerIDs(*four);
  ASSERT_EQ(shown.size(), 7u);
  // Compares with the first four ids of big_, so the limit has to follow the collection's own
  // layer order rather than pick any four.
  EXPECT_EQ(Sorted({shown.begin(), shown.begin() + 4}), Sorted({big_.begin(), big_.begin() + 4}));
  EXPECT_EQ(Sorted({shown.begin() + 4, shown.end()}), Sorted(small_));
  for (const Value& layer : four->Data.Find("layers")->AsList()) EXPECT_EQ(layer.Find("sha")->AsText(), head_);

  // Without a limit all 6 + 3 = 9 layers appear, and the boundary between the collections moves
  // from index 4 to 6.
  auto all = svc_collections_->ListWithLimit(bg_, d, 0);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  const std::vector<std::string> every = LayerIDs(*all);
  ASSERT_EQ(every.size(), 9u);
  EXPECT_EQ(Sorted({every.begin(), every.begin() + 6}), Sorted(big_));
  EXPECT_EQ(Sorted({every.begin() + 6, every.end()}), Sorted(small_));
  // Entries that name a layer add only layer views, yet the other two keys are still present as
  // empty lists.
  EXPECT_TRUE(all->Data.Find("files")->AsList().Empty());
  EXPECT_TRUE(all->Data.Find("pages")->AsList().Empty());
}

// With nothing to load, the response still carries all four keys, and unlike in Get this is no
// error.
TEST_F(CollectionsTest, NoCollectionsGiveEmptyLists) {
  Serve(Map{{Collections() + "?branch_id=master", Answer(List())}});
  auto none = svc_collections_->List(bg_, Resolved());
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  for (const char* key : {"collections", "files", "pages", "layers"}) {
    EXPECT_TRUE(none->Data.Find(key)->AsList().Empty()) << key;
  }
}

TEST_F(CollectionsTest, GetLoadsEveryLayerOfTheCollection) {
  List one;
  one.Append(CollectionOf("c 1/x?y", big_));
  // The id must travel as a single path segment: space becomes %20, the slash %2F and the question
  // mark %3F. Left raw, the slash would split the path and the question mark would start a query.
  Serve(Map{{Collections() + "/c%201%2Fx%3Fy", Answer(one)}, {Collections() + "/empty", Answer(List())}});
  const Descriptor d = Resolved();

  auto got = svc_collections_->Get(bg_, d, "c 1/x?y");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Six layers exceed List's limit of 4, so this also shows that Get applies none.
  EXPECT_EQ(Sorted(LayerIDs(*got)), Sorted(big_));

  // An empty id asks nothing; an answer without a collection names the id.
  const size_t asked = Paths().size();
  auto no_id = svc_collections_->Get(bg_, d, "");
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error(), ErrCollectionIDRequired);
  // A plain error, unlike the missing branch in ListWithLimit, which is reported as a validation
  // error.
  EXPECT_EQ(base::As<apiutil::ValidationError>(no_id.error()), nullptr);
  EXPECT_EQ(Paths().size(), asked);
  auto empty = svc_collections_->Get(bg_, d, "empty");
  ASSERT_FALSE(empty.has_value());
  // The error is wrapped with the id, so it is matched with base::Is instead of by equality.
  EXPECT_TRUE(base::Is(empty.error(), ErrCollectionNotFound));
  EXPECT_EQ(empty.error().Message(), "collection empty: collection not found");
}

TEST_F(CollectionsTest, StatusesOfTheWebAPIComeBackAsTheClientsErrors) {
  // A branch whose id needs escaping in a query.
  const std::string branch = "feature%20one";
  auto made = project_->CreateBranchWithMeta(head_, branch, {{"name", "Feature"}});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // With no answers set, each request falls through to the status rule or to the 400 at the end of
  // the handler.
  Serve(Map{});
  const Descriptor on_master = Resolved();
  const Descriptor on_branch = Resolved(branch);

  const struct {
    int status;
    const base::Error& err;
  } kCases[] = {{401, api::ErrUnauthorized},
                {403, api::ErrForbidden},
                {404, api::ErrNotFound},
                {429, api::ErrTooManyRequests},
                {503, api::ErrServiceUnavailable}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    auto got = svc_collections_->Get(bg_, on_master, "s" + std::to_string(c.status));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.err) << "unwrapped: " << got.error().Message();
  }
  // Anything else the stand-in refuses with 400.
  auto listed = svc_collections_->List(bg_, on_branch);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), api::ErrUnexpectedStatus);
  // The branch id already contains a percent sign, which is itself escaped as %25: feature%20one
  // is sent as feature%2520one.
  EXPECT_EQ(Paths().back(), Collections() + "?branch_id=feature%2520one");
}

}  // namespace
}  // namespace desktopapi::collections
