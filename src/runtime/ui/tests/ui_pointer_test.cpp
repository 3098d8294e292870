// Pointer routing and on-screen gameplay controls.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui_fixture.h"

namespace nalvo::test {
namespace {

struct PointerScene : UiScene {
  // Base members are initialised first, so the registry and the default 800 x 600 size are ready
  // when this initialiser calls canvas(). Tests hang their controls below it and call prepare()
  // before sending pointers.
  StableEntityId root = canvas("canvas");

  // What the held controls add to an otherwise empty input frame.
  RuntimeInputFrame gameplay_frame() const {
    // Starts from an empty frame, so whatever is set afterwards came from the UI. Press and
    // release one-shots show up here until clear_gameplay_one_shots() is called, which is why
    // tests clear them between steps.
    RuntimeInputFrame frame;
    ui.apply_gameplay_input(registry, frame);
    return frame;
  }
};

TEST(UiPointers, TopmostElementWinsAndEdgesAreInclusive) {
  PointerScene s;
  const auto below = s.button("below", s.root, {0, 0, 100, 100});
  const auto above = s.button("above", s.root, {50, 50, 100, 100});
  s.get<UiLayout>(above)->order = 1;  // drawn after, so on top
  s.prepare();
  // The buttons overlap from 50 to 100 on both axes, so this point lies in both and the one drawn
  // last must win.
  EXPECT_EQ(s.ui.hit_test(s.registry, 75, 75), above);
  EXPECT_EQ(s.ui.hit_test(s.registry, 10, 10), below);
  // The button starts at 50 and is 100 wide, so 150 is exactly its edge; a hundredth of a pixel
  // further misses.
  EXPECT_EQ(s.ui.hit_test(s.registry, 150, 150), above);  // right and bottom edges hit
  EXPECT_EQ(s.ui.hit_test(s.registry, 150.01f, 150), StableEntityId{});
  // Every ordered comparison with NaN is false, so a test written as "not outside" would count
  // this as a hit; the expected result is no element.
  EXPECT_EQ(s.ui.hit_test(s.registry, std::numeric_limits<float>::quiet_NaN(), 10), StableEntityId{});
}

TEST(UiPointers, ClickNeedsPressAndReleaseOnTheSameElement) {
  PointerScene s;
  const auto ok = s.button("ok", s.root, {0, 0, 100, 100}, "ok");
  s.prepare();
  EXPECT_TRUE(s.ui.pointer_down(s.registry, 10, 10, 0));
  // The release may be at another point than the press, as long as it is over the same element.
  EXPECT_TRUE(s.ui.pointer_up(s.registry, 20, 20, 0));
  EXPECT_EQ(s.ui.take_actions(), (std::vector<UiActionEvent>{{ok, "ok"}}));
  // Taking the actions empties the queue, so a click is delivered once.
  EXPECT_TRUE(s.ui.take_actions().empty());

  // Leaving and releasing elsewhere is no click.
  EXPECT_TRUE(s.ui.pointer_down(s.registry, 10, 10, 0));
  EXPECT_TRUE(s.ui.pointer_move(s.registry, 300, 300, 0));  // still captured
  EXPECT_TRUE(s.ui.pointer_up(s.registry, 300, 300, 0));
  EXPECT_TRUE(s.ui.take_actions().empty());
  // Pressing empty space changes nothing.
  EXPECT_FALSE(s.ui.pointer_down(s.registry, 500, 500, 1));
}

TEST(UiPointers, LeavingAPrimaryButtonStillReleasesIt) {
  PointerScene s;
  s.button("fire", s.root, {0, 0, 100, 100}, "input.primary");
  s.prepare();
  s.ui.pointer_down(s.registry, 10, 10, 0);
  s.ui.pointer_move(s.registry, 400, 400, 0);
  // A plain button would drop the click here, but a held gameplay control must still report its
  // release, or the game would see a press that never ends.
  s.ui.pointer_up(s.registry, 400, 400, 0);
  const RuntimeInputFrame frame = s.gameplay_frame();
  // No one-shots were cleared in between, so press and release both arrive in the same frame,
  // while primary_down is already false because no pointer holds the button.
  EXPECT_TRUE(frame.primary_pressed);
  EXPECT_TRUE(frame.primary_released);
  EXPECT_FALSE(frame.primary_down);
}

// Hover and press are kept per pointer: an element stays hovered while any pointer is over it,
// and a press that leaves and comes back still clicks on release over its element.
TEST(UiPointers, PressThatLeavesAndReentersClicksAndHoverIsPerPointer) {
  PointerScene s;
  const auto ok = s.button("ok", s.root, {0, 0, 100, 100}, "ok");
  s.prepare();
  // Fetches the component anew and returns a copy on every call, so each check sees the state
  // after the latest pointer event.
  auto state = [&] { return *s.get<RuntimeUiInteraction>(ok); };
  ASSERT_TRUE(s.ui.pointer_down(s.registry, 10, 10, 1));
  EXPECT_TRUE(state().pressed && state().hovered);
  EXPECT_TRUE(s.ui.pointer_move(s.registry, 300, 300, 1));  // captured, though off the element
  EXPECT_TRUE(state().pressed);
  EXPECT_FALSE(state().hovered);
  // Pointer 1 holds the press from outside while pointer 2 only hovers; either one over the
  // element is enough for hovered.
  EXPECT_TRUE(s.ui.pointer_move(s.registry, 30, 30, 2));
  EXPECT_TRUE(state().hovered);
  EXPECT_FALSE(s.ui.pointer_move(s.registry, 500, 500, 2));  // neither captured nor over anything
  EXPECT_FALSE(state().hovered);
  EXPECT_TRUE(s.ui.pointer_move(s.registry, 20, 20, 1));
  EXPECT_TRUE(state().hovered);
  EXPECT_TRUE(s.ui.pointer_up(s.registry, 20, 20, 1));
  // The release also ends the hover, though the pointer was still inside the rect when it went up.
  EXPECT_FALSE(state().pressed || state().hovered);
  EXPECT_EQ(s.ui.take_actions(), (std::vector<UiActionEvent>{{ok, "ok"}}));
}

TEST(UiPointers, ElementDestroyedWhilePressedReleasesWithoutClickOrOneShot) {
  PointerScene s;
  const auto fire = s.button("fire", s.root, {0, 0, 100, 100}, "input.primary");
  s.prepare();
  ASSERT_TRUE(s.ui.pointer_down(s.registry, 10, 10, 0));
  // Drops the press one-shot, so that only the pointer_up() below could raise anything.
  s.ui.clear_gameplay_one_shots();
  s.registry.destroy_entity(fire);
  // The pointer still holds an entity that no longer exists, and no layout has run since. The
  // release must cope with that: it reports nothing handled, queues no click and leaves the button
  // neither down nor released.
  EXPECT_FALSE(s.ui.pointer_up(s.registry, 10, 10, 0));
  EXPECT_TRUE(s.ui.take_actions().empty());
  const RuntimeInputFrame frame = s.gameplay_frame();
  EXPECT_FALSE(frame.primary_released || frame.primary_down);
}

TEST(UiPointers, SharedActionBehavesAsOneButton) {
  PointerScene s;
  s.button("fire-left", s.root, {0, 0, 100, 100}, "input.primary");
  s.button("fire-right", s.root, {200, 0, 100, 100}, "input.primary");
  s.prepare();
  s.ui.pointer_down(s.registry, 10, 10, 1);
  // Removes the first finger's press, so a press seen in the next frame could only come from the
  // second finger.
  s.ui.clear_gameplay_one_shots();
  s.ui.pointer_down(s.registry, 210, 10, 2);  // no second press
  RuntimeInputFrame frame = s.gameplay_frame();
  EXPECT_FALSE(frame.primary_pressed);
  EXPECT_TRUE(frame.primary_down);

  s.ui.pointer_up(s.registry, 10, 10, 1);
  frame = s.gameplay_frame();
  EXPECT_FALSE(frame.primary_released);  // the other finger still holds it
  // The last holder lets go, so the release is reported now, once for both buttons.
  s.ui.pointer_up(s.registry, 210, 10, 2);
  frame = s.gameplay_frame();
  EXPECT_TRUE(frame.primary_released);
  EXPECT_FALSE(frame.primary_down);
}

// Cancelling one pointer queues no click; its release one-shot waits, as a release would, until
// no other pointer holds an element with the same action.
TEST(UiPointers, CancellingOnePointerReleasesWithoutAClick) {
  PointerScene s;
  const auto left = s.button("fire-left", s.root, {0, 0, 100, 100}, "input.primary");
  s.button("fire-right", s.root, {200, 0, 100, 100}, "input.primary");
  s.prepare();
  s.ui.pointer_down(s.registry, 10, 10, 1);
  s.ui.pointer_down(s.registry, 210, 10, 2);
  s.ui.clear_gameplay_one_shots();
  s.ui.pointer_cancel(s.registry, 1);
  // The cancelled pointer's element is reset at once, even though the shared action is still held
  // through the other button.
  EXPECT_FALSE(s.get<RuntimeUiInteraction>(left)->pressed || s.get<RuntimeUiInteraction>(left)->hovered);
  RuntimeInputFrame frame = s.gameplay_frame();
  EXPECT_TRUE(frame.primary_down);
  EXPECT_FALSE(frame.primary_released);
  s.ui.pointer_cancel(s.registry, 2);
  frame = s.gameplay_frame();
  EXPECT_FALSE(frame.primary_down);
  EXPECT_TRUE(frame.primary_released);
  // Both pointers were over their buttons when cancelled, where a pointer_up() would have queued a
  // click for each.
  EXPECT_TRUE(s.ui.take_actions().empty());
}

TEST(UiPointers, DisabledElementsAreDrawnButNeverHit) {
  PointerScene s;
  const auto b = s.button("b", s.root, {0, 0, 100, 100});
  s.get<UiInteraction>(b)->enabled = false;
  s.prepare();
  // The canvas has no UiVisual, so the command can only come from the disabled button.
  EXPECT_FALSE(s.ui.draw_commands().empty());
  EXPECT_FALSE(s.ui.pointer_down(s.registry, 10, 10, 0));

  ASSERT_TRUE(s.ui.set_enabled(s.registry, b, true));
  EXPECT_EQ(s.ui.hit_test(s.registry, 10, 10), StableEntityId{});  // needs a new layout
  s.prepare();
  EXPECT_EQ(s.ui.hit_test(s.registry, 10, 10), b);
  // The two directions differ: enabling waits for the next layout, while disabling must work
  // immediately so that a control just switched off takes no more presses.
  ASSERT_TRUE(s.ui.set_enabled(s.registry, b, false));
  EXPECT_EQ(s.ui.hit_test(s.registry, 10, 10), StableEntityId{});  // stops at once
}

TEST(UiPointers, PressingMovesFocusAndTintsWithoutALayout) {
  PointerScene s;
  const auto first = s.button("first", s.root, {0, 0, 100, 100});
  const auto second = s.button("second", s.root, {200, 0, 100, 100});
  const auto plain = s.button("plain", s.root, {400, 0, 100, 100});
  // Pressing this button must not take the focus away from the one that has it.
  s.get<UiInteraction>(plain)->focusable = false;
  s.get<UiVisual>(first)->color = {0.5f, 0.5f, 0.5f, 1};
  s.prepare();
  ASSERT_TRUE(s.ui.focus(s.registry, second));

  // Reads the colour from the draw commands, since that is where the tint lands; UiVisual keeps
  // its base colour. With no command for the button it returns zeros, which fails the checks
  // below.
  auto first_color = [&] {
    for (const auto& c : s.ui.draw_commands()) {
      if (c.entity == first) return c.color;
    }
    return std::array<float, 4>{};
  };
  std::uint64_t revision = s.ui.revision();
  s.ui.pointer_move(s.registry, 10, 10, 0);
  EXPECT_NEAR(first_color()[0], 0.5f * 1.08f, 1e-5);
  // The pre-increment moves the expected value along: each tint change raises the revision by
  // exactly one, although prepare() is not called again.
  EXPECT_EQ(s.ui.revision(), ++revision);
  s.ui.pointer_down(s.registry, 10, 10, 0);
  // The pressed tint replaces the hover tint: 0.5 * 0.88 = 0.44, not 0.5 * 1.08 * 0.88.
  EXPECT_NEAR(first_color()[0], 0.5f * 0.88f, 1e-5);
  EXPECT_EQ(s.ui.revision(), ++revision);
  EXPECT_TRUE(s.get<RuntimeUiInteraction>(first)->focused);
  EXPECT_FALSE(s.get<RuntimeUiInteraction>(second)->focused);
  s.ui.pointer_up(s.registry, 10, 10, 0);
  // The tint returns to the base colour, because a release ends the hover as well.
  EXPECT_NEAR(first_color()[0], 0.5f, 1e-5);
  EXPECT_EQ(s.ui.revision(), ++revision);

  s.ui.pointer_down(s.registry, 410, 10, 0);  // not focusable: focus stays
  EXPECT_TRUE(s.get<RuntimeUiInteraction>(first)->focused);
}

TEST(UiGameplay, StickVectorsHaveADeadZoneAndSaturateAtTheRim) {
  PointerScene s;
  const auto stick = s.button("stick", s.root, {0, 0, 200, 200}, "input.move.stick");
  const auto tiny = s.button("tiny", s.root, {400, 400, 0.5f, 0.5f}, "input.look.stick");
  s.prepare();
  struct Case {
    float x, y, length;
  };
  // The stick's centre is (100, 100) and its radius 100. Halfway out, at y = 150, the deflection
  // is 0.5 and the dead zone of 0.1 is taken off and rescaled: (0.5 - 0.1) / 0.9 = 0.444. That way
  // the output starts at 0 at the edge of the dead zone and reaches 1 at the rim; beyond it, at y
  // = 900, it stays 1.
  for (const Case c : {Case{100, 100, 0}, Case{105, 100, 0}, Case{100, 150, 0.4f / 0.9f}, Case{100, 200, 1},
                       Case{100, 900, 1}}) {
    ASSERT_TRUE(s.ui.update_analog_pointer(s.registry, stick, 7, c.x, c.y));
    RuntimeInputFrame frame;
    s.ui.pointer_down(s.registry, 100, 100, 7);
    // The press at the centre gives a zero vector, so this update has to come after it to bring
    // the case's point into the frame.
    s.ui.update_analog_pointer(s.registry, stick, 7, c.x, c.y);
    s.ui.apply_gameplay_input(s.registry, frame);
    // Dragging down moves backwards: screen y grows downwards.
    EXPECT_NEAR(-frame.keyboard_axis[1], c.length, 1e-5) << c.y;
    s.ui.pointer_up(s.registry, 100, 100, 7);
  }
  // A stick smaller than a pixel uses radius 1.
  ASSERT_TRUE(s.ui.update_analog_pointer(s.registry, tiny, 8, 400.25f + 1, 400.25f));
  EXPECT_FALSE(s.ui.update_analog_pointer(s.registry, s.button("nostick", s.root, {0, 0, 1, 1}), 9, 0, 0));
}

TEST(UiGameplay, ReservedActionsDriveTheFrameWhileHeldAndOnRelease) {
  struct Case {
    const char* action;
    std::array<float, 2> axis;
    bool jump, primary, secondary;
  };
  const Case cases[] = {
      {"input.jump", {0, 0}, true, false, false},     {"input.primary", {0, 0}, false, true, false},
      {"input.secondary", {0, 0}, false, false, true}, {"input.move.left", {-1, 0}, false, false, false},
      {"input.move.right", {1, 0}, false, false, false}, {"input.move.up", {0, 1}, false, false, false},
      {"input.move.down", {0, -1}, false, false, false},
      {"input.move.stick", {0, 0}, false, false, false},  // pressed at its centre, in the dead zone
      {"input.Primary", {0, 0}, false, false, false},     // compared byte for byte: a plain button
  };
  // A new scene for each action, so no held pointer or one-shot carries over from the case before.
  for (const Case& c : cases) {
    PointerScene s;
    s.button("control", s.root, {0, 0, 100, 100}, c.action);
    s.prepare();
    ASSERT_TRUE(s.ui.pointer_down(s.registry, 50, 50, 3));
    const RuntimeInputFrame held = s.gameplay_frame();
    // Up is +1 on the move axis, the opposite of screen y.
    EXPECT_EQ(held.keyboard_axis, c.axis) << c.action;
    EXPECT_EQ(held.jump_pressed, c.jump) << c.action;
    EXPECT_EQ(held.primary_down && held.primary_pressed, c.primary) << c.action;
    EXPECT_EQ(held.secondary_down && held.secondary_pressed, c.secondary) << c.action;
    // Clears the press one-shots; otherwise jump_pressed would still be set in the frame read
    // after the release.
    s.ui.clear_gameplay_one_shots();
    ASSERT_TRUE(s.ui.pointer_up(s.registry, 50, 50, 3));
    const RuntimeInputFrame released = s.gameplay_frame();
    EXPECT_EQ(released.primary_released, c.primary) << c.action;
    EXPECT_EQ(released.secondary_released, c.secondary) << c.action;
    EXPECT_FALSE(released.primary_down || released.secondary_down || released.jump_pressed) << c.action;
    // Directions have no release one-shot: the axis simply falls back to 0 once the pointer is
    // gone.
    EXPECT_EQ(released.keyboard_axis, (std::array<float, 2>{0, 0})) << c.action;
    EXPECT_EQ(s.ui.take_actions().size(), 1u) << c.action;  // released over itself: also a click
  }
}

// Each pointer adds to the move axis before the clamp; a layout shows the knob at the normalised sum.
TEST(UiGameplay, EveryPointerCountsBeforeTheClamp) {
  PointerScene s;
  s.button("right", s.root, {0, 0, 100, 100}, "input.move.right");
  const auto stick = s.button("stick", s.root, {200, 0, 200, 200}, "input.move.stick");
  const auto knob = s.add("knob", stick);
  s.set(knob, UiVisual{});
  s.prepare();
  s.ui.pointer_down(s.registry, 10, 10, 1);
  s.ui.pointer_down(s.registry, 20, 20, 2);
  RuntimeInputFrame frame;
  frame.keyboard_axis = {-1, 0};
  s.ui.apply_gameplay_input(s.registry, frame);
  // The sum is -1 + 1 + 1 = 1. Limiting the two pointers to 1 before adding the keyboard would
  // give 0.
  EXPECT_EQ(frame.keyboard_axis, (std::array<float, 2>{1, 0}));
  // Without a pointer id, all pointers are cancelled, so neither of the first two counts in the
  // sums below.
  s.ui.pointer_cancel(s.registry, std::nullopt);

  // Both pointers press at the stick's centre, 200 + 100 across and 100 down, so neither adds
  // anything until it moves.
  s.ui.pointer_down(s.registry, 300, 100, 4);
  s.ui.pointer_down(s.registry, 300, 100, 5);
  s.ui.pointer_move(s.registry, 400, 100, 4);   // full right
  s.ui.pointer_move(s.registry, 300, -100, 5);  // beyond the rim upwards
  frame = {};
  frame.keyboard_axis = {-0.5f, -0.5f};
  s.ui.apply_gameplay_input(s.registry, frame);
  // The stick adds 1 to the right and 1 upwards, each on top of the frame's own -0.5.
  EXPECT_NEAR(frame.keyboard_axis[0], 0.5f, 1e-5);
  EXPECT_NEAR(frame.keyboard_axis[1], 0.5f, 1e-5);
  // A move shows only its own pointer's vector; the next layout shows the held sum.
  s.ui.invalidate();
  s.prepare();
  // The held vectors sum to one right and one up, which has length sqrt(2); normalising leaves
  // 0.707 on each axis. Full travel is a quarter of the stick's size, 200 * 0.25 = 50, so the knob
  // moves about 35.4 each way from its resting place at (200, 0).
  const float travel = 50 * std::sqrt(0.5f);
  int knobs = 0;
  for (const auto& c : s.ui.draw_commands()) {
    if (c.entity != knob) continue;
    ++knobs;
    EXPECT_NEAR(c.layout.rect.x, 200 + travel, 1e-3);
    EXPECT_NEAR(c.layout.rect.y, -travel, 1e-3);
  }
  // Guards the loop above, which would check nothing if the knob were not drawn.
  EXPECT_EQ(knobs, 1);
}

TEST(UiGameplay, HeldControlsMergeIntoTheFrame) {
  PointerScene s;
  s.button("left", s.root, {0, 0, 100, 100}, "input.move.left");
  s.button("look", s.root, {200, 200, 200, 200}, "input.look.stick");
  s.prepare();
  s.ui.pointer_down(s.registry, 10, 10, 1);
  s.ui.pointer_down(s.registry, 300, 300, 2);
  // The centre is (300, 300) and the radius 100, so this point is twice as far out as the rim and
  // counts as 1.
  s.ui.pointer_move(s.registry, 300, 500, 2);  // full deflection downwards
  RuntimeInputFrame frame;
  frame.keyboard_axis = {1, 0};
  s.ui.apply_gameplay_input(s.registry, frame);
  // The held left button adds -1 to the frame's own 1, so opposite inputs cancel out instead of
  // one overriding the other.
  EXPECT_EQ(frame.keyboard_axis, (std::array<float, 2>{0, 0}));
  s.ui.apply_gameplay_look(s.registry, frame, 0.5f);  // clamped to 0.1 s
  // Look is a rate multiplied by time: with the step limited to 0.1, full deflection gives 15, or
  // 150 per second. Unlike the move axis, dragging down is positive here.
  EXPECT_NEAR(frame.look_delta[1], 15, 1e-4);
  EXPECT_NEAR(frame.look_delta[0], 0, 1e-4);
}

TEST(UiGameplay, KnobFollowsTheStickWithoutMovingItsHitRect) {
  PointerScene s;
  const auto stick = s.button("stick", s.root, {0, 0, 200, 200}, "input.move.stick");
  // Centred on the stick at rest: 75 + 50 / 2 = 100.
  const auto knob = s.button("knob", stick, {75, 75, 50, 50}, "");
  // The knob is decoration: presses go to the stick beneath it.
  s.registry.entt_registry().remove<UiInteraction, RuntimeUiInteraction>(*s.registry.entt_entity(knob));
  s.prepare();
  s.ui.pointer_down(s.registry, 100, 100, 0);
  s.ui.pointer_move(s.registry, 300, 100, 0);  // full right
  for (const auto& c : s.ui.draw_commands()) {
    if (c.entity == knob) {
      EXPECT_NEAR(c.layout.rect.x, 75 + 50, 1e-4);  // travel = 200 * 0.25
    }
  }
  // Only the draw command is shifted; the computed layout keeps the resting place, so the knob's
  // movement never feeds back into hit testing.
  EXPECT_NEAR(s.rect(knob).x, 75, 1e-4);
  // Letting go brings the knob back to rest in the draw commands without another prepare().
  s.ui.pointer_up(s.registry, 300, 100, 0);
  for (const auto& c : s.ui.draw_commands()) {
    if (c.entity == knob) {
      EXPECT_NEAR(c.layout.rect.x, 75, 1e-4);
    }
  }
}

TEST(UiGameplay, ConnectingAControllerCancelsHeldButtonsSilently) {
  PointerScene s;
  s.button("fire", s.root, {0, 0, 100, 100}, "input.primary");
  s.prepare();
  s.ui.pointer_down(s.registry, 10, 10, 0);
  // With the press cleared, a release one-shot would be the only trace of the button in the next
  // frame, and there must be none, unlike after pointer_cancel().
  s.ui.clear_gameplay_one_shots();
  s.ui.set_input_capabilities(s.registry, false, true);
  const RuntimeInputFrame frame = s.gameplay_frame();
  EXPECT_FALSE(frame.primary_down);
  EXPECT_FALSE(frame.primary_released);
  // A late release by the finger may or may not count as handled, but it must not queue a click.
  EXPECT_FALSE(s.ui.pointer_up(s.registry, 10, 10, 0) && !s.ui.take_actions().empty());
}

TEST(UiGameplay, TouchOnlyCanvasesNeedTouchInput) {
  UiScene s;
  const auto root = s.canvas("touch");
  s.get<UiCanvas>(root)->touch_only = true;
  s.button("b", root, {0, 0, 100, 100});
  s.prepare();
  // Touch input is off until it is announced, so the canvas offers nothing to press.
  EXPECT_TRUE(s.ui.interactive_entities().empty());
  s.ui.set_input_capabilities(s.registry, true, false);
  // The changed capability reaches the list of interactive entities through this new layout.
  s.prepare();
  EXPECT_EQ(s.ui.interactive_entities().size(), 1u);
}

}  // namespace
}  // namespace nalvo::test
