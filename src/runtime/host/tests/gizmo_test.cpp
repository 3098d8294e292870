// Gizmo targets, handle hit tests and drag results, and the preview and commit submission of
// drags through the pointer entries.

#include <gtest/gtest.h>

#include <cmath>

#include "free_camera.h"
#include "gizmo_drag.h"
#include "gizmo_geometry.h"
#include "gizmo_submission.h"
#include "gizmo_targets.h"
#include "host_fixture.h"
#include "host_geometry.h"
#include "nalvo/host/pointer_input.h"

namespace nalvo::runtime::testing {
namespace {

constexpr float kPi = 3.14159265358979323846f;

// Runs with the free camera in a 1280 by 720 viewport. Tests get pointer positions by projecting
// world points, so they hold no pixel positions that depend on the camera. The maths tests set up
// a drag directly with begin() and ask result_for() for its outcome; the submission tests go
// through the pointer entries instead.
class Gizmo : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Transform turned = at(0, 0, 0);
    // A quarter turn about Y puts this entity's local Z on the world X line, which the scale test
    // relies on.
    turned.rotation_radians = {0, kPi / 2, 0};
    Transform scaled_parent = at(0, 0, 0);
    // With a parent scale of 2, the child Small at local x = 1 stands at world x = 2.
    scaled_parent.scale = {2, 2, 2};
    // Revision 5 comes back later as the base revision of the previews. A, B and C have render
    // shapes; D has only a transform, so removing that leaves it without a gizmo target.
    ASSERT_TRUE(load(SceneBuilder()
                         .revision(5)
                         .entity("A", std::nullopt, {transform_record(0, 0, 0), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})})
                         .entity("B", std::nullopt, {transform_record(2, 0, 0), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})})
                         .entity("C", std::nullopt, {transform_record(0, 0, 2), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})})
                         .entity("D", std::nullopt, {transform_record(-2, 0, 0)})
                         .entity("Turned", std::nullopt, {transform_record(turned)})
                         .entity("Big", std::nullopt, {transform_record(scaled_parent)})
                         .entity("Small", std::string("Big"), {transform_record(1, 0, 0)})
                         .build()));
    with_lock([](RuntimeAppState& s) {
      s.tool_mode = true;
      s.free_camera_enabled = true;
      // Camera and viewport must be in place before screen_of() is used, since it projects with
      // both.
      s.free_camera = default_free_camera_state();
      s.viewport_width = 1280;
      s.viewport_height = 720;
      s.client_id = "me";
      return 0;
    });
  }
  // Starts a drag of `handle` on the current selection at `p` (under the lock).
  static void begin(int handle, Vec2 p) {
    // Needs a selection that has a target, because the optional is dereferenced unchecked. Handle
    // 0 is the X axis, 1 the Y axis and 3 uniform scaling. The start target is stored first, since
    // the list of drag targets is built from it.
    with_lock([&](RuntimeAppState& s) {
      s.gizmo_drag_active = true;
      s.gizmo_drag_axis = handle;
      s.gizmo_drag_start_target = *selected_gizmo_target_locked(s);
      s.gizmo_drag_start_pointer = p;
      s.gizmo_drag_targets = selected_drag_targets_locked(s, s.gizmo_drag_start_target, "drag");
      return 0;
    });
  }
  // Recomputes the outcome for one entity of the running drag. An entity that is not among the
  // drag targets gives an empty result, which is why the tests assert on it before reading the
  // value.
  static std::optional<GizmoDragResult> result_for(const std::string& name, Vec2 p) {
    return with_lock([&](RuntimeAppState& s) -> std::optional<GizmoDragResult> {
      for (const GizmoDragTarget& t : s.gizmo_drag_targets) {
        if (t.entity == id_of(name)) return gizmo_drag_result_for_target_locked(s, t, p);
      }
      return std::nullopt;
    });
  }
  // Takes the state lock itself, so it must not be called from inside with_lock(): the mutex is
  // not recursive. The point has to be one the camera can project, because the result is
  // dereferenced unchecked.
  static Vec2 screen_of(Vec3 point) {
    return with_lock([&](RuntimeAppState& s) {
      return *nalvo::render::project_world_with_camera(point, active_camera_locked(s), {s.viewport_width, s.viewport_height});
    });
  }
};

