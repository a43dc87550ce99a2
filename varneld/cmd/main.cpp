#include <string>
#include <vector>

#include "varneld/cmd/cmd.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal task takes them.
  varneld::cmd::BlockShutdownSignals();
  varneld::cmd::StartSignalTask();
  varneld::cmd::Main(std::vector<std::string>(argv, argv + argc), varneld::cmd::BuildSettings());
}
