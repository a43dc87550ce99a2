#include "varnel-cli/cmd/families.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "varnel-cli/cmd/command.h"

namespace cli::cmd {
namespace {

struct Family {
  std::string_view name;  // the root command it adds
  void (*add)(Command& root);
};

// The families of projects, branches, commits, files, layers, assets,
// collections, plug-ins, cache and utilities join here as they are built.
constexpr Family kFamilies[] = {
    {"projects", AddProjectsCommands},
    {"branches", AddBranchesCommands},
    {"commits", AddCommitsCommands},
    {"files", AddFilesCommands},
    {"layers", AddLayersCommands},
    {"assets", AddAssetsCommands},
    {"collections", AddCollectionsCommands},
    {"plugin", AddPluginCommands},
    {"cache", AddCacheCommands},
    {"util", AddUtilCommands},
    {"system", AddSystemCommands},
    {"report", AddReportCommand},
};

}  // namespace

void AddFamilies(Command& root) {
  for (const Family& family : kFamilies) family.add(root);
}

void AddFamilies(Tree& tree, const std::vector<std::string>& args) {
  const auto end = std::find(args.begin(), args.end(), "--");
  if (args.begin() != end &&
      std::all_of(args.begin(), end, [](const std::string& a) { return a == "-v" || a == "--version"; })) {
    return;
  }
  bool named[std::size(kFamilies)] = {};
  bool any = false;
  for (auto it = args.begin(); it != end; ++it) {
    for (size_t i = 0; i < std::size(kFamilies); ++i) {
      if (*it != kFamilies[i].name) continue;
      // "-S files" may list the root's families: build them all.
      if (it != args.begin() && tree.TakesValue(*std::prev(it))) return AddFamilies(tree.Root());
      named[i] = any = true;
    }
  }
  if (!any) return AddFamilies(tree.Root());
  for (size_t i = 0; i < std::size(kFamilies); ++i) {
    if (named[i]) kFamilies[i].add(tree.Root());
  }
}

}  // namespace cli::cmd
