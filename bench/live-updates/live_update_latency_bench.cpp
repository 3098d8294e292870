// Latency from a submit by a second client to the edit being applied in the player's world
// (the runtime host's stream thread, over gRPC on loopback through the demo service), over
// 1,000 edits: median and 99th percentile. Beside it, in the same run, the floor of the
// transport: a bare unary gRPC call to the same service. The ratio says what the submit,
// the broadcast, the stream and the application add to one round trip.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "../support/outcome.h"
#include "demo_service.h"
#include "nalvo/host/host_services.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/host/runtime_app_state.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/transport/grpc_client.h"
#include "stream_threads.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace nalvo;

// The gRPC client, noting when each edit has been applied to the world.
class TimedClient final : public transport::LiveUpdateClient {
 public:
  // Hands the stream to the inner client and wraps only the live edit callback. The wrapper holds
  // on_live_edit by reference, so it may run only while this call is still active.
  bool stream_runtime_updates(const std::string& endpoint, const std::string& scene_uri,
                              const std::function<void(const CookedSceneSnapshot&)>& on_snapshot,
                              const std::function<bool(const LiveEditPatch&)>& on_live_edit,
                              const std::function<void(const AuthoringPreviewPatch&)>& on_preview,
                              transport::StopFlag stop, bool log_failures,
                              const std::function<void(const transport::StreamFailure&)>& on_failure,
                              const std::string& workspace, transport::RuntimeStreamOptions options) override {
    return inner.stream_runtime_updates(
        endpoint, scene_uri, on_snapshot,
        [this, &on_live_edit](const LiveEditPatch& patch) {
          // The host's callback runs first and outside the lock, so the time taken below includes
          // its work and a waiting benchmark thread does not hold it up. Revision and time are
          // then written under one lock, so a reader gets a matching pair.
          const bool applied = on_live_edit(patch);
          std::lock_guard<std::mutex> lock(mutex);
          applied_revision = patch.revision;
          applied_at = Clock::now();
          changed.notify_all();
          return applied;
        },
        on_preview, std::move(stop), log_failures, on_failure, workspace, std::move(options));
  }
  // Returns at once without opening a stream, as the measurement needs only the runtime stream.
  bool stream_tool_state(const std::string&, const std::string&, const std::function<void(const transport::ToolSelection&)>&,
                         const std::function<void(const transport::ToolStageChanged&)>&,
                         const std::function<void(const transport::ToolProjectChanged&)>&, transport::StopFlag,
                         const std::string&, const std::string&) override {
    return true;
  }
  void set_authorization_bearer_token(std::string token) override { inner.set_authorization_bearer_token(token); }
  transport::SubmitEditResult submit_authoring_preview(const std::string& e, const AuthoringPreviewPatch& p) override {
    return inner.submit_authoring_preview(e, p);
  }
  transport::SubmitEditResult submit_component_operations(const std::string& e, std::uint64_t b,
                                                          const std::vector<transport::ComponentEditOperation>& o,
                                                          const std::string& a, const std::string& w,
                                                          const transport::AuthoringScope& s) override {
    return inner.submit_component_operations(e, b, o, a, w, s);
  }

  // Waits up to ten seconds for an edit with this revision or a later one. The predicate is
  // checked before sleeping, so an edit applied before the call is not missed. The time returned
  // belongs to the newest edit noted, which is the awaited one because the benchmark submits one
  // at a time. On a timeout it returns false and leaves the argument alone.
  bool wait_applied(std::uint64_t revision, Clock::time_point& at) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return applied_revision >= revision; })) return false;
    at = applied_at;
    return true;
  }

  transport::GrpcLiveUpdateClient inner;
  std::mutex mutex;
  std::condition_variable changed;
  // Set by live edits only, not by the snapshot; 0 until the first edit arrives.
  std::uint64_t applied_revision = 0;
  Clock::time_point applied_at;
};