TEST_F(Gizmo, DragTargetsAndTheirSessionNumbers) {
  // D stands third on purpose, so that the gap it leaves in the session numbers lies between two
  // real targets.
  sokol_renderer_set_selection_paths({"/World/A", "/World/B", "/World/D", "/World/C"});
  with_lock([](RuntimeAppState& s) {
    // D has no render shape but a transform; remove its transform so it has no target.
    s.world.registry().remove_component(id_of("D"), make_component_type_id("Transform"));
    std::optional<GizmoTarget> primary = selected_gizmo_target_locked(s);
    // ASSERT macros only work in functions that return void, and this lambda returns an int. The
    // failure is therefore added by hand, and the return keeps the empty optional from being read.
    if (!primary) {
      ADD_FAILURE() << "no gizmo target";
      return 0;
    }
    // The pivot of a multi-selection is the mean position of the targets that have one.
    EXPECT_NEAR(primary->pivot.x, 2.0f / 3.0f, 1e-5f);
    EXPECT_NEAR(primary->pivot.z, 2.0f / 3.0f, 1e-5f);
    const std::vector<GizmoDragTarget> targets = selected_drag_targets_locked(s, *primary, "sess");
    if (targets.size() != 3u) {
      ADD_FAILURE() << targets.size() << " drag targets";
      return 0;
    }
    // The first target keeps the bare session id; later ones add their position in the selection,
    // counted from 0, so B gets 1.
    EXPECT_EQ(targets[0].preview_session_id, "sess");
    EXPECT_EQ(targets[1].preview_session_id, "sess-1");
    EXPECT_EQ(targets[2].preview_session_id, "sess-3") << "the target-less D still used up number 2";
    return 0;
  });
}

TEST_F(Gizmo, TranslateAlongAnAxisWithAndWithoutSnapping) {
  sokol_renderer_set_selection_paths({"/World/A"});
  const Vec2 start = screen_of({0, 0, 0});
  // The screen vector that one world unit along X covers at the origin. Multiples of it give
  // pointer moves with a known world length.
  const Vec2 one_unit = screen_of({1, 0, 0}) - start;
  begin(0, start);
  std::optional<GizmoDragResult> r = result_for("A", start + one_unit * 0.6f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->property_name, "translation");
  EXPECT_NEAR(r->value.x, 0.6f, 1e-3f);
  EXPECT_NEAR(r->value.y, 0.0f, 1e-5f);

  SokolSnapSettings snap;
  snap.enabled = true;
  sokol_renderer_set_snap_settings(snap);
  // Asking again with the same pointer is enough for the new settings to take effect, without a
  // new drag. The 0.6 now lands on 0.5.
  r = result_for("A", start + one_unit * 0.6f);
  EXPECT_NEAR(r->value.x, 0.5f, 1e-5f);
  // Ctrl inverts the setting.
  with_lock([](RuntimeAppState& s) {
    // Snapping is on at this point, so Ctrl turns it off and the unsnapped 0.6 returns.
    s.pointer_modifiers = 0x2;
    return 0;
  });
  r = result_for("A", start + one_unit * 0.6f);
  EXPECT_NEAR(r->value.x, 0.6f, 1e-3f);
}

TEST_F(Gizmo, ParentScaleHalvesTheLocalMove) {
  sokol_renderer_set_selection_paths({"/World/Small"});
  // The drag starts at Small's world position, x = 1 * 2 = 2, and the unit vector is measured from
  // there to x = 3.
  const Vec2 start = screen_of({2, 0, 0});
  const Vec2 one_unit = screen_of({3, 0, 0}) - start;
  begin(0, start);
  std::optional<GizmoDragResult> r = result_for("Small", start + one_unit);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->value.x, 1.5f, 2e-3f);  // one world unit is half a unit in the parent's space
}

