// The control entries: simulation state and reset, tool mode, the free camera's gestures,
// setters and framing, comment mode and the status texts.

#include <gtest/gtest.h>

#include <cmath>

#include "frame_world_stage.h"
#include "free_camera.h"
#include "host_fixture.h"
#include "renderer_state.h"
#include "script_fixture.h"

namespace nalvo::runtime::testing {
namespace {

constexpr float kPi = 3.14159265358979323846f;

class RendererControl : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(load(SceneBuilder()
                         .revision(2)
                         .entity("Box", std::nullopt,
                                 {transform_record(1, 0, 0), render_shape_record(0, {1, 1, 1, 1}, {2, 2, 2})})
                         .build()));
  }
  static SokolFreeCameraState camera() {
    return with_lock([](RuntimeAppState& s) { return s.free_camera; });
  }
};

TEST_F(RendererControl, SimulationStatesPauseStopAndPlay) {
  struct Case {
    bool playing, reset;
    bool paused_after;
    bool simulation_enabled_after;
  };
  for (const Case& c : {Case{false, true, true, true}, Case{false, false, true, true}, Case{true, false, false, true}}) {
    sokol_renderer_set_simulation_state(c.playing, c.reset);
    EXPECT_EQ(sokol_renderer_runtime_paused(), c.paused_after) << c.playing << c.reset;
    with_lock([&](RuntimeAppState& s) {
      EXPECT_EQ(s.simulation_playing, c.playing);
      EXPECT_EQ(s.runtime_paused, !(c.playing || c.reset));
      return 0;
    });
  }
  // Stopping drops held keys; playing again starts from the authored state.
  with_lock([](RuntimeAppState& s) {
    s.input.move_left_held = true;
    s.input.jump_pressed = true;
    return 0;
  });
  sokol_renderer_set_simulation_playing(false);
  with_lock([](RuntimeAppState& s) {
    EXPECT_FALSE(s.input.move_left_held);
    EXPECT_FALSE(s.input.jump_pressed);
    return 0;
  });
}

TEST_F(RendererControl, ResetGameDropsPreviewsDragSoundsAndHeldInput) {
  with_lock([](RuntimeAppState& s) {
    s.active_previews["x"] = ActivePreview{};
    s.preview_physics_suspensions["x"] = {id_of("Box")};
    s.world.set_physics_suspended_entities({id_of("Box")});
    s.visual_transform_smoothing[id_of("Box")] = VisualTransformSmoothing{};
    s.gizmo_drag_active = true;
    s.box_select_pending = true;
    s.input.move_up_held = true;
    s.input.pointer_look_delta = {3, 4};
    s.assets.sound_requests.push_back(SoundRequest{});
    s.camera_transition_active = true;
    return 0;
  });
  sokol_renderer_reset_game();
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.active_previews.empty());
    EXPECT_TRUE(s.preview_physics_suspensions.empty());
    EXPECT_TRUE(s.world.physics_suspended_entities().empty());
    EXPECT_TRUE(s.visual_transform_smoothing.empty());
    EXPECT_FALSE(s.gizmo_drag_active);
    EXPECT_FALSE(s.box_select_pending);
    EXPECT_FALSE(s.input.move_up_held);
    EXPECT_EQ(s.input.pointer_look_delta.x, 0.0f);
    EXPECT_TRUE(s.assets.sound_requests.empty());
    EXPECT_TRUE(s.camera_transition_active) << "a running camera animation continues";
    EXPECT_TRUE(s.view_state_dirty);
    EXPECT_TRUE(s.input_ready);
    EXPECT_EQ(s.view.items.size(), 1u);
    return 0;
  });
}

