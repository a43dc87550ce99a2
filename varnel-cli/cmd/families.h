// The command families of the root, in the order the tree adds them.
#pragma once

#include <string>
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