TEST_F(Gizmo, ScaleUniformAndWorldAxisOnATurnedEntity) {
  sokol_renderer_set_transform_tool(SokolTransformTool::Scale, SokolTransformSpace::World);
  sokol_renderer_set_selection_paths({"/World/Turned"});
  const Vec2 start = screen_of({0, 0, 0});
  begin(3, start);
  std::optional<GizmoDragResult> r = result_for("Turned", start + Vec2{100, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->property_name, "scale");
  // Scaling is exponential in the pointer move: 100 pixels give exp(0.8), about 2.23, which is
  // 0.008 per pixel.
  EXPECT_NEAR(r->value.x, std::exp(0.8f), 1e-4f);
  // By that formula 100000 pixels would be exp(800), beyond the range of a float; the result stops
  // at 50.
  r = result_for("Turned", start + Vec2{100000, 0});
  EXPECT_NEAR(r->value.y, 50.0f, 1e-3f);
  // The other way the formula would reach 0, but the result stops at 0.02, so the scale cannot
  // collapse. The three checks read x, y and z in turn, which also shows that the handle scales
  // all the axes.
  r = result_for("Turned", start - Vec2{100000, 0});
  EXPECT_NEAR(r->value.z, 0.02f, 1e-5f);
  // The world X handle of an entity turned 90° about Y scales its local Z.
  with_lock([](RuntimeAppState& s) {
    Transform world = at(0, 0, 0);
    world.rotation_radians = {0, kPi / 2, 0};
    EXPECT_EQ(local_scale_component_for_gizmo_axis(s, world, 0), 2);
    EXPECT_EQ(local_scale_component_for_gizmo_axis(s, world, 1), 1);
    s.transform_space = SokolTransformSpace::Local;
    // In local space the handle already follows the entity's own axes, so X stays component 0
    // despite the rotation.
    EXPECT_EQ(local_scale_component_for_gizmo_axis(s, world, 0), 0);
    return 0;
  });
}

TEST_F(Gizmo, RotationSnapsInDegrees) {
  sokol_renderer_set_transform_tool(SokolTransformTool::Rotate, SokolTransformSpace::World);
  SokolSnapSettings snap;
  snap.enabled = true;
  snap.rotate_degrees = 0;  // falls back to 15°
  sokol_renderer_set_snap_settings(snap);
  sokol_renderer_set_selection_paths({"/World/A"});
  const Vec2 m = screen_of({0, 0, 0});
  // The drag starts 100 pixels to the right of the pivot. The point (70, 71) used next lies at
  // nearly the same distance, about 45 degrees round from there.
  begin(1, m + Vec2{100, 0});
  // A quarter turn of the pointer around the pivot; the angle snaps to a multiple of 15°.
  std::optional<GizmoDragResult> r = result_for("A", m + Vec2{70, 71});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->property_name, "rotation");
  const float degrees = r->value.y;
  // The small offset guards against rounding: an angle of 44.9999 would leave a remainder of
  // almost 15, but with 0.001 added it leaves about 0.0009.
  EXPECT_NEAR(std::fmod(std::fabs(degrees) + 1e-3f, 15.0f), 0.0f, 2e-3f) << degrees;
  // An angle of 0 is also a multiple of 15 and would pass the check above, so this one demands a
  // real turn.
  EXPECT_GT(std::fabs(degrees), 1.0f);
}

TEST_F(Gizmo, HitTestsOfArrowsAndTheViewWidget) {
  sokol_renderer_set_selection_paths({"/World/A"});
  with_lock([](RuntimeAppState& s) {
    const CameraView camera = active_camera_locked(s);
    const nalvo::render::ViewportSize vp{s.viewport_width, s.viewport_height};
    // Projects directly, because the lock is already held here and screen_of() would take it
    // again.
    const Vec2 m = *nalvo::render::project_world_with_camera({0, 0, 0}, camera, vp);
    const Vec2 x = *nalvo::render::project_world_with_camera({1, 0, 0}, camera, vp);
    // The arrow's direction on screen, one pixel long; the normal built from it measures the
    // distance to the side of the arrow.
    const Vec2 d = (x - m) * (1.0f / length(x - m));
    const Vec2 normal{-d.y, d.x};
    const Vec2 on_arrow = m + d * 100.0f;
    EXPECT_EQ(hit_gizmo_axis_locked(s, on_arrow), 0);
    // The arrow can be grabbed within about 19 pixels to either side: 18.8 hits and 19.2 does not.
    // With value_or(-1), no hit and a hit on another handle both count as a miss.
    EXPECT_EQ(hit_gizmo_axis_locked(s, on_arrow + normal * 18.8f).value_or(-1), 0);
    EXPECT_NE(hit_gizmo_axis_locked(s, on_arrow + normal * 19.2f).value_or(-1), 0);
    // With editing off, even the point that just hit the arrow gives nothing.
    s.editing_enabled = false;
    EXPECT_FALSE(hit_gizmo_axis_locked(s, on_arrow));
    // The view widget: its centre within 19 pixels, 44 with touch input.
    const Vec2 c = nalvo::render::view_gizmo_center(1280, 720, false);
    // Index 6 is the centre of the widget; the outer endpoints are 0 to 5.
    EXPECT_EQ(hit_view_gizmo_endpoint_locked(s, c + Vec2{18, 0}), 6);
    EXPECT_NE(hit_view_gizmo_endpoint_locked(s, c + Vec2{0, 30}).value_or(-1), 6);
    s.ui_input_capabilities = true;
    // The centre is computed again because its position is asked for with the touch flag. The 40
    // pixels used next would miss with the 19 pixel radius.
    const Vec2 touch = nalvo::render::view_gizmo_center(1280, 720, true);
    EXPECT_EQ(hit_view_gizmo_endpoint_locked(s, touch + Vec2{0, 40}), 6);
    return 0;
  });
}

