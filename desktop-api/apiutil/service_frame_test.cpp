/*
 * Checks the defaults that operation services share and the path by which each family resolves a
 * descriptor. The first test builds collaborators directly, with and without a logger, and reads
 * the tag back through a capturing logger. The second creates a store in a temporary folder and
 * sends the same bad project id through six services, expecting the same error identity from each.
 * It then covers the projects family's case of an empty id, where a descriptor comes back with a
 * store but no project.
 */
#include "desktop-api/apiutil/service_frame.h"

#include <gtest/gtest.h>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/assets/service.h"
#include "desktop-api/branches/service.h"
#include "desktop-api/collections/service.h"
#include "desktop-api/commits/service.h"
#include "desktop-api/layers/service.h"
#include "desktop-api/projects/service.h"
#include "foundation/logger/logger.h"
#include "testutil/testutil.h"
#include "zub/store.h"

namespace desktopapi::apiutil {
namespace {

// Every line delivered, with its prefix.
class Lines final : public foundation::logger::Logger {
 public:
  base::Error Close() override { return {}; }
  // Debug and Log lines are dropped, so the count of captured lines covers just Info and Error.
  void Debug(std::string_view) override {}
  void Error(std::string_view text) override { lines.emplace_back(text); }
  void Info(std::string_view text) override { lines.emplace_back(text); }
  void Log(std::string_view) override {}
  std::string Name() const override { return "lines"; }
  std::vector<std::string> lines;
};

TEST(ServiceFrame, DefaultsAndTags) {
  auto root = std::make_shared<foundation::logger::DefaultManager>("", nullptr);
  auto lines = std::make_shared<Lines>();
  root->AddLogger(lines);
  ResolveDescriptorServices services = ServiceDefaults(root, nullptr, "[x api]");
  ASSERT_NE(services.ZubAPI, nullptr);
  // The logger that comes back writes through the manager passed in, so the line reaches the
  // capturing logger with the tag in front. The search for a substring leaves room for other text
  // before the tag.
  services.Logger->Infof("hello");
  ASSERT_EQ(lines->lines.size(), 1u);
  EXPECT_NE(lines->lines[0].find("[x api] hello"), std::string::npos) << lines->lines[0];

  const ResolveDescriptorServices defaults = ServiceDefaults(nullptr, nullptr, "[y api]");
  EXPECT_NE(defaults.Logger, nullptr);
  EXPECT_NE(defaults.ZubAPI, nullptr);
  // This compares pointers: the fallback is the one process-wide manager, not a fresh one of equal
  // settings.
  EXPECT_EQ(LoggerOrDefault(nullptr), foundation::logger::Default());

  const EmbeddedDescriptor none;
  EXPECT_EQ(none.Project(), nullptr);
  EXPECT_EQ(none.Branch(), nullptr);
  // The message "x" names no object, so there is no commit to fetch and the original text comes
  // back wrapped.
  EXPECT_EQ(none.CheckErrorAndDeepen(base::Context::Background(), base::Error::New("x")).Message(),
            "could not get sha from error: x");
}

TEST(ServiceFrame, SixServicesBuildOnTheirDefaultsAndResolve) {
  testutil::TempDir tmp;
  auto store = zub::NewStore((tmp / "store").string());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  const base::Context bg = base::Context::Background();
  const ResolveDescriptorOpts opts;

  // Each resolution reaches the shared checks: a bad project id is refused.
  std::vector<std::pair<const char*, base::Error>> refusals;
  refusals.emplace_back("projects", projects::NewServiceWithOpts()->ResolveDescriptor(bg, *store, "nope", opts).error());
  refusals.emplace_back("commits", commits::NewServiceWithOpts()->ResolveDescriptor(bg, *store, "nope", opts).error());
  refusals.emplace_back("layers", layers::NewServiceWithOpts()->ResolveDescriptor(bg, *store, "nope", opts).error());
  refusals.emplace_back("branches", branches::NewServiceWithOpts()->ResolveDescriptor(bg, *store, "nope", opts).error());
  refusals.emplace_back("collections", collections::NewServiceWithOpts()
                                           ->ResolveDescriptor(bg, *store, "nope", foundation::api::Client{}, opts)
                                           .error());
  // The assets family returns a pair rather than a Result, because a descriptor and an error can
  // come together there. A refused id must therefore be checked on both halves.
  auto [asset, asset_err] = assets::NewServiceWithOpts()->ResolveDescriptor(bg, *store, "nope", opts);
  EXPECT_EQ(asset, nullptr);
  refusals.emplace_back("assets", asset_err);
  for (const auto& [family, err] : refusals) {
    SCOPED_TRACE(family);
    EXPECT_TRUE(base::Is(err, ErrProjectIDRequired)) << err.Message();
  }

  // A projects descriptor needs no project.
  auto projects = projects::NewServiceWithOpts();
  auto empty = projects->ResolveDescriptor(bg, *store, "", opts);
  // An assertion that ends the test here keeps the dereferences below from touching an empty
  // Result.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Store(), *store);
  EXPECT_EQ(empty->Project(), nullptr);
  EXPECT_EQ(empty->Resolved(), nullptr);
}

}  // namespace
}  // namespace desktopapi::apiutil
