// Device input: keys, controllers, touch, tilt, the safe area and UI pointers, and the
// gameplay input a frame builds from them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frame_world_stage.h"
#include "host_fixture.h"
#include "nalvo/host/device_input.h"
#include "nalvo/host/pointer_input.h"

namespace nalvo::runtime::testing {
namespace {

// Each test calls the public entries and then reads the state they left behind. input_ready tells
// whether an entry wanted a tick, so calls and checks have to alternate one by one.
class DeviceInput : public HostTest {
 protected:
  // Clears input_ready after the base set-up, so the first tick_requested() answers for the test's
  // own calls, whatever a fresh state starts with.
  void SetUp() override {
    HostTest::SetUp();
    with_lock([](RuntimeAppState& s) {
      s.input_ready = false;
      return 0;
    });
  }
  // Returns a copy taken under the lock. A saved copy goes stale with the next entry and has to be
  // read again.
  static DeviceInputState input() {
    return with_lock([](RuntimeAppState& s) { return s.input; });
  }
  // Whether the last entry asked for a tick; clears the request.
  static bool tick_requested() {
    // Reads and clears in one step under the lock, so a second call with no entry in between gives
    // false.
    return with_lock([](RuntimeAppState& s) { return std::exchange(s.input_ready, false); });
  }
};

TEST_F(DeviceInput, KeysHoldAndJumpOnlyOnThePressEdge) {
  sokol_renderer_key(SokolRendererKey::MoveLeft, true, 0);
  EXPECT_TRUE(input().move_left_held);
  EXPECT_TRUE(tick_requested());
  sokol_renderer_key(SokolRendererKey::MoveLeft, true, 0);  // unchanged: no tick
  EXPECT_FALSE(tick_requested());
  sokol_renderer_key(SokolRendererKey::Jump, true, 0);
  EXPECT_TRUE(input().jump_pressed);
  // Clearing the flag by hand makes the next check meaningful: only a new edge could set it again.
  with_lock([](RuntimeAppState& s) {
    s.input.jump_pressed = false;  // consumed by a tick
    return 0;
  });
  sokol_renderer_key(SokolRendererKey::Jump, true, 0);  // held, pressed again without release
  EXPECT_FALSE(input().jump_pressed);
  sokol_renderer_key(SokolRendererKey::Jump, false, 0);
  sokol_renderer_key(SokolRendererKey::Jump, true, 0);
  EXPECT_TRUE(input().jump_pressed);
  sokol_renderer_key(static_cast<SokolRendererKey>(42), true, 0);  // ignored

  // No tick is asked for while the simulation does not play.
  with_lock([](RuntimeAppState& s) {
    s.simulation_playing = false;
    return 0;
  });
  // Called only to drop the request left by the Jump presses; otherwise the next check would see
  // that one instead of MoveRight's.
  tick_requested();
  sokol_renderer_key(SokolRendererKey::MoveRight, true, 0);
  EXPECT_FALSE(tick_requested());
}

TEST_F(DeviceInput, SuperRResetsTheGameAndRAloneDoesNot) {
  ASSERT_TRUE(load(SceneBuilder()
                       .revision(1)
                       .entity("Body", std::nullopt, {transform_record(0, 2, 0), nalvo::test::box_body_record(1)})
                       .build()));
  with_lock([](RuntimeAppState& s) {
    // Ticks the world directly for half a simulated second, so the body has left its start height
    // of 2 before the reset is tried.
    for (int i = 0; i < 30; ++i) s.world.tick(1.0f / 60);
    s.runtime_paused = true;
    return 0;
  });
  const float fallen = with_lock([](RuntimeAppState& s) { return s.world.world_transform(id_of("Body"))->translation[1]; });
  ASSERT_LT(fallen, 1.99f);
  sokol_renderer_key(SokolRendererKey::Reset, true, 0);
  // Exact equality is intended: without the modifier the body must not move at all.
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.world.world_transform(id_of("Body"))->translation[1]; }), fallen);
  // The same key with modifier bit 0x8 brings the body back to its authored height of 2.
  sokol_renderer_key(SokolRendererKey::Reset, true, 0x8);
  EXPECT_NEAR(with_lock([](RuntimeAppState& s) { return s.world.world_transform(id_of("Body"))->translation[1]; }), 2.0f,
              1e-5f);
}

TEST_F(DeviceInput, ControllerDeadZoneTriggersAndEdges) {
  SokolGamepadInput pad;
  pad.connected = true;
  // The stick vector (0.1, 0.1) has a length of about 0.14, inside the dead zone, and both axes
  // become exactly 0.
  pad.left_x = 0.1f;
  pad.left_y = 0.1f;
  // The vector (3, 1) is about 3.16 long. It must come back with length 1, so the check is on the
  // pair and not on each axis.
  pad.right_x = 3;
  pad.right_y = 1;
  pad.right_trigger = 0.2f;
  sokol_renderer_gamepad_input(pad);
  DeviceInputState in = input();
  EXPECT_EQ(in.gamepad.left_x, 0.0f);
  EXPECT_EQ(in.gamepad.left_y, 0.0f);
  EXPECT_NEAR(std::hypot(in.gamepad.right_x, in.gamepad.right_y), 1.0f, 1e-5f);
  EXPECT_FALSE(in.primary_pressed) << "0.2 is not a press";
  EXPECT_TRUE(tick_requested());
  sokol_renderer_gamepad_input(pad);
  EXPECT_FALSE(tick_requested()) << "the same input twice";
  // The press threshold lies between the two trigger values: 0.2 did not press, 0.21 does.
  pad.right_trigger = 0.21f;
  pad.buttons = kGamepadButtonA;
  sokol_renderer_gamepad_input(pad);
  in = input();
  EXPECT_TRUE(in.primary_pressed);
  EXPECT_TRUE(in.jump_pressed);
  EXPECT_TRUE(tick_requested());
  // Falling from 0.21 to 0 crosses the threshold downwards, which is reported as a release edge.
  pad.right_trigger = 0;
  sokol_renderer_gamepad_input(pad);
  EXPECT_TRUE(input().primary_released);
  sokol_renderer_gamepad_input(SokolGamepadInput{});  // disconnected
  EXPECT_FALSE(input().gamepad.connected);
}

