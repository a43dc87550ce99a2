// The service's RPC server under load: 8 client threads make 20,000 Pings
// and 2,000 NotifyHasChanges streams (no plug-in running, so each stream is
// its final message alone) through the whole chain the program serves with
// (Build and Serve: the one-port multiplexer, the interceptors, tracing, the
// handlers), against a bare grpc++ ServerBuilder server of the same services
// whose handlers only answer. Each side runs in a child process of its own,
// so its wall time and peak memory are its own. Prints the time ratio and
// the peak memory. `grpcsrv_calls_bench full` or `... bare` runs that side
// once in this process, for a profiler or an instruction counter.
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/internal/service_side.h"
#include "bench/internal/timing.h"
#include "varneld/config/config.h"
#include "varneld/proto/meta_service.grpc.pb.h"
#include "varneld/proto/projects_service.grpc.pb.h"
#include "varneld/server/server.h"

namespace {

namespace fs = std::filesystem;
constexpr int kThreads = 8;
constexpr int kPings = 20000;
constexpr int kStreams = 2000;
constexpr size_t kRounds = 3;

fs::path PrivateHome() { return bench::PrivateHome("/tmp/grpcsrv-calls-bench-XXXXXX"); }

// Each call's limits: 60 s, waiting out a connection attempt that failed
// (a loaded machine refuses one now and then) instead of failing the run.
void Limit(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  context.set_wait_for_ready(true);
}

const char* side = "";

bool Failed(const char* call, const grpc::Status& status) {
  std::fprintf(stderr, "%s, %s: %d %s\n", side, call, static_cast<int>(status.error_code()), status.error_message().c_str());
  return false;
}

// One thread's share of the calls, on a channel of its own.
bool CallerShare(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  auto meta = varneld::MetaService::NewStub(channel);
  auto projects = varneld::ProjectsService::NewStub(channel);
  for (int i = 0; i < kPings / kThreads; ++i) {
    grpc::ClientContext context;
    Limit(context);
    varneld::MetaPingRequest request;
    varneld::MetaPingResponse response;
    const grpc::Status status = meta->Ping(&context, request, &response);
    if (!status.ok() || !response.pong()) return Failed("Ping", status);
  }
  for (int i = 0; i < kStreams / kThreads; ++i) {
    grpc::ClientContext context;
    Limit(context);
    varneld::ProjectsNotifyHasChangesRequest request;
    request.set_project_id("p1");
    request.add_file_ids("*");
    auto reader = projects->NotifyHasChanges(&context, request);
    varneld::ProjectsNotifyHasChangesResponse response;
    int finals = 0;
    while (reader->Read(&response)) finals += response.has_final_response() ? 1 : 0;
    const grpc::Status status = reader->Finish();
    if (!status.ok() || finals != 1) return Failed("NotifyHasChanges", status);
  }
  return true;
}

// All callers at once; seconds from the first call to the last answer.
bool Callers(int port, double& seconds) {
  std::atomic<bool> ok{true};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (!CallerShare(port)) ok = false;
    });
  }
  for (auto& t : threads) t.join();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok;
}

// The service as the program assembles it.
int FullChain(double& seconds) {
  side = "full chain";
  const fs::path home = PrivateHome();
  auto config = varneld::config::NewWithVarnelDir("bench", home / "varnel", (home / "store").string(), "bench", 0);
  auto server = varneld::server::Build(*config);
  if (!server) {
    std::fprintf(stderr, "build: %s\n", server.error().Message().c_str());
    return 1;
  }
  // Serve takes the listener over: its port is read before.
  const int port = bench::LocalPort((*server)->Listener);
  std::thread serving([&] { (*server)->Serve(); });
  const bool ok = Callers(port, seconds);
  (*server)->Shutdown();
  serving.join();
  fs::remove_all(home);
  return ok ? 0 : 1;
}

class BareMeta final : public varneld::MetaService::Service {
  grpc::Status Ping(grpc::ServerContext*, const varneld::MetaPingRequest*,
                    varneld::MetaPingResponse* response) override {
    response->set_pong(true);
    return grpc::Status::OK;
  }
};

class BareProjects final : public varneld::ProjectsService::Service {
  grpc::Status NotifyHasChanges(grpc::ServerContext*, const varneld::ProjectsNotifyHasChangesRequest*,
                                grpc::ServerWriter<varneld::ProjectsNotifyHasChangesResponse>* writer) override {
    varneld::ProjectsNotifyHasChangesResponse response;
    response.mutable_final_response();
    writer->Write(response);
    return grpc::Status::OK;
  }
};

int Bare(double& seconds) {
  side = "bare";
  BareMeta meta;
  BareProjects projects;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&meta);
  builder.RegisterService(&projects);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
  const bool ok = Callers(port, seconds);
  server->Shutdown();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "full") == 0 || std::strcmp(argv[1], "bare") == 0)) {
    double seconds = 0;
    const int rc = std::strcmp(argv[1], "full") == 0 ? FullChain(seconds) : Bare(seconds);
    std::printf("%s: %.3f s\n", argv[1], seconds);
    return rc;
  }
  // The sides take turns, so a shared machine's load falls on both alike.
  bench::BestOfRuns full, bare;
  for (size_t round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      full.Add(bench::MeasureTimedChild(FullChain));
      bare.Add(bench::MeasureTimedChild(Bare));
    } else {
      bare.Add(bench::MeasureTimedChild(Bare));
      full.Add(bench::MeasureTimedChild(FullChain));
    }
  }
  if (!full.run.ok || !bare.run.ok) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("%d threads, %d Pings and %d streams, best of %zu rounds\n", kThreads, kPings, kStreams, kRounds);
  std::printf("full chain vs bare grpc++: %.3f s against %.3f s, ratio %.2fx; peak memory %ld KiB against %ld KiB (%.2fx)\n",
              full.run.seconds, bare.run.seconds, full.run.seconds / bare.run.seconds, full.run.peak_kib,
              bare.run.peak_kib, static_cast<double>(full.run.peak_kib) / static_cast<double>(bare.run.peak_kib));
  return 0;
}
