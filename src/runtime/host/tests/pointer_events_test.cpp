// Selection, a gizmo drag and its commit driven by mouse events pushed into a real window:
// SDL events go through the platform layer's event callback to the host's pointer entries,
// the frame answers picks on the processor, and the online client fake sees the previews and
// the committed operations. Runs under a virtual X server.

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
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
// How long a step may wait for what it waits on: frames and worker threads crawl on a loaded
// machine, so every wait is on a condition and only this bounds it.
constexpr auto kPatience = std::chrono::seconds(60);
// Between two moves of the drag, more than the host's preview interval.
constexpr Uint32 kMoveSpacingMs = 12;
constexpr int kDragMoves = 6;

// Everything the window's callbacks share with the test.
struct WindowRun {
  FakeLiveUpdates* live_updates = nullptr;
  ReadbackQueue readbacks;
  std::vector<std::vector<std::string>> selections;
  std::vector<std::string> final_edits;
  int frame = 0;
  int step = 0;
  int step_frame = 0;
  std::chrono::steady_clock::time_point step_started = std::chrono::steady_clock::now();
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
  const bool overdue = std::chrono::steady_clock::now() - r.step_started > kPatience;
  auto next = [&] {
    ++r.step;
    r.step_frame = r.frame;
    r.step_started = std::chrono::steady_clock::now();
  };
  auto fail = [&](const std::string& what) {
    r.failure = what + " (step " + std::to_string(r.step) + ", selections=" + std::to_string(r.selections.size()) +
                " downs=" + std::to_string(r.downs) + " ups=" + std::to_string(r.ups) +
                " moves=" + std::to_string(r.moves) + ")";
    r.done = true;
  };
  auto previews_seen = [&] { return r.live_updates->locked([&] { return r.live_updates->previews.size(); }); };
  const int first_move_step = 5, last_move_step = first_move_step + 2 * kDragMoves - 1;
  if (r.step == 0) {  // click the box in the middle of the view once the window is up
    SDL_Window* window = SDL_GL_GetCurrentWindow();
    if (since >= 2 && window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN) != 0) {
      push_motion(kWidth / 2.0f, kHeight / 2.0f);
      push_button(true, kWidth / 2.0f, kHeight / 2.0f);
      next();
    } else if (overdue) {
      fail("the window never showed");
    }
  } else if (r.step == 1) {
    if (r.downs > 0) {
      push_button(false, kWidth / 2.0f, kHeight / 2.0f);
      next();
    } else if (overdue) {
      fail("the button press never arrived");
    }
  } else if (r.step == 2) {  // wait for the pick to select it, then find the X arrow
    if (!r.selections.empty() && locate_x_handle(r.handle, r.drag_direction)) {
      push_motion(r.handle.x, r.handle.y);
      next();
    } else if (overdue) {
      fail("the click selected nothing or the X handle is not under the expected point");
    }
  } else if (r.step == 3) {
    push_button(true, r.handle.x, r.handle.y);
    next();
  } else if (r.step == 4) {  // the press began the drag and its first preview reached the service
    if (previews_seen() >= 1) {
      next();
    } else if (overdue) {
      fail("the drag began no preview session");
    }
  } else if (r.step <= last_move_step) {
    // Drag 60 pixels along the arrow, 10 at a time; each move waits for the preview of the one
    // before it, so none is folded into a later one on its way out.
    const int move = (r.step - first_move_step) / 2;  // 0-based
    if ((r.step - first_move_step) % 2 == 0) {
      SDL_Delay(kMoveSpacingMs);
      const Vec2 p = r.handle + r.drag_direction * (10.0f * static_cast<float>(move + 1));
      push_motion(p.x, p.y);
      next();
    } else if (previews_seen() >= static_cast<std::size_t>(move + 2)) {
      next();
    } else if (overdue) {
      fail("a drag move sent no preview");
    }
  } else if (r.step == last_move_step + 1) {
    const Vec2 p = r.handle + r.drag_direction * (10.0f * kDragMoves);
    push_button(false, p.x, p.y);
    next();
  } else if (r.live_updates->locked([&] { return !r.live_updates->commit_batches.empty(); })) {
    r.done = true;
  } else if (overdue) {
    fail("the drag was never committed");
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
    // Begin, one update a move, End.
    EXPECT_EQ(previews.size(), static_cast<std::size_t>(kDragMoves + 2));
    for (std::size_t i = 0; i < previews.size(); ++i) {
      const auto& p = previews[i];
      EXPECT_EQ(p.session_id, previews.front().session_id);
      EXPECT_EQ(p.source_client_id, "tester");
      EXPECT_EQ(p.base_revision, 3u);
      if (i > 0 && i + 1 < previews.size()) {
        EXPECT_EQ(p.phase, AuthoringPreviewPhase::Update) << i;
      }
      if (i > 0) {
        EXPECT_GT(p.sequence, previews[i - 1].sequence) << i;
      }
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
