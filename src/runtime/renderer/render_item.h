// The view state's records: one render item per drawable entity, one light item per light and
// one camera item per camera, extracted from the world under the runtime state lock and read
// by every pass, the pick pass and the editor.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render_material.h"
#include "render_scene.h"

namespace nalvo::render {

struct Vec2 {
  float x = 0, y = 0;
};

struct Vec3 {
  float x = 0, y = 0, z = 0;
};

// (w, x, y, z)
struct Quat {
  float w = 1, x = 0, y = 0, z = 0;
};

// What the renderer knows of a decoded mesh besides its vertices: bounds, submeshes with their
// material slots, skinning and the animation clips of its joint frames.
struct MeshDrawClip {
  uint64_t id = 0;
  uint32_t first_frame = 0;
  uint32_t frame_count = 0;
  float frames_per_second = 30.0f;
};

struct MeshDrawSubmesh {
  uint32_t first_index = 0;
  uint32_t index_count = 0;
  uint32_t material_slot = 0;
};

struct MeshDrawMetadata {
  Vec3 bounds_center{};
  Vec3 bounds_size{};
  uint32_t material_slot_count = 0;
  std::vector<MeshDrawSubmesh> submeshes;
  bool skinned = false;
  std::vector<MeshDrawClip> clips;
};

// The material of one material slot of a mesh; unresolved slots draw with the item's own.
struct RenderMaterialSlot {
  RenderMaterial material;
  bool resolved = false;
};

struct RenderItem {
  uint64_t entity = 0;  // stable entity id; 0 for items without an entity (the drop preview)
  std::string path;
  std::string name = "entity";
  std::string label;
  uint32_t shape_kind = 0;  // 0 box, 1 sphere, 2 cylinder, 3 cone
  uint64_t mesh_asset = 0;
  uint64_t mesh_generation = 0;
  bool proxy_shell = false;
  bool store_mesh = false;
  bool skinned = false;
  Vec3 local_position{};
  Vec3 authored_position{};
  std::array<float, 4> base_color{0.1f, 0.55f, 1.0f, 1.0f};
  bool has_rigid_body = false;
  uint32_t collider_kind = 0;
  Vec3 collider_dimensions{};
  float animation_clock = 0.0f;
  bool animation_playing = false;
  Vec3 position{};
  Quat rotation{};
  Vec3 scale{1, 1, 1};
  Vec3 dimensions{1, 1, 1};
  bool is_mesh = false;
  std::shared_ptr<const MeshGeometry> geometry;
  Vec3 bounds_center{};
  Vec3 bounds_size{};
  Vec3 proxy_dimensions{1, 1, 1};

  // The decoded mesh's draw metadata; null for primitives and while it is absent.
  std::shared_ptr<const MeshDrawMetadata> draw_metadata;
  // The retained GPU mesh of this generation exists and has vertices.
  bool retained_ready = false;
  uint64_t material_asset = 0;
  uint64_t material_generation = 0;
  bool has_material_binding = false;
  // The bound material. Its base colour is carried by `base_color` above, which also holds
  // shape colours and overrides; the draws read the colour from there.
  RenderMaterial material;
  std::vector<RenderMaterialSlot> material_slots;

  // Skinned playback, copied from the entity's animation component.
  uint32_t first_frame = 0;
  uint32_t last_frame = 0;
  float frames_per_second = 30.0f;
  float time = 0.0f;
  bool loop = true;
  uint64_t clip = 0;
  uint64_t blend_clip = 0;
  bool has_clip_range = false;
  uint32_t clip_range_first = 0, clip_range_last = 0;
  bool has_blend_range = false;
  uint32_t blend_range_first = 0, blend_range_last = 0;
  float blend_time = 0.0f;
  float blend_elapsed = 0.0f;
  float blend_duration = 0.0f;

  // The UV animation inherited from the entity or an ancestor.
  Vec2 uv_animation_offset{};
  Vec2 uv_animation_scale{1, 1};
  float uv_animation_rotation = 0.0f;
};

struct LightItem {
  uint64_t entity = 0;
  std::string path;
  uint32_t kind = 0;  // 1 directional
  Vec3 position{};
  Quat rotation{};
  Vec3 direction{0, 0, 1};  // towards the light
  std::array<float, 3> color{1, 1, 1};
  float intensity = 1.0f;
  float range = 4.0f;
  bool casts_shadow = true;
};

struct CameraItem {
  uint64_t entity = 0;
  std::string path;
  Vec3 position{};
  Quat rotation{};
  float fov_degrees = 55.0f;
  float near = 0.01f;
  float far = 1000.0f;
  bool primary = true;
};

}  // namespace nalvo::render
