#include <string>
#include <vector>

#include "base/stack_capture.h"
#include "varnel-cli/cmd/process.h"
#include "varneld/clients/rpc_runtime.h"

// Before every static initialiser of the program: the sentinels they make
// need no stack.
[[gnu::constructor(101)]] static void SkipStacksOfInitialisers() { base::CaptureStacks(false); }

int main(int argc, char** argv) {
  base::CaptureStacks(true);
  varneld::clients::UseReleaseLocking();
  // Before any thread starts, so that only the signal task takes them.
  cli::cmd::BlockTerminationSignals();
  cli::cmd::SetProcessArgs(std::vector<std::string>(argv, argv + argc));
  cli::cmd::Main(cli::cmd::DefaultBuildSettings());
}
