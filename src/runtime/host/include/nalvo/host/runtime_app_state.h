#pragma once

// The runtime host's one process-wide record: the running world, the runtime state mutex
// that guards it and every other member, and all the host knows about the connection, the
// view, the user's interaction, previews, picks and streams. The frame renderer, the control
// and input entries, the stream threads and the gizmo workers reach the world only through
// this record and only while they hold `mutex`. Functions named *_locked expect the caller
// to hold it and never take it themselves.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "camera_view.h"
#include "frame_timing.h"
#include "nalvo/host/asset_caches.h"
#include "nalvo/host/device_input.h"
#include "nalvo/host/drop_preview.h"
#include "nalvo/host/host_callbacks.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/host/selection.h"
#include "nalvo/runtime_world/runtime_world.h"
#include "render_item.h"

namespace nalvo::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using CameraView = nalvo::render::CameraView;
using nalvo::render::TimedStateLock;

// A ray through a screen point: origin and unit direction.
struct ScreenRay {
  Vec3 origin{};
  Vec3 direction{0, 0, -1};
};

// What the transform gizmo is drawn on and acts on.
struct GizmoTarget {
  StableEntityId entity;
  std::string path;
  Vec3 local_translation{};
  Vec3 pivot{};
  Transform local_transform;
  Transform world_transform;
};

// One entity being dragged, as captured when the drag began.
struct GizmoDragTarget {
  StableEntityId entity;
  std::string path;
  Transform local_transform;
  Transform world_transform;
  std::string preview_session_id;
};

struct SurfaceSnapHit {
  bool valid = false;
  Vec3 position{};
  Vec3 normal{0, 1, 0};
  Vec2 pointer{};
};

// One previewed entity of one preview session.
struct ActivePreview {
  std::string session_id;
  std::string source_client_id;
  std::uint64_t base_revision = 0;
  std::uint64_t sequence = 0;
  AuthoringPreviewPhase phase = AuthoringPreviewPhase::Update;
  std::string entity_path;
  StableEntityId entity_id;
  Transform target;
  Transform start;
  SteadyTime received_at{};
  std::int64_t blend_duration = 0;  // nanoseconds; 0: no blend
  bool blending = false;
};

// An entity's displayed pose easing from where it was shown to its new runtime pose.
struct VisualTransformSmoothing {
  RuntimeTransform from;
  RuntimeTransform to;
  SteadyTime started_at{};
};

struct AuthoredDeltaTransformSmoothing {
  RuntimeTransform from;
  RuntimeTransform to;
  SteadyTime started_at{};
};

struct RemoteSelectionGroup {
  std::vector<std::string> entity_paths;
  std::array<float, 4> color{0, 0, 0, 0};
};

struct ReviewCommentAnchor {
  std::string entity_path;
  std::int32_t count = 0;
  bool active = false;
};

struct GpuPickTarget {
  StableEntityId entity_id;
  std::string path;
};

// Pick kinds.
enum : std::uint32_t { kPickClick = 0, kPickBox = 1, kPickDrop = 2, kPickComment = 3, kPickSurface = 4 };

struct GpuPickRequest {
  std::uint64_t request_id = 0;
  std::uint32_t kind = kPickClick;
  Vec2 pointer{};
  CameraView camera{};
  ScreenRay ray{};
  std::int32_t view_width = 1, view_height = 1;
  std::int32_t pixel_x = 0, pixel_y = 0, region_width = 1, region_height = 1;
  bool additive = false;
  SokolDropBounds drop_bounds{};
  SokolDropAsset drop_asset{};
  bool target_only = false;
  std::unordered_set<StableEntityId> excluded_entities;
};

struct GpuPickInFlight {
  GpuPickRequest request;
  std::vector<GpuPickTarget> candidates;  // token k names candidates[k - 1]
  SteadyTime submitted_at{};              // unset until the renderer submits the pass
};

struct DropPreview {
  nalvo::render::RenderItem item;
  SokolDropAsset asset;
  std::uint64_t revision = 0;
  bool committed = false;
  SteadyTime expires_at{};
};