TEST_F(DeviceInput, TouchTiltAndSafeArea) {
  sokol_renderer_touch_input(false, 2, -1, 5, 5, 1, 2, 2);
  DeviceInputState in = input();
  // The position is clamped to 0..1 on each axis, so (2, -1) becomes (1, 0). The axis of an
  // inactive touch is zero, whatever was passed.
  EXPECT_EQ(in.touch_position, (std::array<float, 2>{1, 0}));
  EXPECT_EQ(in.touch_axis, (std::array<float, 2>{0, 0}));
  EXPECT_EQ(in.tap_count, 2u);
  EXPECT_TRUE(tick_requested()) << "taps ask for a tick even while inactive";
  sokol_renderer_touch_input(true, 0.5f, 0.5f, -3, 0.5f, 1, 0, 0);
  in = input();
  EXPECT_EQ(in.touch_axis, (std::array<float, 2>{-1, 0.5f}));
  // Deltas add up over both calls, the inactive one included: 1 + 1 and 2 + 0.
  EXPECT_EQ(in.touch_delta, (std::array<float, 2>{2, 2}));
  sokol_renderer_set_tilt(-4, 0.5f, 9);
  EXPECT_EQ(input().tilt, (std::array<float, 3>{-1, 0.5f, 1}));
  // NaN, a negative inset and infinity each become 0; only the finite 10 is kept.
  sokol_renderer_set_ui_safe_area(NAN, -5, 10, std::numeric_limits<float>::infinity());
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.ui_safe_area; }), (std::array<float, 4>{0, 0, 10, 0}));
}

TEST_F(DeviceInput, UiPointersAreIgnoredInToolMode) {
  with_lock([](RuntimeAppState& s) {
    s.tool_mode = true;
    return 0;
  });
  EXPECT_FALSE(sokol_renderer_ui_pointer_down(10, 10, 7));
  EXPECT_FALSE(sokol_renderer_ui_pointer_move(10, 10, 7));
  EXPECT_FALSE(sokol_renderer_ui_pointer_up(10, 10, 7));
}

TEST_F(DeviceInput, FrameInputCombinesKeysPadAndPointer) {
  with_lock([](RuntimeAppState& s) {
    s.input.move_right_held = true;
    s.input.move_up_held = true;
    s.input.gamepad.buttons = kGamepadDpadRight | kGamepadLeftShoulder;
    s.input.pointer_look_delta = {10, -5};
    s.input.gamepad.right_x = 1;
    s.input.secondary_released = true;
    RuntimeInputFrame frame = build_input_frame_locked(s, 0.1f);
    // The right key and d-pad right would add up to 2, hence the clamp; the up key alone gives the
    // second 1.
    EXPECT_EQ(frame.keyboard_axis, (std::array<float, 2>{1, 1})) << "clamped to 1";
    // The pointer gives 10 * 0.12 = 1.2 and the fully deflected right stick adds 15 for a step of
    // 0.1, together 16.2.
    EXPECT_NEAR(frame.look_delta[0], 10 * 0.12f + 15.0f, 1e-4f);
    EXPECT_NEAR(frame.look_delta[1], -0.6f, 1e-5f);
    EXPECT_TRUE(frame.secondary_down);
    EXPECT_TRUE(frame.secondary_released);
    // A deflected left stick replaces keys and d-pad.
    s.input.gamepad.left_x = -0.5f;
    frame = build_input_frame_locked(s, 0.1f);
    // The stick replaces both axes, so the up key's 1 is gone although only left_x is deflected.
    EXPECT_EQ(frame.keyboard_axis, (std::array<float, 2>{-0.5f, 0}));
    // Nothing while the simulation does not play.
    s.simulation_playing = false;
    // Comparing the whole frame shows that no held key, look delta or release edge gets through.
    EXPECT_EQ(build_input_frame_locked(s, 0.1f), RuntimeInputFrame{});
    return 0;
  });
}

TEST_F(DeviceInput, PointerDeltaIsGameLookOnlyWhilePlayingOutsideToolMode) {
  sokol_renderer_pointer_delta(3, 4);
  EXPECT_EQ(input().pointer_look_delta.x, 3.0f);
  EXPECT_TRUE(tick_requested());
  with_lock([](RuntimeAppState& s) {
    s.tool_mode = true;
    return 0;
  });
  sokol_renderer_pointer_delta(3, 4);
  // Still 3, where adding the second delta would have given 6.
  EXPECT_EQ(input().pointer_look_delta.x, 3.0f);
}

}  // namespace
}  // namespace nalvo::runtime::testing
