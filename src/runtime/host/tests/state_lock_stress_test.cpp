// The runtime state lock under load: the frame renders and ticks a scene of moving bodies
// while the runtime stream thread applies a steady flow of snapshots, patches, previews and
// control requests, the tool stream runs, and the main thread interleaves control, selection
// and pointer entries. Any deadlock ends in the test's time-out; the sanitizers catch
// misuse of memory shared between the threads.
//
// NALVO_HOST_STRESS_FRAMES sets the number of frames: 2,000 by default, a few seconds;
// run 10,000 or more by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "frame_driver.h"
#include "host_fixture.h"
#include "nalvo/host/pointer_input.h"
#include "nalvo/host/renderer_hooks.h"
#include "nalvo/host/runtime_control.h"
#include "nalvo/host/selection.h"
#include "renderer_fakes.h"
#include "renderer_resources.h"

namespace nalvo::runtime::testing {
namespace {

using nalvo::test::box_body_record;

constexpr int kEntities = 48;

std::string entity_name(int i) { return "Crate" + std::to_string(i); }

CookedSceneSnapshot stress_scene(std::uint64_t revision) {
  SceneBuilder scene;
  scene.revision(revision);
  scene.entity("Floor", std::nullopt,
               {transform_record(0, -0.5f, 0), render_shape_record(0, {0.5f, 0.5f, 0.5f, 1}, {40, 1, 40}),
                box_body_record(0, {40, 1, 40})});
  for (int i = 0; i < kEntities; ++i) {
    scene.entity(entity_name(i), std::nullopt,
                 {transform_record(static_cast<float>(i % 8) * 2.0f - 8.0f, 0.25f, static_cast<float>(i / 8) * 2.0f - 6.0f),
                  render_shape_record(0, {1, 0.5f, 0.2f, 1}, {0.5f, 0.5f, 0.5f}), box_body_record(1, {0.5f, 0.5f, 0.5f})});
  }
  return scene.build();
}

int frame_count() {
  const char* text = std::getenv("NALVO_HOST_STRESS_FRAMES");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 2000;
}

// What the test and its sessions tell each other. Once `settle` is raised, no session asks
// for a reconnect any more, and the first to see it in its loop raises `settled`: its snapshot
// is in, and no other snapshot restarts the simulation tick before the streams stop.
struct StreamFlow {
  std::atomic<std::uint64_t> revision{1};
  std::atomic<int> applied{0};
  std::atomic<int> attempts{0};
  std::atomic<bool> settle{false};
  std::atomic<bool> settled{false};
};

// Streams until stopped: a snapshot, then patches moving crates, previews of a remote drag,
// control requests, and now and then a revision gap that makes the host reconnect.
FakeLiveUpdates::Session busy_session(StreamFlow& flow) {
  FakeLiveUpdates::Session session;
  session.run = [&](const auto& on_snapshot, const auto& on_patch, const auto& on_preview, const auto& on_failure,
                    const transport::StopFlag& stop, const transport::RuntimeStreamOptions& options) {
    std::atomic<std::uint64_t>& revision = flow.revision;
    ++flow.attempts;
    on_snapshot(stress_scene(revision.load()));
    std::uint64_t step = 0;
    while (!stop->load()) {
      if (flow.settle.load()) flow.settled = true;
      ++step;
      LiveEditPatch patch;
      patch.base_revision = revision.load();
      patch.revision = patch.base_revision + 1;
      const int moved = static_cast<int>(step % kEntities);
      patch.replace_components.push_back(
          {id_of(entity_name(moved)), transform_record(static_cast<float>(step % 7), 3.0f, static_cast<float>(step % 3))});
      if (step % 50 == 0) patch.preserve_simulation_state = true;
      if (on_patch(patch)) {
        revision = patch.revision;
        ++flow.applied;
      }
      AuthoringPreviewPatch preview;
      preview.session_id = "remote-drag";
      preview.source_client_id = "someone-else";
      preview.base_revision = revision.load();
      preview.sequence = step;
      preview.phase = step % 40 == 39 ? AuthoringPreviewPhase::End : AuthoringPreviewPhase::Update;
      preview.replace_components.push_back({id_of(entity_name(3)), transform_record(0, 2.0f + (step % 10) * 0.1f, 0)});
      on_preview(preview);
      if (step % 25 == 0) {
        transport::RuntimeControlRequest query;
        query.kind = kRuntimeControlQuery;
        query.max_entities = 16;
        options.control_handler(query);
      }
      if (step % 400 == 0 && !flow.settle.load()) {
        on_failure(transport::StreamFailure{0, "revision_gap", "resync"});
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
  };
  return session;
}

class StateLockStress : public HostTest {};

TEST_F(StateLockStress, StreamThreadsAndFramesShareTheStateWithoutRaceOrDeadlock) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  StreamFlow flow;
  for (int i = 0; i < 64; ++i) live_updates.add_session(busy_session(flow));

  nalvo::render::testing::FakeServices fakes;
  nalvo::render::RendererServices services = fakes.services();
  services.host = &renderer_host();
  services.world = &renderer_world();
  nalvo::render::install_renderer_services(services);
  HostFrameStages stages;
  nalvo::render::install_renderer_stages(&stages);
  nalvo::render::set_renderer_gpu_backend(SG_BACKEND_RECORDING);

  nalvo::render::SokolRendererConfig config;
  config.service_address = "127.0.0.1:50051";
  config.scene = "demo/stress.usda";
  config.client_id = "stress";
  config.tool_mode = true;
  config.simulation_enabled = true;
  config.connect_at_start = true;
  config.live_edit = true;
  std::atomic<int> selection_reports{0};
  SokolRendererCallbacks callbacks;
  callbacks.on_selection_changed = [&](const std::vector<std::string>&) { ++selection_reports; };
  callbacks.on_gizmo_preview = [](std::span<const std::uint8_t>, bool) {};
  config.callbacks = callbacks;
  nalvo::render::sokol_renderer_init(config, sg_environment{}, 320, 200);
  with_lock([](RuntimeAppState& s) {
    s.simulation_playing = true;
    s.world.set_simulation_enabled(true);
    return 0;
  });

  sg_pass pass{};
  pass.swapchain.width = 320;
  pass.swapchain.height = 200;
  const int frames = frame_count();
  for (int frame = 0; frame < frames; ++frame) {
    nalvo::render::sokol_renderer_draw_to_pass(pass, 320, 200, 1.0f / 60.0f);
    if (frame % 200 == 0) sg_recording_clear();
    switch (frame % 97) {
      case 10: sokol_renderer_set_selection_paths({"/World/" + entity_name(frame % kEntities)}); break;
      case 20: sokol_renderer_pointer_move(160, 100, 0); break;
      case 30: sokol_renderer_camera_gesture(SokolCameraGesture::Orbit, 3, 1); break;
      case 40: sokol_renderer_property_preview("/World/Crate1", "RenderShape", "color", "1, 0, 0", false); break;
      case 50: {
        SokolRuntimeControlRequest step;
        step.kind = kRuntimeControlStep;
        step.step_count = 2;
        sokol_renderer_runtime_control(step);
        SokolRuntimeControlRequest resume;
        resume.kind = kRuntimeControlResume;
        sokol_renderer_runtime_control(resume);
        break;
      }
      case 60: sokol_renderer_pointer_down(150, 90, 0, 0); sokol_renderer_pointer_up(150, 90, 0, 0); break;
      case 70: sokol_renderer_set_simulation_state(true, false); break;
      case 80: sokol_renderer_frame(SokolFrameTarget::All); break;
      default: break;
    }
  }
  // Every snapshot, the one of each reconnect too, restarts the simulation tick, and on a busy
  // machine the stream thread may not even have been scheduled during the fixed frames. So
  // the reconnects end here, and frames go on until a session streams on without them after
  // one of its patches arrived; then no snapshot comes between the frames below and the end.
  flow.settle = true;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       (flow.applied.load() == 0 || !flow.settled.load()) && std::chrono::steady_clock::now() < deadline;) {
    nalvo::render::sokol_renderer_draw_to_pass(pass, 320, 200, 1.0f / 60.0f);
    sg_recording_clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool settled = flow.settled.load();
  EXPECT_TRUE(settled) << "the stream never went on without reconnecting";

  // The controls above end with the simulation playing (a step is always followed by a
  // resume): each frame now ticks the bodies once, while patches and previews keep coming.
  EXPECT_FALSE(sokol_renderer_runtime_paused());
  constexpr std::uint64_t kPlayingFrames = 8;
  const auto tick_now = [] { return with_lock([](RuntimeAppState& s) { return s.world.simulation_tick(); }); };
  const std::uint64_t tick_before = tick_now();
  for (std::uint64_t frame = 0; frame < kPlayingFrames; ++frame) {
    nalvo::render::sokol_renderer_draw_to_pass(pass, 320, 200, 1.0f / 60.0f);
  }
  const std::uint64_t tick_after = tick_now();
  if (settled) {
    EXPECT_EQ(tick_after, tick_before + kPlayingFrames) << "a frame of the playing simulation did not tick";
  }
  nalvo::render::sokol_renderer_shutdown();

  EXPECT_GT(flow.applied.load(), 0) << "no patch reached the world";
  EXPECT_GE(flow.attempts.load(), 1);
  const std::uint64_t revision = flow.revision.load();
  with_lock([&](RuntimeAppState& s) {
    EXPECT_EQ(s.world.registry().entity_ids().size(), static_cast<std::size_t>(kEntities + 1));
    EXPECT_GT(s.world.simulation_tick(), 0u);
    EXPECT_LE(s.known_revision, revision);
    return 0;
  });
  // The lock is free: every thread let go of it.
  ASSERT_TRUE(state().mutex.try_lock());
  state().mutex.unlock();
}

}  // namespace
}  // namespace nalvo::runtime::testing
