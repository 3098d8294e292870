#pragma once

// The runtime host's control entries for the application shell and for authoring tools that
// embed the runtime: connection scope and credentials, simulation state and game reset, tool
// mode and editing, gizmo tool and snapping, debug switches, the free camera, comment mode,
// the connection status, encoded snapshots, patches and previews, and property previews.
// Every entry takes the runtime state lock itself; none may be called while it is held.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "surface_gi.h"

namespace nalvo::runtime {

enum class SokolTransformTool : std::uint32_t { Translate = 0, Rotate = 1, Scale = 2 };
enum class SokolTransformSpace : std::uint32_t { World = 0, Local = 1 };
enum class SokolCameraGesture : std::uint32_t { Orbit = 0, Pan = 1, Zoom = 2, TurnTable = 3 };
enum class SokolFrameTarget : std::uint32_t { Selection = 0, All = 1 };

struct SokolSnapSettings {
  bool enabled = false;
  std::uint32_t mode = 0;  // 1: place on picked surfaces
  bool align_to_surface_normal = false;
  bool bounds_placement = false;
  float translate_increment = 0.25f;
  float rotate_degrees = 15.0f;
  float scale_increment = 0.1f;
};

// An orbit camera: the eye sits at target + distance × (cos pitch · sin yaw, sin pitch,
// cos pitch · cos yaw) and looks at the target.
struct SokolFreeCameraState {
  float target_x = 0, target_y = 0, target_z = 0;
  float yaw = 0;
  float pitch = 0;
  float distance = 3.0f;
};

// The view from (1.6, 1.15, 2.6) towards the origin.
SokolFreeCameraState default_free_camera_state();

void sokol_renderer_set_runtime_scope(const std::string& project_id, const std::string& scene_path,
                                      const std::string& workspace);
void sokol_renderer_set_auth_token(const std::string& token);
void sokol_renderer_connect_to_authoring(const std::string& address, const std::string& scene_path,
                                         const std::string& workspace, const std::string& project_id);
void sokol_renderer_set_connection_status(const std::string& text);
void sokol_renderer_set_global_illumination_mode(nalvo::render::GlobalIlluminationMode mode);
void sokol_renderer_set_surface_patch_debug(bool on);

// Playing without reset resumes; a reset restarts from the authored state (a stop when not
// playing).
void sokol_renderer_set_simulation_state(bool playing, bool reset);
void sokol_renderer_set_simulation_playing(bool playing);
void sokol_renderer_reset_game();
bool sokol_renderer_runtime_paused();

// The world's ticks so far: how long each took, and the simulated seconds they covered.
struct SokolTickTimings {
  std::vector<double> milliseconds;
  double simulated_seconds = 0;
};
SokolTickTimings sokol_renderer_tick_timings();

void sokol_renderer_set_tool_mode(bool on);
void sokol_renderer_set_editing_enabled(bool on);
void sokol_renderer_set_transform_tool(SokolTransformTool tool, SokolTransformSpace space);
void sokol_renderer_set_snap_settings(const SokolSnapSettings& settings);
void sokol_renderer_set_rigid_body_debug(bool on);
void sokol_renderer_set_rigid_body_debug_path(const std::string& path, bool enabled);
void sokol_renderer_set_viewport_grid(bool on);

void sokol_renderer_set_free_camera_enabled(bool on);
void sokol_renderer_camera_gesture(SokolCameraGesture gesture, float dx, float dy);
SokolFreeCameraState sokol_renderer_get_free_camera();
void sokol_renderer_set_free_camera(const SokolFreeCameraState& camera);
void sokol_renderer_frame(SokolFrameTarget target);

void sokol_renderer_set_runtime_comment_mode(bool on);
bool sokol_renderer_runtime_comment_mode();

// Encoded cooked data handed over by an embedding host: false for empty, undecodable or
// refused bytes, with the reason in the connection status.
bool sokol_renderer_load_snapshot_bytes(const std::uint8_t* bytes, std::size_t size);
bool sokol_renderer_apply_patch_bytes(const std::uint8_t* bytes, std::size_t size);
bool sokol_renderer_apply_authoring_preview_bytes(const std::uint8_t* bytes, std::size_t size);

// Shows a scrubbed property value before it is committed; `clear` removes the override.
void sokol_renderer_property_preview(const std::string& entity_path, const std::string& component_type,
                                     const std::string& property_name, const std::string& value, bool clear);

}  // namespace nalvo::runtime
