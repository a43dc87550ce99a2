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

// The command line whose families AddFamilies is building; null otherwise
// (every member is built).
struct CommandLine {
  const Tree* tree;
  const std::vector<std::string>* args;
};
const CommandLine* g_building = nullptr;

// Which of `names` the words before "--" name; none where they name none,
// or where one of them stands after a global flag that takes it as its value
// ("-S files" may list the root's families; "files -S list" the files').
std::optional<std::vector<bool>> Named(const CommandLine& line, std::span<const std::string_view> names) {
  const std::vector<std::string>& args = *line.args;
  const auto end = std::find(args.begin(), args.end(), "--");
  std::vector<bool> named(names.size());
  bool any = false;
  for (auto it = args.begin(); it != end; ++it) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (*it != names[i]) continue;
      if (it != args.begin() && line.tree->TakesValue(*std::prev(it))) return std::nullopt;
      named[i] = any = true;
    }
  }
  if (!any) return std::nullopt;
  return named;
}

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
  std::string_view names[std::size(kFamilies)];
  for (size_t i = 0; i < std::size(kFamilies); ++i) names[i] = kFamilies[i].name;
  const CommandLine line{&tree, &args};
  const std::optional<std::vector<bool>> named = Named(line, names);
  if (!named) return AddFamilies(tree.Root());
  g_building = &line;
  for (size_t i = 0; i < std::size(kFamilies); ++i) {
    if ((*named)[i]) kFamilies[i].add(tree.Root());
  }
  g_building = nullptr;
}

std::optional<std::vector<bool>> NamedMembers(std::span<const std::string_view> names) {
  if (g_building == nullptr) return std::nullopt;
  return Named(*g_building, names);
}

}  // namespace cli::cmd
