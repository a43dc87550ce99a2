// For the service tests: a project of a temporary store served by the whole
// RPC server on a loopback port, the generated stubs, a python3 grpcio client
// made from the schema, and varnel-cli run as the real program against the
// server through a stand-in of the service's start command.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "varneld/clients/stand_in_test.h"
#include "varneld/server/grpcsrv/internal/test_server.h"
#include "zubapi/internal/fixture_test.h"

namespace varneld::server::grpcsrv::internal {

class ServiceFixture : public zubapi::internal::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    core_ = std::make_shared<core::Core>();
    // The service holds a store of its own, as the program does: its calls
    // rewrite its user while the test commits through the fixture's store.
    core_->DefaultStore = std::make_shared<zub::Store>(*store_);
    core_->Version = "DEV";
    server_ = NewServer(core_);
    listener_ = std::make_unique<TestListener>(server_);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(listener_->port()),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    server_.Shutdown();
    listener_.reset();
  }

  // Runs python3 with the schema's generated modules beside `script`; `port`
  // is the server's.
  std::string PythonClient(const std::string& script) {
    const std::filesystem::path dir = tmp_ / "py";
    if (!std::filesystem::exists(dir / "commits_service_pb2.py")) {
      std::filesystem::create_directories(dir);
      testutil::MustRun("/usr/bin/python3 -m grpc_tools.protoc -I '" + clients::testing::ProtoDir().string() +
                            "' --python_out=. --grpc_python_out=. varnel.proto common.proto zub.proto "
                            "commits_service.proto assets_service.proto branches_service.proto",
                        dir);
    }
    testutil::WriteFileOrDie(dir / "client.py", "import grpc, json, sys\nsys.path.insert(0, '.')\n"
                                                "channel = grpc.insecure_channel('127.0.0.1:" +
                                                    std::to_string(listener_->port()) + "')\n" + script);
    return testutil::MustRun("/usr/bin/python3 client.py", dir);
  }

  // varnel-cli as user u1 on the fixture's store; with --varneld it reaches
  // this server, or the service program `varneld` when one is given. `env`
  // goes before the program's command line.
  testutil::CommandResult Cli(const std::vector<std::string>& args, std::string varneld = {},
                              const std::string& env = {}) {
    if (varneld.empty()) {
      if (!start_) {
        start_ = std::make_unique<clients::testing::StartCommand>(tmp_ / "bin" / "varneld");
        start_->PrintsPort(listener_->port());
      }
      varneld = start_->path().string();
    }
    std::string cmd = "export HOME='" + home_.string() + "' RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= VARNELD_BIN_PATH='" +
                      varneld + "' " + env + "; '" VARNEL_CLI_PATH "' --store '" + store_->StorePath +
                      "' --user-id u1 --user-name Una --user-email una@example.com";
    for (const auto& a : args) cmd += " '" + a + "'";
    return testutil::Run(cmd + " 2>&1", tmp_.path());
  }

  std::filesystem::path home_ = tmp_ / "home";
  std::shared_ptr<core::Core> core_;
  Server server_;
  std::unique_ptr<TestListener> listener_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<clients::testing::StartCommand> start_;
};

}  // namespace varneld::server::grpcsrv::internal
