/*
 * Packs camera, light, shadow, transform, material and skin playback values into the uniform
 * blocks used by world-lit draws. A camera call fills the shared part of the block from a zeroed
 * default; the item call then takes that block by value and overwrites the item fields in the
 * copy, so one camera block can serve many items. Skin uniforms are built separately, by turning
 * playback time into two frame numbers and a fraction between them. The model matrix helper runs
 * the same item path, so its axes agree with the uniforms. Apart from the set of missing clips
 * already reported, no state survives a call.
 */
#include "world_uniforms.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "vector_math.h"

namespace nalvo::render {
namespace {

using namespace vmath;

// Taking the array by reference to exactly four floats makes the compiler reject a pointer or an
// array of another length.
void set4(float (&v)[4], float x, float y, float z, float w) {
  v[0] = x;
  v[1] = y;
  v[2] = z;
  v[3] = w;
}
// Lets a vector share its slot with an unrelated scalar in the fourth float, as with camera right
// and aspect ratio.
void set4(float (&v)[4], Vec3 a, float w) { set4(v, a.x, a.y, a.z, w); }

float radians(float degrees) { return degrees * 3.14159265358979f / 180.0f; }

// The channel a mapping reads, as the shader's code 1-4.
float channel_code(const TextureSlotMapping& m) { return static_cast<float>(std::min<int>(m.channel, 3) + 1); }
// Inversion negates the scale alone, so the bias has to bring the result back into range: with
// scale 1 and bias 1 an inverted sample s becomes 1 - s.
float signed_scale(const TextureSlotMapping& m) { return m.invert ? -m.scale : m.scale; }

// Evaluates the mapping on the CPU for an averaged sample. With an inverted scale of 1 and a bias
// of 1, a channel value of 0.25 gives -0.25 + 1 = 0.75.
float mapped_scalar(const std::array<float, 4>& sample, const TextureSlotMapping& m) {
  int index = std::clamp<int>(m.channel, 0, 3);
  return std::clamp(sample[static_cast<size_t>(index)] * signed_scale(m) + m.bias, 0.0f, 1.0f);
}

struct Mat2 {
  float a, b, c, d;  // rows (a, b), (c, d)
};
// The rotation is multiplied by the scale on its right, so a vector is scaled along the original
// axes first and rotated afterwards.
Mat2 rotation_scale(float angle, float sx, float sy) {
  float c = std::cos(angle), s = std::sin(angle);
  return {c * sx, -s * sy, s * sx, c * sy};
}
// The product applies y first and then x; swapping the arguments changes the result once rotation
// meets uneven scale.
Mat2 mul2(Mat2 x, Mat2 y) {
  return {x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d, x.c * y.a + x.d * y.c, x.c * y.b + x.d * y.d};
}
Vec2 apply2(Mat2 m, Vec2 v) { return {m.a * v.x + m.b * v.y, m.c * v.x + m.d * v.y}; }

// Frames a and b and the fraction between them for playback time t over a range of length L.
struct FramePair {
  uint32_t a = 0, b = 0;
  float fraction = 0;
};
// With base 20, length 4 and t 5.25, looping gives step 5, k 1 and frames 21 and 22 at 0.25.
// Without looping, k is held at 3 and both frames are 23. A looping t of 3.5 pairs frame 23 with
// frame 20, which blends across the seam. A length of zero returns the zeroed pair before any
// modulo or subtraction.
FramePair frame_pair(uint32_t base, uint32_t length, float t, bool looping) {
  FramePair p;
  if (length == 0) return p;
  const float whole = std::floor(t);
  // Negative values are raised to zero first, because converting a negative float to an unsigned
  // integer is undefined.
  const uint64_t step = static_cast<uint64_t>(std::max(whole, 0.0f));
  // The modulo or minimum is taken in 64 bits before narrowing, so a long playback time is reduced
  // to the range and not truncated.
  uint32_t k = looping ? static_cast<uint32_t>(step % length) : static_cast<uint32_t>(std::min<uint64_t>(step, length - 1));
  uint32_t next = looping ? (k + 1) % length : std::min(k + 1, length - 1);
  p.a = base + k;
  p.b = base + next;
  p.fraction = t - whole;
  // On the held last frame a and b are equal, so the fraction is dropped and does not keep cycling
  // with time.
  if (!looping && k == length - 1) p.fraction = 0;
  return p;
}

// The frame range [first, last] inside n frames, narrowed by an optional range.
std::pair<uint32_t, uint32_t> narrowed_range(uint32_t n, bool has_range, uint32_t first, uint32_t last) {
  // Returns before n - 1 can wrap around. The result looks the same as that of a one-frame range,
  // so callers must test for an empty clip themselves.
  if (n == 0) return {0, 0};
  if (!has_range) return {0, n - 1};
  uint32_t f = std::min(n - 1, first);
  // A last frame before the first collapses to a single frame: with n 10, first 6 and last 3 the
  // range is 6 to 6.
  uint32_t l = std::min(n - 1, std::max(f, last));
  return {f, l};
}

// The first clip with a matching id wins. The pointer refers into the metadata's own list and must
// not outlive it.
const MeshDrawClip* find_clip(const MeshDrawMetadata* metadata, uint64_t id) {
  if (metadata == nullptr) return nullptr;
  for (const MeshDrawClip& clip : metadata->clips)
    if (clip.id == id) return &clip;
  return nullptr;
}

// Reports each mesh and clip pair once per process, since draws would otherwise repeat the message
// every frame. The lock covers the shared set and is held through the print.
void report_missing_clip(uint64_t mesh, uint64_t clip, size_t available) {
  static std::mutex mutex;
  static std::set<std::pair<uint64_t, uint64_t>> reported;
  std::lock_guard<std::mutex> lock(mutex);
  if (!reported.insert({mesh, clip}).second) return;
  std::fprintf(stderr, "[vesk-animation-clip-missing] mesh=%llu clip=%llu available=%zu\n",
               static_cast<unsigned long long>(mesh), static_cast<unsigned long long>(clip), available);
}

}  // namespace

WorldLitUniforms::WorldLitUniforms() {
  // Clearing must come first, as it wipes the whole object, including padding and anything set
  // earlier. It requires the type to stay plain data; a member with its own constructor, such as a
  // string or vector, would be corrupted.
  std::memset(this, 0, sizeof(*this));
  set4(camera_right_aspect, 1, 0, 0, 1);
  set4(camera_up_tan_half_fov, 0, 1, 0, 1);
  set4(camera_forward_near, 0, 0, 1, 0.01f);
  set4(ambient_light_count, 0.2f, 0.22f, 0.25f, 0);
  set4(clip_far, 1000, 0, 0, 0);
  set4(model_x, 1, 0, 0, 0);
  set4(model_y, 0, 1, 0, 0);
  set4(model_z, 0, 0, 1, 0);
  set4(model_origin, 0, 0, 0, 1);
  set4(normal_x, 1, 0, 0, 0);
  set4(normal_y, 0, 1, 0, 0);
  set4(normal_z, 0, 0, 1, 0);
  set4(material_color, 1, 1, 1, 1);
  set4(material_params, 0, 0.55f, 0, 0);
  set4(material_emissive_normal_scale, 0, 0, 0, 1);
  set4(uv_transform, 1, 0, 0, 1);
  set4(shadow_params, 0, 0, 0, 0.55f);
  set4(shadow_atlas, 1, 1.5f, 0.1f, 0);
  set4(ambient_occlusion_params, 0, 1, 1, 1.65f);
  for (GpuLight& light : lights) {
    set4(light.direction_range, 0, 0, 1, 0);
    set4(light.color_intensity, 1, 1, 1, 0);
  }
  set4(scalar_texture_mapping, 1, 0, 1, 0);
  set4(material_occlusion, 1, 1, 0, 1);
  set4(layer1_uv, 1, 1, 0, 0);
  set4(layer2_uv, 1, 1, 0, 0);
  set4(layer1_params, 1, 0, 1, 0);
  set4(layer2_params, 1, 0, 1, 0);
}

WorldLitUniforms world_lit_uniforms_for_camera(const CameraView& view, const std::vector<LightItem>& lights, float aspect,
                                               const FrameShading& shading) {
  WorldLitUniforms u;
  CameraBasis b = camera_basis(view.eye, view.target, view.up);
  set4(u.camera_eye, view.eye, 0);
  set4(u.camera_right_aspect, b.right, aspect);
  // Half the vertical angle is stored as its tangent: 90 degrees gives tan 45, which is 1.
  set4(u.camera_up_tan_half_fov, b.up, std::tan(radians(view.fov_y_degrees) / 2));
  set4(u.camera_forward_near, b.forward, view.near);
  // The last float stays zero here and is filled per item with the alpha cutoff.
  set4(u.clip_far, view.far, view.orthographic ? 1.0f : 0.0f, view.ortho_half_height, 0);
  // Lights past the eighth are ignored in list order, with no choice by distance or brightness, so
  // callers decide which ones matter by their order.
  const size_t count = std::min<size_t>(lights.size(), 8);
  set4(u.ambient_light_count, shading.ambient_color[0], shading.ambient_color[1], shading.ambient_color[2],
       static_cast<float>(count));
  for (size_t i = 0; i < count; ++i) {
    const LightItem& l = lights[i];
    set4(u.lights[i].position_kind, l.position, l.kind == 1 ? 1.0f : 0.0f);
    set4(u.lights[i].direction_range, l.direction, l.range);
    set4(u.lights[i].color_intensity, l.color[0], l.color[1], l.color[2], l.intensity);
  }
  // The width and height are stored as reciprocals, with a floor of 1 so that a zero-sized
  // drawable cannot divide by zero.
  set4(u.ambient_occlusion_params,
       shading.ambient_occlusion_enabled && shading.ambient_occlusion_available ? 1.0f : 0.0f,
       1.0f / static_cast<float>(std::max(shading.drawable_width, 1)),
       1.0f / static_cast<float>(std::max(shading.drawable_height, 1)), shading.ambient_occlusion_strength);
  const ShadowFrame& shadow = shading.shadow;
  if (shadow.active && shadow.valid) {
    for (uint32_t k = 0; k < std::min<uint32_t>(shadow.cascade_count, 4); ++k) {
      const ShadowCascade& c = shadow.cascades[k];
      set4(u.shadow_right_extent[k], c.right, c.half_width);
      set4(u.shadow_up_extent[k], c.up, c.half_height);
      set4(u.shadow_forward_bias[k], c.forward, c.bias);
      set4(u.shadow_origin_far[k], c.origin, c.depth);
      u.shadow_splits[k] = c.far_split;
    }
    // The light index is shifted by one so that zero can mean no shadow: light 0 is stored as 1,
    // and the other branch writes 0.
    set4(u.shadow_params, static_cast<float>(shadow.light_index + 1), shadow.texel_size,
         static_cast<float>(shadow.cascade_count), shadow.strength);
    set4(u.shadow_atlas, shadow.atlas_scale, shadow.filter_texels, shadow.cascade_blend, shadow.directional ? 1.0f : 0.0f);
  } else {
    set4(u.shadow_params, 0, 0, 0, 0.55f);
  }
  return u;
}

WorldLitUniforms world_lit_uniforms_for_item(WorldLitUniforms u, const RenderItem& item, TextureAverageLookup averages) {
  return world_lit_uniforms_for_item(u, item, item.material, item.base_color, averages);
}

// The material and colour come in separately from the item, so a caller can draw one item with
// another slot's material without copying the item. Transform and texture animation are still read
// from the item.
WorldLitUniforms world_lit_uniforms_for_item(WorldLitUniforms u, const RenderItem& item, const RenderMaterial& m,
                                             const std::array<float, 4>& base_color, TextureAverageLookup averages) {
  // Transform: the rotated extents as the model axes, their reciprocals as the normal axes.
  Quat q = quat_normalize(item.rotation);
  // Taking absolute values removes mirroring: a dimension of 2 scaled by -1.5 gives an extent of
  // 3, and the axis keeps its direction.
  Vec3 e = abs3(mul(item.dimensions, item.scale));
  // Normals need the reciprocal of the extents to stay perpendicular under uneven scale: an extent
  // of 2 gives a normal axis of length 0.5. Flat extents near zero use 1 and avoid a division by
  // zero.
  auto inverse = [](float v) { return v <= 1e-6f ? 1.0f : 1.0f / v; };
  set4(u.model_x, rotate(q, {e.x, 0, 0}), 0);
  set4(u.model_y, rotate(q, {0, e.y, 0}), 0);
  set4(u.model_z, rotate(q, {0, 0, e.z}), 0);
  set4(u.model_origin, item.position, 1);
  set4(u.normal_x, rotate(q, {inverse(e.x), 0, 0}), 0);
  set4(u.normal_y, rotate(q, {0, inverse(e.y), 0}), 0);
  set4(u.normal_z, rotate(q, {0, 0, inverse(e.z)}), 0);

  // Material values.
  set4(u.material_color, base_color[0], base_color[1], base_color[2], base_color[3]);
  // Two values share the first float: surface model 1 in render mode 4 becomes 5. They can be told
  // apart only while surface models stay below 4.
  set4(u.material_params, static_cast<float>(m.surface_model) + (m.render_mode == 4 ? 4.0f : 0.0f),
       std::clamp(m.roughness, 0.04f, 1.0f), std::clamp(m.metallic, 0.0f, 1.0f), shader_vertex_color_mode(m));
  // Only the fourth float is written, because the other three hold camera values. The lower limit
  // keeps a cutout with cutoff 0 distinct from zero, the value for materials without cutout.
  u.clip_far[3] = m.alpha_mode == 1 ? std::clamp(m.alpha_cutoff, 0.0001f, 1.0f) : 0.0f;
  set4(u.material_emissive_normal_scale, m.emissive[0], m.emissive[1], m.emissive[2], std::max(m.normal_scale, 0.0f));

  // Texture mappings.
  const TextureSlotMapping& rough = m.mappings[kRoughnessSlot];
  const TextureSlotMapping& metal = m.mappings[kMetallicSlot];
  const TextureSlotMapping& occ = m.mappings[kOcclusionSlot];
  u.uv_offset[2] = channel_code(rough);
  u.uv_offset[3] = channel_code(metal);
  set4(u.scalar_texture_mapping, signed_scale(rough), rough.bias, signed_scale(metal), metal.bias);
  // Without an occlusion texture the strength is zero, whatever the material asks for.
  set4(u.material_occlusion, channel_code(occ), signed_scale(occ), occ.bias,
       m.textures[kOcclusionSlot] != 0 ? std::clamp(m.occlusion_strength, 0.0f, 1.0f) : 0.0f);

  // Textures still loading stand in with their average colour.
  if (averages != nullptr) {
    // An empty result, from an unset texture or from the lookup itself, leaves the uniforms of
    // that slot as they were.
    auto average = [&](int slot) -> std::optional<std::array<float, 4>> {
      if (m.textures[static_cast<size_t>(slot)] == 0) return std::nullopt;
      return averages(m.textures[static_cast<size_t>(slot)], m.texture_keys[static_cast<size_t>(slot)],
                      material_slot_semantic(slot, m.mappings[static_cast<size_t>(slot)]));
    };
    // Cutout materials are skipped: a single averaged alpha would replace the per-texel
    // differences that the cutoff relies on.
    if (m.alpha_mode != 1) {
      if (auto a = average(kBaseColorSlot)) {
        for (int i = 0; i < 4; ++i) u.material_color[i] *= (*a)[static_cast<size_t>(i)];
      }
    }
    if (auto a = average(kRoughnessSlot)) {
      // The average is folded into the factor: roughness 0.5 with a mapped average of 0.6 gives
      // 0.3. Scale 0 and bias 1 then map any sample to 1, so the texture is not counted twice.
      u.material_params[1] *= std::clamp(mapped_scalar(*a, rough), 0.0f, 1.0f);
      u.scalar_texture_mapping[0] = 0;
      u.scalar_texture_mapping[1] = 1;
    }
    if (auto a = average(kMetallicSlot)) {
      u.material_params[2] *= std::clamp(mapped_scalar(*a, metal), 0.0f, 1.0f);
      u.scalar_texture_mapping[2] = 0;
      u.scalar_texture_mapping[3] = 1;
    }
    if (auto a = average(kOcclusionSlot)) {
      u.material_occlusion[1] = 0;
      // Occlusion has no separate factor to multiply, so the average itself becomes the bias; with
      // scale 0 any sample yields it, and the strength set above is kept.
      u.material_occlusion[2] = std::clamp(mapped_scalar(*a, occ), 0.0f, 1.0f);
    }
    if (auto a = average(kEmissiveSlot)) {
      for (int i = 0; i < 3; ++i) u.material_emissive_normal_scale[i] += (*a)[static_cast<size_t>(i)];
    }
  }

  // Texture coordinates: the material's tiling (primitives only) inside the inherited animation.
  Mat2 material_matrix{1, 0, 0, 1};
  Vec2 material_offset{};
  // Meshes keep the identity here, so the base colour slot's tiling has no effect on them, while
  // the item's animation still applies.
  if (!item.is_mesh) {
    const TextureSlotMapping& base = m.mappings[kBaseColorSlot];
    material_matrix = rotation_scale(base.uv_rotation, base.uv_scale[0], base.uv_scale[1]);
    material_offset = {base.uv_offset[0], base.uv_offset[1]};
  }
  Mat2 animation = rotation_scale(item.uv_animation_rotation, item.uv_animation_scale.x, item.uv_animation_scale.y);
  Mat2 combined = mul2(animation, material_matrix);
  // The half terms account for a pivot at the texture centre. With no tiling or animation they
  // cancel, 0.5 - 0.5 = 0; a tiling scale of 2 alone gives 1 - 0.5 = 0.5 on both axes. The
  // material offset passes through the animation matrix, the animation offset does not.
  Vec2 offset = apply2(combined, {0.5f, 0.5f}) + apply2(animation, material_offset - Vec2{0.5f, 0.5f}) + item.uv_animation_offset;
  set4(u.uv_transform, combined.a, combined.b, combined.c, combined.d);
  u.uv_offset[0] = offset.x;
  u.uv_offset[1] = offset.y;

  // Layers.
  const RenderMaterialLayer& l1 = m.layers[0];
  const RenderMaterialLayer& l2 = m.layers[1];
  set4(u.layer1_uv, l1.uv_scale[0], l1.uv_scale[1], l1.uv_offset[0], l1.uv_offset[1]);
  set4(u.layer2_uv, l2.uv_scale[0], l2.uv_scale[1], l2.uv_offset[0], l2.uv_offset[1]);
  set4(u.layer1_params, l1.normal_scale, l1.opacity, l1.smoothness_invert, 0);
  set4(u.layer2_params, l2.normal_scale, l2.opacity, l2.smoothness_invert, 0);
  return u;
}

// The joint count is stored even when the function returns early, but the last integer becomes 1
// only after a main frame pair has been found.
SkinUniforms gpu_skinning_uniforms_for_item(const RenderItem& item, uint32_t joint_count, uint32_t frame_count) {
  SkinUniforms s;
  s.frames_and_joint_count[2] = joint_count;
  if (joint_count == 0 || frame_count == 0 || !item.animation_playing) return s;
  const MeshDrawMetadata* metadata = item.draw_metadata.get();
  if (item.clip != 0) {
    const MeshDrawClip* clip = find_clip(metadata, item.clip);
    if (clip == nullptr) {
      size_t available = metadata ? metadata->clips.size() : 0;
      report_missing_clip(item.mesh_asset, item.clip, available);
      // A count of zero also covers null metadata, so the fallback to the first clip has a list
      // with at least one entry.
      if (available == 0) return s;
      clip = &metadata->clips.front();
    }
    auto [first, last] = narrowed_range(clip->frame_count, item.has_clip_range, item.clip_range_first, item.clip_range_last);
    // Without this test an empty clip would pass as a one-frame range, because the narrowed range
    // is then 0 to 0.
    if (clip->frame_count == 0) return s;
    // Seconds become frames: 1.5 seconds at 30 frames per second is frame position 45. Negative
    // times start at the first frame.
    float t = std::max(item.time, 0.0f) * std::max(clip->frames_per_second, 0.001f);
    FramePair p = frame_pair(clip->first_frame + first, last - first + 1, t, item.loop);
    s.frames_and_joint_count[0] = p.a;
    s.frames_and_joint_count[1] = p.b;
    s.blend[0] = p.fraction;
  } else {
    // With no clip chosen, the item's frame numbers count from the start of the mesh's frames and
    // are limited to them. The early return on a zero frame count keeps the subtraction from
    // wrapping.
    uint32_t first = std::min(item.first_frame, frame_count - 1);
    uint32_t last = std::min(std::max(first, item.last_frame), frame_count - 1);
    float t = std::max(item.time, 0.0f) * std::max(item.frames_per_second, 0.001f);
    FramePair p = frame_pair(first, last - first + 1, t, item.loop);
    s.frames_and_joint_count[0] = p.a;
    s.frames_and_joint_count[1] = p.b;
    s.blend[0] = p.fraction;
  }
  // The duration test also guards the division below. A blend clip that is missing or empty leaves
  // the main animation playing alone, without a report.
  if (item.blend_clip != 0 && item.blend_duration > 0) {
    if (const MeshDrawClip* blend = find_clip(metadata, item.blend_clip); blend != nullptr && blend->frame_count > 0) {
      auto [first, last] =
          narrowed_range(blend->frame_count, item.has_blend_range, item.blend_range_first, item.blend_range_last);
      float t = std::max(item.blend_time, 0.0f) * std::max(blend->frames_per_second, 0.001f);
      // The blend clip loops regardless of the item's loop setting, which governs the main clip
      // alone.
      FramePair p = frame_pair(blend->first_frame + first, last - first + 1, t, true);
      s.transition_frames[0] = p.a;
      s.transition_frames[1] = p.b;
      s.transition_frames[2] = 1;
      s.blend[1] = p.fraction;
      // Progress of the transition from 0 to 1: 0.1 seconds into a 0.4 second blend gives 0.25,
      // and it stays at 1 once the duration has passed.
      s.blend[2] = std::clamp(item.blend_elapsed / item.blend_duration, 0.0f, 1.0f);
    }
  }
  s.frames_and_joint_count[3] = 1;
  return s;
}

// Each axis fills four consecutive floats and the position starts at index 12, a column-major
// layout. As the axes come from the item uniforms, mirrored scales lose their sign here too.
std::array<float, 16> item_model_matrix(const RenderItem& item) {
  WorldLitUniforms u = world_lit_uniforms_for_item(WorldLitUniforms{}, item);
  std::array<float, 16> m{};
  for (int i = 0; i < 3; ++i) {
    m[static_cast<size_t>(i)] = u.model_x[i];
    m[static_cast<size_t>(4 + i)] = u.model_y[i];
    m[static_cast<size_t>(8 + i)] = u.model_z[i];
    m[static_cast<size_t>(12 + i)] = u.model_origin[i];
  }
  m[15] = 1;
  return m;
}

}  // namespace nalvo::render