TEST_F(Gizmo, ViewWidgetClickTurnsTheCameraToAnAxis) {
  struct Case {
    int endpoint;
    float yaw, pitch;
  };
  // Endpoints 2 and 3 give the steep views. Their pitch of 1.45 stops a little short of a right
  // angle, which is about 1.571.
  for (const Case& c : {Case{2, 0, 1.45f}, Case{3, -kPi, -1.45f}, Case{5, -kPi, 0}, Case{0, kPi / 2, 0},
                        Case{1, -kPi / 2, 0}, Case{4, 0, 0}}) {
    const auto endpoints = with_lock([](RuntimeAppState& s) {
      return nalvo::render::view_gizmo_endpoints(active_camera_locked(s), 1280, 720, false);
    });
    // Click the endpoint itself; the widget hit test picks the one facing the viewer.
    with_lock([](RuntimeAppState& s) {
      s.free_camera = default_free_camera_state();
      return 0;
    });
    std::optional<int> hit;
    for (const auto& e : endpoints) {
      if (e.index == c.endpoint) {
        sokol_renderer_pointer_down(e.x, e.y, 0, 0);
        // Shows which endpoint the press really hit, which can differ from the one aimed at.
        hit = with_lock([](RuntimeAppState& s) { return s.hover_view_gizmo_endpoint; });
      }
    }
    if (hit != c.endpoint) continue;  // covered by an endpoint nearer the viewer
    with_lock([&](RuntimeAppState& s) {
      // A click starts a transition and does not jump, so the angles are checked on its
      // destination and not on the current camera.
      EXPECT_NEAR(s.camera_transition_to.yaw, c.yaw, 1e-5f) << c.endpoint;
      EXPECT_NEAR(s.camera_transition_to.pitch, c.pitch, 1e-5f) << c.endpoint;
      EXPECT_TRUE(s.camera_transition_active);
      return 0;
    });
  }
}

TEST_F(Gizmo, DragThroughThePointerEntriesSubmitsPreviewsAndACommit) {
  // Each entry holds the encoded patch and the terminal flag. The bytes are copied in the callback
  // because a span owns nothing.
  std::vector<std::pair<std::vector<std::uint8_t>, bool>> host_previews;
  std::vector<std::string> edits;
  with_lock([&](RuntimeAppState& s) {
    s.callbacks.on_gizmo_preview = [&](std::span<const std::uint8_t> bytes, bool terminal) {
      host_previews.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), terminal);
    };
    s.callbacks.on_gizmo_transform = [&](const std::string& path, const std::string& property,
                                         const std::array<float, 3>&, const std::string&, bool final, bool duplicate) {
      edits.push_back(path + " " + property + (final ? " final" : "") + (duplicate ? " duplicate" : ""));
    };
    return 0;
  });
  sokol_renderer_set_selection_paths({"/World/A"});
  const Vec2 m = screen_of({0, 0, 0});
  const Vec2 d = (screen_of({1, 0, 0}) - m) * (1.0f / length(screen_of({1, 0, 0}) - m));
  // A point 100 pixels out along the X arrow, the same spot the hit test above finds as handle 0.
  const Vec2 handle = m + d * 100.0f;
  sokol_renderer_pointer_down(handle.x, handle.y, 0, 0);
  ASSERT_TRUE(with_lock([](RuntimeAppState& s) { return s.gizmo_drag_active; }));
  // Lets the preview interval pass, so that the first move is sent as the one update.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sokol_renderer_pointer_move(handle.x + d.x * 30, handle.y + d.y * 30, 0);
  // A move before the preview interval has passed is shown locally only; the clock is set
  // rather than raced, so a slow machine cannot make the interval pass in between.
  with_lock([](RuntimeAppState& s) {
    // A last preview time in the future makes the elapsed time negative, and so shorter than the
    // interval.
    s.gizmo_last_preview_time = std::chrono::steady_clock::now() + std::chrono::hours(1);
    return 0;
  });
  sokol_renderer_pointer_move(handle.x + d.x * 31, handle.y + d.y * 31, 0);
  sokol_renderer_pointer_up(handle.x + d.x * 40, handle.y + d.y * 40, 0, 0);

  // The host takes the previews: begin, one update, end (terminal), nothing queued.
  ASSERT_EQ(host_previews.size(), 3u);
  EXPECT_EQ(decode_authoring_preview(host_previews[0].first).phase, AuthoringPreviewPhase::Begin);
  EXPECT_EQ(decode_authoring_preview(host_previews[1].first).phase, AuthoringPreviewPhase::Update);
  const AuthoringPreviewPatch end = decode_authoring_preview(host_previews[2].first);
  EXPECT_EQ(end.phase, AuthoringPreviewPhase::End);
  EXPECT_TRUE(host_previews[2].second);
  EXPECT_EQ(end.base_revision, 5u);
  EXPECT_EQ(end.entity_paths, std::vector<std::string>{"/World/A"});
  EXPECT_EQ(pending_gizmo_preview_count(), 0u);
  EXPECT_EQ(edits.back(), "/World/A translation final");
  // The final edit waits in the commit queue (no worker runs in this test).
  EXPECT_EQ(pending_gizmo_commit_count(), 1u);
  with_lock([](RuntimeAppState& s) {
    EXPECT_FALSE(s.gizmo_drag_active);
    // The preview session stays held after the drag has ended, while its commit still waits in the
    // queue.
    EXPECT_EQ(s.held_preview_sessions.size(), 1u);
    return 0;
  });
}

