// The command families of the root, in the order the tree adds them.
#pragma once

namespace cli::cmd {

class Command;

void AddFamilies(Command& root);

// One constructor per family.
void AddSystemCommands(Command& root);
void AddReportCommand(Command& root);
void AddFilesCommands(Command& root);
void AddProjectsCommands(Command& root);

}  // namespace cli::cmd