// The renderer's view of the world: one item per drawable entity, light and camera, in the
// registry's entity order, with an index from entity to position.
struct ViewState {
  std::vector<nalvo::render::RenderItem> items;
  std::vector<nalvo::render::LightItem> lights;
  std::vector<nalvo::render::CameraItem> cameras;
  std::unordered_map<StableEntityId, std::size_t> item_index;
  std::unordered_map<StableEntityId, std::size_t> light_index;
  std::unordered_map<StableEntityId, std::size_t> camera_index;
  // The hierarchy the view was extracted from, for refreshing only what changed.
  std::unordered_map<StableEntityId, std::optional<StableEntityId>> parents;
  std::unordered_map<StableEntityId, std::vector<StableEntityId>> children;
  std::string status_text = "waiting";
};

// Values a tool shows before they are committed; the view uses them in place of the
// component's or world settings' own.
struct PropertyPreviewOverrides {
  std::optional<std::array<float, 3>> background_color_preview;
  std::optional<std::array<float, 3>> ambient_color_preview;
  std::optional<bool> ambient_occlusion_enabled_preview;
  std::optional<float> ambient_occlusion_strength_preview;
  std::optional<bool> shadows_enabled_preview;
  std::unordered_map<std::string, std::array<float, 3>> material_base_color_previews;
  std::unordered_map<std::string, float> material_roughness_previews;
  std::unordered_map<std::string, float> material_metallic_previews;
  std::unordered_map<StableEntityId, std::array<float, 4>> render_shape_color_previews;
  std::unordered_map<StableEntityId, std::array<float, 3>> render_shape_dimensions_previews;
  std::unordered_map<StableEntityId, std::array<float, 3>> mesh_proxy_dimensions_previews;
  std::unordered_map<StableEntityId, std::array<float, 3>> collider_dimensions_previews;
  std::unordered_map<StableEntityId, std::array<float, 3>> light_color_previews;
  std::unordered_map<StableEntityId, float> light_intensity_previews;
  std::unordered_map<StableEntityId, float> light_range_previews;

  void clear_world_settings() {
    background_color_preview.reset();
    ambient_color_preview.reset();
    ambient_occlusion_enabled_preview.reset();
    ambient_occlusion_strength_preview.reset();
    shadows_enabled_preview.reset();
  }
  void clear_materials() {
    material_base_color_previews.clear();
    material_roughness_previews.clear();
    material_metallic_previews.clear();
  }
  void erase_entity(StableEntityId id) {
    render_shape_color_previews.erase(id);
    render_shape_dimensions_previews.erase(id);
    mesh_proxy_dimensions_previews.erase(id);
    collider_dimensions_previews.erase(id);
    light_color_previews.erase(id);
    light_intensity_previews.erase(id);
    light_range_previews.erase(id);
  }
};

// Keys, controller, touch, tilt and the game's mouse buttons, kept until the frame turns them
// into the world's input.
struct DeviceInputState {
  bool move_left_held = false, move_right_held = false, move_up_held = false, move_down_held = false;
  bool jump_held = false;
  bool jump_pressed = false;
  bool primary_pressed = false, primary_released = false, secondary_pressed = false, secondary_released = false;
  bool primary_held = false, secondary_held = false;
  SokolGamepadInput gamepad;
  bool touch_active = false;
  std::array<float, 2> touch_position{0, 0};
  std::array<float, 2> touch_axis{0, 0};
  std::array<float, 2> touch_delta{0, 0};
  std::uint32_t tap_count = 0;
  std::array<float, 3> tilt{0, 0, 0};
  Vec2 pointer_look_delta{};
  bool pointer_capture_requested = false;
};

// The name the runtime gives the service when its host names none.
inline constexpr const char* kDefaultRuntimeClientId = "sokol-runtime";

struct RuntimeAppState {
  RuntimeAppState();
  RuntimeAppState(const RuntimeAppState&) = delete;
  RuntimeAppState& operator=(const RuntimeAppState&) = delete;

  // 1. World and lock.
  RuntimeWorld world;
  std::mutex mutex;

