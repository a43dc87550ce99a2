// The command families of the root, in the order the tree adds them.
#pragma once

namespace cli::cmd {

class Command;

void AddFamilies(Command& root);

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