// Picks the nearest rank of a sorted copy. With 1,000 values, 0.5 gives 0.5 * 999 + 0.5 = 500, so
// index 500, and 0.99 gives 989.51, cut to index 989. The list must not be empty, since size() - 1
// would wrap around.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_SubmitToAppliedLatency(benchmark::State& state) {
  CookedSceneSnapshot scene;
  scene.revision = 1;
  CookedEntity crate;
  crate.entity_path = "/World/Crate";
  crate.entity_id = make_stable_entity_id(crate.entity_path);
  // The crate starts with a default Transform, the component whose translation the edits below
  // set.
  crate.components.push_back({make_component_type_id("Transform"), encode_transform_payload(Transform{})});
  scene.entities.push_back(crate);
  vesk::demo::DemoServiceConfig config;
  config.snapshot = scene;
  config.http_port = -1;
  vesk::demo::DemoService service(std::move(config));
  TimedClient client;
  // The client is installed before connecting, so that the stream goes through it and its edits
  // are noted.
  runtime::install_host_services(runtime::HostServices{&client, nullptr, nullptr, nullptr});
  runtime::sokol_renderer_connect_to_authoring(service.grpc_address(), "Scenes/Main.usda", "main", "demo");
  // Timing starts only after the first snapshot has arrived, so loading the scene does not count
  // towards the first edit. The lock is released at the end of each pass, which lets the stream
  // thread in to clear the flag.
  while (true) {
    std::lock_guard<std::mutex> lock(runtime::app_state().mutex);
    if (!runtime::app_state().awaiting_first_snapshot) break;
  }
  transport::ComponentEditOperation op;
  op.kind = 3;
  op.entity_path = "/World/Crate";
  op.component_type = "Transform";
  op.property_name = "translation";

  std::vector<double> latency_ms, unary_ms;
  for (auto _ : state) {
    latency_ms.clear();
    unary_ms.clear();
    for (int i = 0; i < 1000; ++i) {
      // Only the value changes between submits; x runs from 0 to 999, so no two edits in a pass
      // are alike.
      op.number_values = {static_cast<double>(i), 0, 0};
      const Clock::time_point start = Clock::now();
      const transport::SubmitEditResult ack =
          transport::submit_component_operations(service.grpc_address(), 0, {op}, "bench", "", {});
      Clock::time_point applied;
      // The revision in the acknowledgement ties the submit to its edit on the stream. A rejected
      // submit ends the loop without waiting.
      if (!ack.accepted || !client.wait_applied(ack.revision, applied)) {
        state.SkipWithError("an edit was not applied");
        break;
      }
      // The end point is the moment noted on the stream thread, not the return of the wait. If the
      // edit is applied 0.8 ms after the start and the acknowledgement returns at 1.1 ms, the
      // sample is 0.8 ms.
      latency_ms.push_back(std::chrono::duration<double, std::milli>(applied - start).count());
      // The bare call follows each edit directly, so both sample sets are taken under the same
      // load.
      const Clock::time_point unary_start = Clock::now();
      (void)transport::list_runtimes(service.grpc_address(), "", "", "");
      unary_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - unary_start).count());
    }
  }
  // The order matters: streams are told to stop, then joined, and only then is the client taken
  // out, so no stream thread still uses it. Client and service are locals, so this has to finish
  // before the function returns, also after a failed edit.
  runtime::stop_streams();
  runtime::join_streams();
  runtime::install_host_services(runtime::HostServices{});
  if (latency_ms.empty()) return;
  const double median = percentile(latency_ms, 0.5), p99 = percentile(latency_ms, 0.99);
  const double unary_median = percentile(unary_ms, 0.5);
  state.counters["median_ms"] = median;
  state.counters["p99_ms"] = p99;
  state.counters["unary_rpc_median_ms"] = unary_median;
  // A median of 1.2 ms against a bare call of 0.4 ms gives 3.0: the whole path costs three round
  // trips.
  state.counters["ratio_to_unary"] = median / unary_median;
  std::printf("submit to applied over %zu edits: median %.3f ms, p99 %.3f ms; bare unary gRPC call median %.3f ms; "
              "ratio %.2f\n",
              latency_ms.size(), median, p99, unary_median, median / unary_median);
}
// One iteration already holds all 1,000 edits, so the time the framework prints is that of the
// whole pass; the latencies are in the counters.
BENCHMARK(BM_SubmitToAppliedLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A benchmark that fails ends the program with a nonzero status.
int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