  // 2. Preview physics suspension.
  std::unordered_map<std::string, std::unordered_set<StableEntityId>> preview_physics_suspensions;
  std::unordered_set<std::string> preview_physics_suspension_keys;

  // 3. Connection scope and identity.
  std::string authoring_address = "127.0.0.1:50051";
  std::string project_id;
  std::string scene_path = "demo/hello_world.usda";
  std::string workspace;
  std::string client_id = kDefaultRuntimeClientId;
  std::string auth_token;
  std::string runtime_instance_id;

  // 4. Modes and switches.
  bool tool_mode = false;
  bool editing_enabled = true;
  bool simulation_playing = true;
  bool runtime_paused = false;
  bool authoring_previews_enabled = true;
  bool gizmo_commits_suppressed = false;
  bool status_overlay_enabled = false;
  bool rigid_body_debug = false;
  bool viewport_grid = false;
  SokolSnapSettings snap_settings;

  // 5. Surface snap hit.
  SurfaceSnapHit surface_snap_hit;
  std::uint64_t surface_snap_pick_id = 0;
  bool surface_snap_pick_pending = false;
  bool ui_input_capabilities = false;

  // 6. Debug paths and host callbacks.
  std::unordered_set<std::string> rigid_body_debug_paths;
  SokolRendererCallbacks callbacks;
  bool runtime_comment_mode = false;
  bool scene_request_sent = false;

  // 7. View and interaction basics.
  bool free_camera_enabled = false;
  SokolTransformTool transform_tool = SokolTransformTool::Translate;
  SokolTransformSpace transform_space = SokolTransformSpace::World;
  std::int32_t viewport_width = 960;
  std::int32_t viewport_height = 540;
  std::array<float, 4> ui_safe_area{0, 0, 0, 0};
  float visual_smoothing_step = 1.0f / 60.0f;

  // 8. Status and revision.
  std::string scene_status_text = "waiting";
  std::string connection_status;
  // Whether the scene's bodies past the physics system's limit were told on the status line.
  bool body_limit_told = false;
  // How many of the scripts' diagnostics were told on the terminal (and their errors on the
  // status line); the list only grows until the modules are loaded anew.
  std::size_t script_diagnostics_told = 0;
  bool awaiting_first_snapshot = false;
  std::uint64_t view_revision = 0;
  std::uint64_t known_revision = 0;
  bool view_state_dirty = true;
  bool input_ready = true;
  // How long each world tick took, and the simulated time they covered, for the exit report.
  std::vector<double> tick_milliseconds;
  double ticked_seconds = 0;

  // 9. Renderer view state.
  ViewState view;

  // 10. Asset caches and requests, with the start-up milestones.
  AssetCaches assets;
  std::vector<CookedAssetBlob> scene_asset_blobs;  // received with the scene
  SteadyTime stream_started_at{};
  SteadyTime snapshot_applied_at{};
  std::optional<SteadyTime> first_visual_request_at;
  std::optional<SteadyTime> first_visible_geometry_at;
  std::optional<SteadyTime> first_textured_geometry_at;
  std::optional<SteadyTime> physics_ready_at;

  // 11. Property preview.
  PropertyPreviewOverrides property_previews;

  // 12. Preview and drag application.
  std::unordered_map<std::string, ActivePreview> active_previews;
  std::unordered_set<std::string> held_preview_sessions;
  std::unordered_map<StableEntityId, VisualTransformSmoothing> visual_transform_smoothing;
  std::unordered_map<StableEntityId, AuthoredDeltaTransformSmoothing> authored_delta_transform_smoothing;
  std::deque<LiveEditPatch> deferred_active_drag_patches;

  // 13. Selection.
  std::optional<StableEntityId> primary_selected_id;
  std::vector<StableEntityId> selected_entity_ids;
  std::string primary_selection_path;
  std::vector<std::string> pending_selection_paths;
  std::unordered_set<std::string> instanced_prim_paths;
  std::vector<RemoteSelectionGroup> remote_selection_groups;
  std::vector<ReviewCommentAnchor> review_comment_anchors;
  std::string review_comment_markers_sent;
  SteadyTime review_comment_markers_reported_at{};

