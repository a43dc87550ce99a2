// The service road of a command-line fixture: the commands run with
// --varneld, and the start command's stand-in names the port of the server
// this process serves over the fixture's store.
#pragma once

#include <stdlib.h>

#include <memory>

#include "varnel-cli/cmd/internal/files_fixture_test.h"
#include "varneld/clients/stand_in_test.h"
#include "varneld/server/grpcsrv/internal/test_server.h"
#include "varneld/server/grpcsrv/server.h"

namespace varneld::server::grpcsrv::internal {

template <class Fixture>
class ServedRoad : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // The service works here: its plug-in clients are found as the program
    // finds them.
    setenv("HOME", this->home_.c_str(), 1);
    auto core = std::make_shared<core::Core>();
    core->DefaultStore = std::make_shared<zub::Store>(*this->store_);  // the service's own, as the program's
    core->Version = "DEV";
    server_ = NewServer(core);
    listener_ = std::make_unique<TestListener>(server_);
    start_ = std::make_unique<varneld::clients::testing::StartCommand>(this->tmp_ / "bin" / "varneld");
    start_->PrintsPort(listener_->port());
    this->road_ = {"--varneld"};
    this->road_env_ += " VARNELD_BIN_PATH=" + cli::cmd::filestest::Quoted(start_->path().string());
  }
  void TearDown() override {
    server_.Shutdown();
    listener_.reset();
  }

  Server server_;
  std::unique_ptr<TestListener> listener_;
  std::unique_ptr<varneld::clients::testing::StartCommand> start_;
};

}  // namespace varneld::server::grpcsrv::internal
