// The Fetch wrapper of the service client reading 100,000 fetch-progress
// records and the final record from a server in this program, against a bare
// loop over the generated reader on the same stream and connection (the RPC
// library's floor). Prints the time ratio and the peak memory.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

#include "bench/internal/timing.h"
#include "varneld/clients/client.h"
#include "varneld/clients/projects.h"
#include "varneld/proto/projects_service.grpc.pb.h"

namespace {

constexpr int kRecords = 100000;

// Streams `kRecords` progress messages and one final message per call, without looking at the
// request, so both readers receive identical data.
class FetchService final : public varneld::ProjectsService::Service {
  grpc::Status Fetch(grpc::ServerContext*, const varneld::ProjectsFetchRequest*,
                     grpc::ServerWriter<varneld::ProjectsFetchResponse>* writer) override {
    // One message is reused: the constant fields are set once and the loop rewrites just the three
    // that change, which keeps the server's own share of the time small.
    varneld::ProjectsFetchResponse progress;
    varneld::FetchProgress* p = progress.mutable_fetch_progress();
    p->set_total_items(3);
    p->set_current_item_type(varneld::branch);
    p->set_current_item_source("receiving objects");
    p->set_current_item_downloading(true);
    for (int i = 0; i < kRecords; ++i) {
      p->set_current_item_number(static_cast<uint32_t>(i));
      // Record 50,000 reports 50 percent; the last, 99,999, stays just below 100.
      p->set_current_item_percent_complete(static_cast<float>(i) * 100.0f / kRecords);
      p->set_current_item_bytes_received(static_cast<uint64_t>(i) * 4096);
      // Write returns false once the stream is broken, for example when the client has gone, so
      // the remaining records are not produced.
      if (!writer->Write(progress)) return grpc::Status::CANCELLED;
    }
    varneld::ProjectsFetchResponse last;
    // The mutable accessor marks the empty submessage as present, which is what makes this the
    // final record.
    last.mutable_final_response();
    writer->Write(last);
    return grpc::Status::OK;
  }
};

}  // namespace

int main() {
  FetchService service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 asks for a free port; gRPC stores the chosen number in `port` during BuildAndStart, so
  // it is valid only after that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::printf("the bench server did not start\n");
    return 1;
  }
  // One connection for both, with the client's interceptors.
  auto conn = varneld::clients::Connect(port);
  auto stub = varneld::ProjectsService::NewStub(conn);
  auto client = varneld::clients::NewProjectsClient(conn);
  varneld::Config config;
  config.set_store_path("/store");

  int64_t bare_seen = 0, wrapper_seen = 0;
  // A ClientContext serves a single call, so each run makes a new one.
  auto bare = [&] {
    varneld::ProjectsFetchRequest request;
    *request.mutable_config() = config;
    request.set_project_id("p");
    grpc::ClientContext ctx;
    auto reader = stub->Fetch(&ctx, request);
    varneld::ProjectsFetchResponse r;
    bare_seen = 0;
    while (reader->Read(&r)) {
      // The final record has no fetch progress and adds 0: of 100,001 messages read, 100,000
      // count.
      bare_seen += r.has_fetch_progress();
    }
    (void)reader->Finish();
  };
  // Counts callbacks whose item type arrived non-empty. An error sets -1, which can never equal
  // `kRecords`, so the check below fails.
  auto wrapped = [&] {
    wrapper_seen = 0;
    auto out = client->Fetch({}, {.Config = &config,
                                  .ProjectID = "p",
                                  .OnProgress = [&](const desktopapi::apiutil::EntityBeingFetched& e,
                                                    int64_t) { wrapper_seen += !e.Type.empty(); }});
    if (!out) wrapper_seen = -1;
  };

  // Run before `base_peak` is taken, so connection set-up enters neither the times nor the
  // reported growth.
  bare();  // warms the connection
  const long base_peak = bench::PeakKiB();
  double bare_s = 1e9, wrapper_s = 1e9;
  for (int round = 0; round < 5; ++round) {
    bare_s = std::min(bare_s, bench::BestSeconds(1, bare));
    wrapper_s = std::min(wrapper_s, bench::BestSeconds(1, wrapped));
  }
  const long peak = bench::PeakKiB();
  // Both counters restart in each run, so these are the counts of the last round.
  if (bare_seen != kRecords || wrapper_seen != kRecords) {
    std::printf("records lost: bare %lld, wrapper %lld of %d\n", static_cast<long long>(bare_seen),
                static_cast<long long>(wrapper_seen), kRecords);
    return 1;
  }
  std::printf("Fetch of %d progress records: wrapper %.3f s, bare reader %.3f s: %.2fx the library's floor\n", kRecords,
              wrapper_s, bare_s, wrapper_s / bare_s);
  std::printf("peak memory %ld KiB (%ld KiB over the warm-up)\n", peak, peak - base_peak);
  server->Shutdown();
  return 0;
}