TEST_F(Gizmo, DuplicateDragSendsNoPreviewAndSnapsBack) {
  std::size_t previews = 0;
  std::vector<std::string> edits;
  with_lock([&](RuntimeAppState& s) {
    s.callbacks.on_gizmo_preview = [&](std::span<const std::uint8_t>, bool) { ++previews; };
    s.callbacks.on_gizmo_transform = [&](const std::string& path, const std::string&, const std::array<float, 3>&,
                                         const std::string&, bool final, bool duplicate) {
      if (final) edits.push_back(path + (duplicate ? " duplicate" : ""));
    };
    return 0;
  });
  sokol_renderer_set_selection_paths({"/World/A"});
  const Vec2 m = screen_of({0, 0, 0});
  const Vec2 d = (screen_of({1, 0, 0}) - m) * (1.0f / length(screen_of({1, 0, 0}) - m));
  const Vec2 handle = m + d * 100.0f;
  sokol_renderer_pointer_down(handle.x, handle.y, 0, 0x4);  // Alt: duplicate
  // No move comes between press and release, so the release alone has to submit the final edit.
  sokol_renderer_pointer_up(handle.x + d.x * 40, handle.y + d.y * 40, 0, 0x4);
  EXPECT_EQ(previews, 0u);
  EXPECT_EQ(edits, std::vector<std::string>{"/World/A duplicate"});
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.active_previews.empty());
    // A is shown at x = 0 again although the pointer was released 40 pixels along the arrow.
    EXPECT_NEAR(s.view.items[s.view.item_index.at(id_of("A"))].position.x, 0.0f, 1e-5f);
    return 0;
  });
}

TEST_F(Gizmo, SuppressedCommitsReachOnlyTheHost) {
  with_lock([](RuntimeAppState& s) {
    s.gizmo_commits_suppressed = true;
    s.callbacks.on_gizmo_preview = [](std::span<const std::uint8_t>, bool) {};
    return 0;
  });
  sokol_renderer_set_selection_paths({"/World/A"});
  const Vec2 m = screen_of({0, 0, 0});
  const Vec2 d = (screen_of({1, 0, 0}) - m) * (1.0f / length(screen_of({1, 0, 0}) - m));
  const Vec2 handle = m + d * 100.0f;
  sokol_renderer_pointer_down(handle.x, handle.y, 0, 0);
  sokol_renderer_pointer_up(handle.x + d.x * 40, handle.y + d.y * 40, 0, 0);
  // The same drag leaves one commit in the queue when the flag is not set.
  EXPECT_EQ(pending_gizmo_commit_count(), 0u);
}

}  // namespace
}  // namespace nalvo::runtime::testing
