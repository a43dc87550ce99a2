#include <string>
#include <vector>

#include "varnel-cli/cmd/process.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal task takes them.
  cli::cmd::BlockTerminationSignals();
  cli::cmd::SetProcessArgs(std::vector<std::string>(argv, argv + argc));
  cli::cmd::Main(cli::cmd::DefaultBuildSettings());
}