TEST_F(RendererControl, ToolModeChangesResetInteractionOnlyWhenTheValueChanges) {
  with_lock([](RuntimeAppState& s) {
    s.hover_view_gizmo_endpoint = 4;
    s.camera_drag_active = true;
    return 0;
  });
  sokol_renderer_set_tool_mode(false);  // unchanged: nothing resets
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.hover_view_gizmo_endpoint; }), 4);
  sokol_renderer_set_tool_mode(true);
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.tool_mode);
    EXPECT_EQ(s.hover_view_gizmo_endpoint, -1);
    EXPECT_FALSE(s.camera_drag_active);
    return 0;
  });
  // Leaving tool mode while previews are off drops every preview and its suspension.
  with_lock([](RuntimeAppState& s) {
    s.authoring_previews_enabled = false;
    s.active_previews["x"] = ActivePreview{};
    s.world.set_physics_suspended_entities({id_of("Box")});
    return 0;
  });
  sokol_renderer_set_tool_mode(false);
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.active_previews.empty());
    EXPECT_TRUE(s.world.physics_suspended_entities().empty());
    return 0;
  });
}

TEST_F(RendererControl, CameraGesturesMoveTheFreeCameraWithinItsLimits) {
  sokol_renderer_set_tool_mode(true);
  sokol_renderer_set_free_camera_enabled(true);
  SokolFreeCameraState start;
  start.distance = 5;
  sokol_renderer_set_free_camera(start);

  sokol_renderer_camera_gesture(SokolCameraGesture::Orbit, 10, 1000);
  EXPECT_NEAR(camera().yaw, -0.07f, 1e-6f);
  EXPECT_FLOAT_EQ(camera().pitch, 1.45f);
  sokol_renderer_camera_gesture(SokolCameraGesture::Zoom, 0, 1000);
  EXPECT_FLOAT_EQ(camera().distance, 200.0f);
  sokol_renderer_camera_gesture(SokolCameraGesture::Zoom, 0, -5000);
  EXPECT_FLOAT_EQ(camera().distance, 0.08f);
  const float yaw = camera().yaw;
  sokol_renderer_camera_gesture(SokolCameraGesture::TurnTable, 90, 0);
  EXPECT_NEAR(camera().yaw, yaw - kPi / 2, 1e-5f);
  sokol_renderer_camera_gesture(static_cast<SokolCameraGesture>(9), 10, 10);  // ignored
  EXPECT_NEAR(camera().yaw, yaw - kPi / 2, 1e-5f);

  // A pan with a zero-height view uses one pixel and moves the target sideways and up.
  SokolFreeCameraState flat;
  flat.distance = 2;
  sokol_renderer_set_free_camera(flat);  // eye on +Z, looking down -Z
  with_lock([](RuntimeAppState& s) {
    s.viewport_height = 0;
    return 0;
  });
  sokol_renderer_camera_gesture(SokolCameraGesture::Pan, 1, 1);
  const float step = 2.0f * 2.0f * std::tan(27.5f * kPi / 180.0f);
  EXPECT_NEAR(camera().target_x, -step, 1e-4f);
  EXPECT_NEAR(camera().target_y, step, 1e-4f);

  // Outside tool mode gestures do nothing.
  sokol_renderer_set_tool_mode(false);
  const float before = camera().yaw;
  sokol_renderer_camera_gesture(SokolCameraGesture::Orbit, 100, 0);
  EXPECT_EQ(camera().yaw, before);
}

TEST_F(RendererControl, GetAndSetFreeCamera) {
  const SokolFreeCameraState standard = sokol_renderer_get_free_camera();  // free camera off
  EXPECT_NEAR(standard.distance, 3.2622845f, 1e-6f);
  const Vec3 eye = free_camera_eye(standard);
  EXPECT_NEAR(eye.x, 1.6f, 1e-4f);
  EXPECT_NEAR(eye.y, 1.15f, 1e-4f);
  EXPECT_NEAR(eye.z, 2.6f, 1e-4f);
  SokolFreeCameraState wild;
  wild.pitch = 3;
  wild.distance = 1000;
  sokol_renderer_set_free_camera(wild);
  const SokolFreeCameraState clamped = sokol_renderer_get_free_camera();
  EXPECT_FLOAT_EQ(clamped.pitch, 1.45f);
  EXPECT_FLOAT_EQ(clamped.distance, 200.0f);
}

