// Selection, a gizmo drag and its commit driven by mouse events pushed into a real window:
// SDL events go through the platform layer's event callback to the host's pointer entries,
// the frame answers picks on the processor, and the online client fake sees the previews and
// the committed operations. Runs under a virtual X server.

#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>

#include "cpu_pick.h"
#include "frame_world_stage.h"
#include "gizmo_geometry.h"
#include "gizmo_targets.h"
#include "host_fixture.h"
#include "nalvo/host/pointer_input.h"
#include "nalvo/host/selection.h"
#include "platform/app.h"

namespace nalvo::runtime::testing {
namespace {

// Large enough that the view-orientation widget in the corner stays clear of the middle.
constexpr int kWidth = 640, kHeight = 480;

// Everything the window's callbacks share with the test.
struct WindowRun {
  FakeLiveUpdates* live_updates = nullptr;
  ReadbackQueue readbacks;
  std::vector<std::vector<std::string>> selections;
  std::vector<std::string> final_edits;
  int frame = 0;
  int step = 0;
  int step_frame = 0;
  Vec2 handle{};
  Vec2 drag_direction{};
  std::string failure;
  bool done = false;
  int downs = 0, ups = 0, moves = 0;
};
WindowRun* run = nullptr;

void push_motion(float x, float y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
  e.motion.x = static_cast<int>(std::lround(x));
  e.motion.y = static_cast<int>(std::lround(y));
  SDL_PushEvent(&e);
}

void push_button(bool down, float x, float y) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = SDL_GetWindowID(SDL_GL_GetCurrentWindow());
  e.button.button = SDL_BUTTON_LEFT;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = 1;
  e.button.x = static_cast<int>(std::lround(x));
  e.button.y = static_cast<int>(std::lround(y));
  SDL_PushEvent(&e);
}

// The shell's translation of kit events into host calls.
void on_event(const sapp_event* e) {
  auto button = [](sapp_mousebutton b) {
    return b == SAPP_MOUSEBUTTON_LEFT ? 0 : b == SAPP_MOUSEBUTTON_RIGHT ? 2 : b == SAPP_MOUSEBUTTON_MIDDLE ? 1 : -1;
  };
  switch (e->type) {
    case SAPP_EVENTTYPE_MOUSE_DOWN:
      ++run->downs;
      sokol_renderer_pointer_down(e->mouse_x, e->mouse_y, button(e->mouse_button), e->modifiers & 0xF);
      sokol_renderer_take_pointer_capture_request();
      break;
    case SAPP_EVENTTYPE_MOUSE_UP:
      ++run->ups;
      sokol_renderer_pointer_up(e->mouse_x, e->mouse_y, button(e->mouse_button), e->modifiers & 0xF);
      break;
    case SAPP_EVENTTYPE_MOUSE_MOVE:
      ++run->moves;
      sokol_renderer_pointer_delta(e->mouse_dx, e->mouse_dy);
      sokol_renderer_pointer_move(e->mouse_x, e->mouse_y, e->modifiers & 0xF);
      break;
    default:
      break;
  }
}

// Where the X arrow of the selected box's gizmo is on screen, and which way it points.
bool locate_x_handle(Vec2& handle, Vec2& direction) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::optional<GizmoTarget> target = selected_gizmo_target_locked(s);
  if (!target) return false;
  const CameraView camera = active_camera_locked(s);
  auto m = nalvo::render::project_world_with_camera(target->pivot, camera, {kWidth, kHeight});
  auto x = nalvo::render::project_world_with_camera(target->pivot + Vec3{1, 0, 0}, camera, {kWidth, kHeight});
  if (!m || !x) return false;
  const Vec2 d = *x - *m;
  direction = d * (1.0f / length(d));
  handle = *m + direction * 80.0f;
  return hit_gizmo_axis_locked(s, handle) == 0;
}

void frame() {
  WindowRun& r = *run;
  ++r.frame;
  process_gpu_pick_readbacks();
  {
    RuntimeAppState& s = app_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    advance_frame_world_locked(s, 1.0f / 60.0f);
    if (std::optional<GpuPickInFlight> pick = take_pending_gpu_pick_locked(s)) {
      r.readbacks.push(cpu_pick_readback(s, *pick));
    }
  }
  const int since = r.frame - r.step_frame;
  auto next = [&] {
    ++r.step;
    r.step_frame = r.frame;
  };
  switch (r.step) {
    case 0:  // click the box in the middle of the view
      if (since >= 2) {
        push_motion(kWidth / 2.0f, kHeight / 2.0f);
        push_button(true, kWidth / 2.0f, kHeight / 2.0f);
        next();
      }
      break;
    case 1:
      push_button(false, kWidth / 2.0f, kHeight / 2.0f);
      next();
      break;
    case 2:  // wait for the pick to select it, then find the X arrow
      if (!r.selections.empty() && locate_x_handle(r.handle, r.drag_direction)) {
        push_motion(r.handle.x, r.handle.y);
        next();
      } else if (since > 60) {
        r.failure = "the click selected nothing or the X handle is not under the expected point: selections=" +
                    std::to_string(r.selections.size()) + " downs=" + std::to_string(r.downs) +
                    " ups=" + std::to_string(r.ups) + " moves=" + std::to_string(r.moves);
        r.done = true;
      }
      break;
    case 3:
      push_button(true, r.handle.x, r.handle.y);
      next();
      break;
    default:
      if (r.step >= 4 && r.step < 10) {  // drag 60 pixels along the arrow, 10 at a time
        SDL_Delay(12);                     // past the preview throttle
        const Vec2 p = r.handle + r.drag_direction * (10.0f * static_cast<float>(r.step - 3));
        push_motion(p.x, p.y);
        next();
      } else if (r.step == 10) {
        const Vec2 p = r.handle + r.drag_direction * 60.0f;
        push_button(false, p.x, p.y);
        next();
      } else if (r.step == 11) {
        if (r.live_updates->locked([&] { return !r.live_updates->commit_batches.empty(); }) || since > 300) {
          r.done = true;
        }
      }
      break;
  }
  if (r.done) sapp_request_quit();
}

