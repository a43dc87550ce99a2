// The command families of the root, in the order the tree adds them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli::cmd {

class Command;
class Tree;

// Every family, in the order of the root's listing.
void AddFamilies(Command& root);
// The families a command line can reach: those it names (arguments before
// "--"), none for a version request alone, and every family where it names
// none or where a family's name may be a global flag's value, so that the
// root's listing stays whole. Building every family was a sixth of each
// command's start-up.
void AddFamilies(Tree& tree, const std::vector<std::string>& args);

// Of the members of a family (their command names): those that the command
// line AddFamilies builds for names, by the same rule as the families; none
// (all are built) where it names none, or where it builds every family.
std::optional<std::vector<bool>> NamedMembers(std::span<const std::string_view> names);

// Builds the members of a family that NamedMembers leaves, in their order:
// `add` of each whose `name` it names, or of all.
template <class Member, class Add>
void AddMembers(std::span<const Member> members, const Add& add) {
  std::vector<std::string_view> names;
  for (const Member& m : members) names.push_back(m.name);
  const std::optional<std::vector<bool>> named = NamedMembers(names);
  for (size_t i = 0; i < members.size(); ++i) {
    if (!named || (*named)[i]) add(members[i]);
  }
}

// One constructor per family.
void AddSystemCommands(Command& root);
void AddReportCommand(Command& root);
void AddBranchesCommands(Command& root);
void AddCommitsCommands(Command& root);
void AddFilesCommands(Command& root);
void AddLayersCommands(Command& root);
void AddAssetsCommands(Command& root);
void AddCollectionsCommands(Command& root);
void AddProjectsCommands(Command& root);
void AddCacheCommands(Command& root);
void AddUtilCommands(Command& root);
void AddPluginCommands(Command& root);

}  // namespace cli::cmd