TEST_F(RendererControl, FramingAnimatesTowardsTheBoundsOrTheDefaultView) {
  sokol_renderer_set_tool_mode(true);
  sokol_renderer_set_selection_paths({"/World/Box"});
  sokol_renderer_frame(SokolFrameTarget::Selection);
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.free_camera_enabled);
    EXPECT_TRUE(s.camera_transition_active);
    EXPECT_FLOAT_EQ(s.camera_transition_duration, 0.34f);
    // A 2 × 2 × 2 box at x = 1: centre (1, 0, 0), radius √3.
    const float h = std::tan(27.5f * kPi / 180.0f);
    EXPECT_NEAR(s.camera_transition_to.target_x, 1.0f, 1e-5f);
    EXPECT_NEAR(s.camera_transition_to.distance, std::sqrt(3.0f) * 1.35f / h, 1e-3f);
    return 0;
  });
  // The animation runs 0.34 s of frames and lands exactly on the end view.
  for (int i = 0; i < 30; ++i) with_lock([](RuntimeAppState& s) {
      advance_camera_transition_locked(s, 1.0f / 60.0f);
      return 0;
    });
  with_lock([](RuntimeAppState& s) {
    EXPECT_FALSE(s.camera_transition_active);
    EXPECT_NEAR(s.free_camera.target_x, 1.0f, 1e-5f);
    return 0;
  });

  // Nothing drawn: the default view.
  recreate_app_state();
  sokol_renderer_set_tool_mode(true);
  sokol_renderer_frame(SokolFrameTarget::All);
  with_lock([](RuntimeAppState& s) {
    EXPECT_NEAR(s.camera_transition_to.distance, 3.2622845f, 1e-6f);
    return 0;
  });
}

TEST_F(RendererControl, CameraTransitionTurnsTheShortWayRound) {
  with_lock([](RuntimeAppState& s) {
    s.camera_transition_from.yaw = 170 * kPi / 180;
    s.camera_transition_to.yaw = -170 * kPi / 180;
    s.camera_transition_duration = 0.34f;
    s.camera_transition_active = true;
    for (int i = 0; i < 5; ++i) advance_camera_transition_locked(s, 0.5f);  // each frame counts 1/30 s at most
    // Half-way in time, half-way along the 20° arc through 180°, not across 0.
    EXPECT_NEAR(s.camera_transition_elapsed, 5.0f / 30, 1e-5f);
    EXPECT_GT(std::fabs(s.free_camera.yaw), 170 * kPi / 180);
    return 0;
  });
}

TEST_F(RendererControl, CommentModeOnlyOutsideToolModeAndStatusTexts) {
  sokol_renderer_set_tool_mode(true);
  sokol_renderer_set_connection_status("Connected");
  sokol_renderer_set_runtime_comment_mode(true);
  EXPECT_FALSE(sokol_renderer_runtime_comment_mode());
  EXPECT_EQ(status(), "Connected");
  sokol_renderer_set_tool_mode(false);
  sokol_renderer_set_runtime_comment_mode(true);
  EXPECT_TRUE(sokol_renderer_runtime_comment_mode());
  EXPECT_EQ(status(), "Click an object or place in the game to comment");

  // The scene word follows the status only while nothing is drawn.
  sokol_renderer_set_connection_status("Reconnecting");
  EXPECT_NE(with_lock([](RuntimeAppState& s) { return s.scene_status_text; }), "Reconnecting");
  recreate_app_state();
  EXPECT_EQ(status(), "Waiting for authoring server");
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.scene_status_text; }), "waiting");
  sokol_renderer_set_connection_status("Reconnecting");
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.scene_status_text; }), "Reconnecting");
}