class PointerEvents : public HostTest {};

TEST_F(PointerEvents, ClickSelectsAndGizmoDragIsPreviewedAndCommitted) {
  WindowRun r;
  r.live_updates = &live_updates;
  run = &r;
  install_host_services(HostServices{&live_updates, nullptr, nullptr, [] { return run->readbacks.take(); }});
  with_lock([](RuntimeAppState& s) {
    s.tool_mode = true;
    s.free_camera_enabled = true;
    s.free_camera = default_free_camera_state();
    s.client_id = "tester";
    s.authoring_address = "127.0.0.1:50051";
    s.viewport_width = kWidth;
    s.viewport_height = kHeight;
    s.callbacks.on_selection_changed = [](const std::vector<std::string>& paths) { run->selections.push_back(paths); };
    s.callbacks.on_gizmo_transform = [](const std::string& path, const std::string& property,
                                        const std::array<float, 3>&, const std::string&, bool final, bool) {
      if (final) run->final_edits.push_back(path + " " + property);
    };
    return 0;
  });
  ASSERT_TRUE(load(SceneBuilder()
                       .revision(3)
                       .entity("Box", std::nullopt,
                               {transform_record(0, 0, 0), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})})
                       .entity("Far", std::nullopt,
                               {transform_record(10, 0, 40), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})})
                       .build()));
  // In tool mode something is always selected; start from the far box so the click has to
  // change the selection.
  sokol_renderer_set_selection_paths({"/World/Far"});
  start_gizmo_submit_workers();

  sapp_desc desc{};
  desc.width = kWidth;
  desc.height = kHeight;
  desc.window_title = "pointer events";
  desc.frame_cb = frame;
  desc.event_cb = on_event;
  ASSERT_EQ(sapp_run(desc), 0);
  run = nullptr;
  ASSERT_TRUE(r.failure.empty()) << r.failure;

  // The click selected the box.
  ASSERT_EQ(r.selections.size(), 1u);
  EXPECT_EQ(r.selections.front(), std::vector<std::string>{"/World/Box"});

  // The drag was previewed (begin, updates, end) in one session and committed once.
  ASSERT_TRUE(live_updates.wait_for_commit_batches(1));
  ASSERT_TRUE(eventually([&] { return live_updates.locked([&] {
    return !live_updates.previews.empty() && live_updates.previews.back().phase == AuthoringPreviewPhase::End;
  }); }));
  live_updates.locked([&] {
    const auto& previews = live_updates.previews;
    EXPECT_EQ(previews.front().phase, AuthoringPreviewPhase::Begin);
    EXPECT_GE(previews.size(), 3u);
    for (const auto& p : previews) {
      EXPECT_EQ(p.session_id, previews.front().session_id);
      EXPECT_EQ(p.source_client_id, "tester");
      EXPECT_EQ(p.base_revision, 3u);
    }
    EXPECT_EQ(previews.front().session_id.rfind("tester-drag-", 0), 0u);
    EXPECT_EQ(live_updates.commit_batches.size(), 1u);
    const auto& ops = live_updates.commit_batches.front();
    if (ops.size() != 1u || ops[0].number_values.size() != 3u) {
      ADD_FAILURE() << "expected one translation operation, got " << ops.size();
      return 0;
    }
    EXPECT_EQ(ops[0].kind, 3u);
    EXPECT_EQ(ops[0].entity_path, "/World/Box");
    EXPECT_EQ(ops[0].component_type, "Transform");
    EXPECT_EQ(ops[0].property_name, "translation");
    EXPECT_GT(ops[0].number_values[0], 0.1);  // moved along +X
    EXPECT_NEAR(ops[0].number_values[1], 0.0, 1e-4);
    EXPECT_NEAR(ops[0].number_values[2], 0.0, 1e-4);
    EXPECT_EQ(live_updates.commit_bases.front(), 3u);
    return 0;
  });
  EXPECT_EQ(r.final_edits, std::vector<std::string>{"/World/Box translation"});

  // The end pose stays on screen until the service's patch confirms it.
  const double x = live_updates.locked([&] { return live_updates.commit_batches.front()[0].number_values[0]; });
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.held_preview_sessions.size(); }), 1u);
  LiveEditPatch confirm;
  confirm.base_revision = 3;
  confirm.revision = 4;
  confirm.replace_components.push_back({id_of("Box"), transform_record(static_cast<float>(x), 0, 0)});
  ASSERT_TRUE(apply(confirm));
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.held_preview_sessions.empty());
    EXPECT_TRUE(s.active_previews.empty());
    return 0;
  });
}

}  // namespace
}  // namespace nalvo::runtime::testing
