// The player's runtime host against the local demo service over real gRPC on loopback: a
// project opened by deep link arrives as a snapshot, edits submitted by a second client
// appear in the world in order, and a dropped stream reconnects and resumes from the right
// revision without applying anything twice.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "demo_service.h"
#include "nalvo/client/deep_links.h"
#include "nalvo/host/host_services.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/host/runtime_app_state.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/transport/grpc_client.h"
#include "stream_threads.h"

namespace nalvo::runtime {
namespace {

using namespace std::chrono_literals;

CookedSceneSnapshot scene() {
  CookedSceneSnapshot s;
  s.revision = 10;
  for (const char* path : {"/World/Crate", "/World/Ball"}) {
    CookedEntity e;
    e.entity_path = path;
    e.entity_id = make_stable_entity_id(path);
    e.components.push_back({make_component_type_id("Transform"), encode_transform_payload(Transform{})});
    s.entities.push_back(e);
  }
  return s;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::demo::DemoServiceConfig config;
    config.snapshot = scene();
    config.http_port = -1;
    config.required_token = "session-token";
    service = std::make_unique<vesk::demo::DemoService>(std::move(config));
    install_host_services(HostServices{&client, nullptr, nullptr, nullptr});
    std::lock_guard<std::mutex> lock(app_state().mutex);
    app_state().client_id = "linux-player-test";
    app_state().auth_token = "session-token";
  }
  void TearDown() override {
    stop_streams();
    join_streams();
    install_host_services(HostServices{});
    service.reset();
  }

  template <typename Condition>
  static bool wait_for(Condition condition, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(app_state().mutex);
        if (condition(app_state())) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  static float x_of(RuntimeAppState& s, const char* path) {
    const Transform* t = s.world.registry().try_get<Transform>(make_stable_entity_id(path));
    return t == nullptr ? -1.0f : t->translation[0];
  }

  // The second client: an authoring submit moving an entity along x.
  transport::SubmitEditResult move(const char* path, double x) {
    transport::ComponentEditOperation op;
    op.kind = 3;
    op.entity_path = path;
    op.component_type = "Transform";
    op.property_name = "translation";
    op.number_values = {x, 0, 0};
    transport::AuthoringScope scope;
    scope.auth_token = "session-token";
    return transport::submit_component_operations(service->grpc_address(), 0, {op}, "editor", "", scope);
  }

  transport::GrpcLiveUpdateClient client;
  std::unique_ptr<vesk::demo::DemoService> service;
};

TEST_F(EndToEnd, DeepLinkSnapshotLiveEditsAndReconnect) {
  const std::string link = "vesk://" + service->grpc_address() + "?p=demo&s=Scenes/Main.usda";
  const std::optional<client::ClientTarget> target = client::parse_deep_link(link, client::kHostedServiceBaseUrl);
  ASSERT_TRUE(target);
  ASSERT_EQ(target->address, service->grpc_address());
  sokol_renderer_connect_to_authoring(target->address, target->scene, target->workspace, target->project_id);
  ASSERT_TRUE(wait_for([](RuntimeAppState& s) { return !s.awaiting_first_snapshot && s.known_revision == 10; }));

  for (int i = 1; i <= 20; ++i) {
    const transport::SubmitEditResult ack = move("/World/Crate", i);
    ASSERT_TRUE(ack.accepted) << ack.message;
    ASSERT_EQ(ack.revision, 10u + i);
  }
  ASSERT_TRUE(wait_for([](RuntimeAppState& s) { return s.known_revision == 30; }));
  EXPECT_TRUE(wait_for([](RuntimeAppState& s) { return x_of(s, "/World/Crate") == 20.0f; }));
  EXPECT_EQ(service->runtime_streams_opened(), 1) << "every edit followed on: no resynchronisation";

  // The service drops the stream; the host reconnects and the fresh snapshot carries the
  // edits made meanwhile, once.
  service->drop_streams();
  ASSERT_TRUE(wait_for([](RuntimeAppState& s) { return s.connection_status.find("Connection failed") == 0; }));
  ASSERT_TRUE(move("/World/Ball", 5).accepted);
  ASSERT_TRUE(service->wait_for_runtime_streams(1, 30000));
  ASSERT_TRUE(wait_for([](RuntimeAppState& s) { return s.known_revision == 31 && x_of(s, "/World/Ball") == 5.0f; }));
  EXPECT_EQ(service->runtime_streams_opened(), 2);
  ASSERT_TRUE(move("/World/Ball", 6).accepted);
  ASSERT_TRUE(wait_for([](RuntimeAppState& s) { return s.known_revision == 32 && x_of(s, "/World/Ball") == 6.0f; }));
  std::lock_guard<std::mutex> lock(app_state().mutex);
  EXPECT_EQ(x_of(app_state(), "/World/Crate"), 20.0f);
}

// An out-of-order or damaged message leaves the world as it was and the host resynchronises
// from a fresh snapshot that holds the edit.
TEST_F(EndToEnd, RefusedMessagesKeepTheWorldConsistent) {
  sokol_renderer_connect_to_authoring(service->grpc_address(), "Scenes/Main.usda", "main", "demo");
  ASSERT_TRUE(wait_for([](RuntimeAppState& s) { return s.known_revision == 10; }));
  vesk::demo::DemoFaults faults;
  faults.skip_next = 1;
  faults.damage_next = 1;  // the first fault due is the damaged message, then the skipped one
  service->set_faults(faults);
  ASSERT_TRUE(move("/World/Crate", 1).accepted);
  ASSERT_TRUE(wait_for([](RuntimeAppState& s) { return s.known_revision == 11 && x_of(s, "/World/Crate") == 1.0f; }));
  ASSERT_TRUE(move("/World/Crate", 2).accepted);
  ASSERT_TRUE(wait_for([](RuntimeAppState& s) { return s.known_revision == 12 && x_of(s, "/World/Crate") == 2.0f; }));
  EXPECT_EQ(service->runtime_streams_opened(), 3) << "one resynchronisation per refused message";
}

}  // namespace
}  // namespace nalvo::runtime