// A scene with more rigid bodies than the physics system holds says so on the status line,
// once, as it does on the terminal; a scene within the limit leaves the status alone.
TEST_F(RendererControl, TheBodyLimitIsToldOnTheStatusLine) {
  const auto scene_of = [](std::size_t bodies) {
    SceneBuilder scene;
    for (std::size_t i = 0; i < bodies; ++i) {
      scene.entity("Block" + std::to_string(i), std::nullopt,
                   {transform_record(static_cast<float>(i % 100) * 2, static_cast<float>(i / 100) * 2, 0),
                    nalvo::test::box_body_record(0)});
    }
    return scene.revision(3).build();
  };
  for (const std::size_t bodies : {std::size_t{4}, PhysicsSystem::max_bodies + 3}) {
    SCOPED_TRACE(bodies);
    ASSERT_TRUE(load(scene_of(bodies)));
    const auto frames = [] {
      for (int frame = 0; frame < 3; ++frame) {
        with_lock([](RuntimeAppState& s) { return advance_frame_world_locked(s, 1.0f / 60.0f).ticked; });
      }
    };
    sokol_renderer_set_connection_status("Opened \"Blocks\"");
    frames();
    EXPECT_EQ(status(), bodies > PhysicsSystem::max_bodies
                            ? "3 entities have no body: the world holds at most 4096 rigid bodies"
                            : "Opened \"Blocks\"");
    sokol_renderer_set_connection_status("Connected");
    frames();
    EXPECT_EQ(status(), "Connected") << "told once a scene";
  }
}

// A behaviour's error is told where a window's user looks: once on the terminal when it
// first happens (not at every update that repeats it) and on the status line. A scene
// loaded anew tells its errors again.
TEST_F(RendererControl, ScriptErrorsAreToldOnceOnTheTerminalAndTheStatusLine) {
  const std::string source = "return nalvo.system('lamp', {}, function(world, dt)\n"
                             "  local n = world:state_add('n')\n"
                             "  if n >= 3 then error('the lamp is out') end\n"
                             "end)\n";
  const CookedSceneSnapshot scene =
      SceneBuilder().revision(4).entity("Lamp", std::nullopt, {transform_record(0, 0, 0)})
          .asset(nalvo::test::script_asset("lamp", source)).build();
  for (int load_number = 0; load_number < 2; ++load_number) {
    SCOPED_TRACE(load_number);
    ASSERT_TRUE(load(scene));
    sokol_renderer_set_connection_status("Opened \"Lamp\"");
    ::testing::internal::CaptureStderr();
    for (int frame = 0; frame < 8; ++frame) {
      with_lock([](RuntimeAppState& s) { return advance_frame_world_locked(s, 1.0f / 60.0f).ticked; });
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status().rfind("Script error, script lamp: ", 0), 0u) << status();
    EXPECT_NE(status().find("the lamp is out"), std::string::npos) << status();
    std::size_t errors = 0;
    for (std::size_t at = told.find("the lamp is out"); at != std::string::npos; at = told.find("the lamp is out", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, 1u) << told;
  }
}

TEST_F(RendererControl, ScopeAndTokenReachTheClientAndFetchers) {
  with_lock([](RuntimeAppState& s) {
    s.instanced_prim_paths = {"/World/Car"};
    return 0;
  });
  sokol_renderer_set_runtime_scope("", "demo/hello_world.usda", "");  // the scope it had
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.instanced_prim_paths.size(); }), 1u);
  sokol_renderer_set_runtime_scope("p2", "demo/hello_world.usda", "");
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.instanced_prim_paths.size(); }), 0u);
  sokol_renderer_set_auth_token("secret");
  EXPECT_EQ(live_updates.locked([&] { return live_updates.tokens; }), std::vector<std::string>{"secret"});
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.auth_token; }), "secret");
}

TEST_F(RendererControl, RenderingRequestsAreStoredForTheNextFrame) {
  sokol_renderer_set_global_illumination_mode(nalvo::render::GlobalIlluminationMode::High);
  sokol_renderer_set_surface_patch_debug(true);
  EXPECT_EQ(nalvo::render::renderer_state().requested_global_illumination_mode,
            nalvo::render::GlobalIlluminationMode::High);
  EXPECT_EQ(nalvo::render::renderer_state().requested_surface_patch_debug, 1);
  sokol_renderer_set_rigid_body_debug_path("", true);
  sokol_renderer_set_rigid_body_debug_path("/World/Box", true);
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.rigid_body_debug_paths.size(); }), 1u);
  sokol_renderer_set_rigid_body_debug_path("/World/Box", false);
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.rigid_body_debug_paths.size(); }), 0u);
}

}  // namespace
}  // namespace nalvo::runtime::testing