  // 14. Drop hover and drop preview.
  bool drop_hover_active = false;
  std::string drop_hover_entity_path;
  std::optional<DropPreview> drop_preview;

  // 15. Device input.
  DeviceInputState input;

  // 16. Pointer, gizmo drag and free camera.
  Vec2 pointer_position{};
  bool gizmo_drag_active = false;
  bool gizmo_drag_duplicate_requested = false;
  std::int32_t gizmo_drag_axis = -1;
  std::int32_t hover_gizmo_axis = -1;
  std::int32_t hover_view_gizmo_endpoint = -1;
  bool free_camera_orthographic = false;
  std::uint32_t pointer_modifiers = 0;
  GizmoTarget gizmo_drag_start_target;
  std::vector<GizmoDragTarget> gizmo_drag_targets;
  std::string gizmo_drag_session_id;
  std::uint64_t gizmo_preview_sequence = 0;
  std::uint64_t gizmo_drag_base_revision = 0;
  Vec2 gizmo_drag_start_pointer{};
  SteadyTime gizmo_last_preview_time{};
  SteadyTime gizmo_last_edit_notify_time{};
  SokolFreeCameraState free_camera;
  SokolFreeCameraState free_camera_drag_start;
  SokolFreeCameraState camera_transition_from;
  SokolFreeCameraState camera_transition_to;
  float camera_transition_elapsed = 0.0f;
  float camera_transition_duration = 0.34f;
  bool camera_transition_active = false;
  bool camera_drag_active = false;
  std::int32_t camera_drag_mode = -1;
  Vec2 camera_drag_start_pointer{};
  bool box_select_pending = false;
  bool box_select_active = false;
  bool box_select_additive = false;
  Vec2 box_select_start{};
  Vec2 box_select_current{};
  std::optional<nalvo::render::RenderItem> box_select_pinned_item;
  bool box_select_shift_at_press = false;

  // 17. GPU picking.
  std::uint64_t next_gpu_pick_request_id = 1;
  std::optional<GpuPickRequest> pending_gpu_pick_request;
  std::unordered_map<std::uint64_t, GpuPickInFlight> gpu_picks_in_flight;
  std::uint64_t pointer_pick_request_id = 0;
  bool pointer_pick_released = false;
  bool pointer_pick_answered_while_pressed = false;
  std::optional<SokolDropPlacement> drop_pick_result;
  std::array<float, 2> drop_pick_pointer{0, 0};
  std::uint64_t pending_drop_pick_id = 0;

  // 18. Stream threads.
  std::thread runtime_stream_thread;
  std::thread tool_stream_thread;
  std::atomic<bool> runtime_stream_running{false};
  std::atomic<bool> tool_stream_running{false};
  std::atomic<std::uint64_t> runtime_stream_generation{0};
  std::atomic<std::uint64_t> tool_stream_generation{0};
  std::shared_ptr<std::atomic<bool>> runtime_stream_cancel;
  std::shared_ptr<std::atomic<bool>> tool_stream_cancel;
};

// The one runtime state of the process.
RuntimeAppState& app_state();
// Shared ownership of it, for threads that may outlive the static objects at exit.
std::shared_ptr<RuntimeAppState> app_state_handle();

// Replaces the runtime state by a fresh one, as at process start. Streams and gizmo workers
// must be stopped first; used by tools and tests that start over within one process.
void recreate_app_state();

// NALVO_RUNTIME_LOGS, read once per process; NALVO_GIZMO_TIMING is the frame's timing switch.
bool runtime_logs_enabled();
using nalvo::render::log_timing_if_slow;
using nalvo::render::timing_logs_enabled;
// Writes "Sokol renderer [<client id>] <text>" and a line break on standard error when
// runtime logs are on.
void runtime_log(const std::string& client_id, const std::string& text);

// Whether some entity carries T and is not disabled in its hierarchy.
template <typename T>
bool registry_has_component_locked(const RuntimeAppState& state) {
  const auto& registry = state.world.registry().entt_registry();
  auto view = registry.template view<T>(ecs::exclude<RuntimeDisabledInHierarchy>);
  return view.begin() != view.end();
}

}  // namespace nalvo::runtime
