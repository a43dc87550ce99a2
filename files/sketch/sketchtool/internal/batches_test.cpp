/*
 * Runs the splitter over a table of id lists and compares both results of each batch, the argument
 * text and the running count of ids handled. Repeats must raise that count without opening a
 * batch.
 */
#include "files/sketch/sketchtool/internal/batches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace files::sketch::sketchtool::internal {
namespace {

TEST(Batches, RepeatsOpenNoBatchOfTheirOwn) {
  // A budget of 40 leaves room for two ten-letter ids: the opening is 9 characters and each id
  // adds 11, giving 31, while a third would give 42 and opens the next batch. An id of 40 letters
  // cannot fit at all, so it goes alone.
  const size_t budget = 40;
  const std::string oversized(budget, 'x');
  struct Case {
    std::string_view name;
    std::vector<std::string> ids;
    bool keep_repeats;
    std::vector<std::string> items;
    std::vector<size_t> handled;
  };
  const Case cases[] = {
      {"repeats", {"a", "b", "a"}, false, {"--items=\",a,b,\""}, {3}},
      {"repeats kept", {"a", "b", "a"}, true, {"--items=\",a,b,a,\""}, {3}},
      {"over budget then repeats", {"a", oversized, "a", oversized}, false,
       {"--items=\",a,\"", "--items=\"," + oversized + ",\""}, {1, 4}},
      {"over budget last", {oversized}, false, {"--items=\"," + oversized + ",\""}, {1}},
      {"over budget then a new id", {oversized, oversized, "b"}, false,
       {"--items=\"," + oversized + ",\"", "--items=\",b,\""}, {2, 3}},
      {"budget reached", {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc", "aaaaaaaaaa"}, false,
       {"--items=\",aaaaaaaaaa,bbbbbbbbbb,\"", "--items=\",cccccccccc,\""}, {2, 4}},
      {"none", {}, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> items;
    std::vector<size_t> handled;
    for (const Batch& batch : Batches(c.ids, budget, c.keep_repeats)) {
      items.push_back(batch.items);
      handled.push_back(batch.handled_after);
    }
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(handled, c.handled);
  }
}

}  // namespace
}  // namespace files::sketch::sketchtool::internal
