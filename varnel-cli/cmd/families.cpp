#include "varnel-cli/cmd/families.h"

namespace cli::cmd {

void AddFamilies(Command& root) {
  // The families of projects, branches, commits, files, layers, assets,
  // collections, plug-ins, cache and utilities join here as they are built.
  AddProjectsCommands(root);
  AddFilesCommands(root);
  AddSystemCommands(root);
  AddReportCommand(root);
}

}  // namespace cli::cmd
