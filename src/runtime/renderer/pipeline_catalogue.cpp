#include "pipeline_catalogue.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "instanced_draws.h"
#include "shader_sources.h"

namespace nalvo::render {
namespace {

constexpr uint32_t kWorldUniformBytes = 1088;
constexpr uint32_t kSkinUniformBytes = 48;
constexpr uint8_t kJointMatrixViewSlot = 15;

sg_blend_state alpha_blend() {
  return {true, SG_BLENDFACTOR_SRC_ALPHA, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD,
          SG_BLENDFACTOR_ONE, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD};
}

sg_blend_state premultiplied_blend() {
  return {true, SG_BLENDFACTOR_ONE, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD,
          SG_BLENDFACTOR_ONE, SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SG_BLENDOP_ADD};
}

void texture_slot(sg_shader_desc& d, int slot, sg_image_sample_type type, uint8_t msl) {
  d.views[slot].texture = {SG_SHADERSTAGE_FRAGMENT, SG_IMAGETYPE_2D, type, false, msl};
}

void sampler_slot(sg_shader_desc& d, int slot, sg_sampler_type type, uint8_t msl) {
  d.samplers[slot] = {SG_SHADERSTAGE_FRAGMENT, type, msl};
}

void pair(sg_shader_desc& d, int index, int view, int sampler, const char* name) {
  d.texture_sampler_pairs[index] = {SG_SHADERSTAGE_FRAGMENT, static_cast<uint8_t>(view), static_cast<uint8_t>(sampler), name};
}

void world_lit_attrs(sg_shader_desc& d) {
  d.attrs[0] = {SG_SHADERATTRBASETYPE_FLOAT, "position", "POSITION", 0};
  d.attrs[1] = {SG_SHADERATTRBASETYPE_FLOAT, "normal", "NORMAL", 0};
  d.attrs[2] = {SG_SHADERATTRBASETYPE_FLOAT, "color", "COLOR", 0};
  d.attrs[3] = {SG_SHADERATTRBASETYPE_FLOAT, "material", "TEXCOORD", 3};
  d.attrs[4] = {SG_SHADERATTRBASETYPE_FLOAT, "texcoord", "TEXCOORD", 4};
  d.attrs[5] = {SG_SHADERATTRBASETYPE_FLOAT, "tangent", "TANGENT", 0};
}

sg_shader_desc shader_desc(const char* vertex, const char* fragment, const char* label) {
  sg_shader_desc d{};
  d.vertex_func = {shader_source(vertex), "vs_main"};
  d.fragment_func = {shader_source(fragment), "fs_main"};
  d.label = label;
  return d;
}


// A full-screen pass: source 05 with one texture and sampler at slot 0.
sg_shader_desc fullscreen_desc(const char* fragment, const char* label, const char* pair_name, bool filtering) {
  sg_shader_desc d = shader_desc("05", fragment, label);
  texture_slot(d, 0, filtering ? SG_IMAGESAMPLETYPE_FLOAT : SG_IMAGESAMPLETYPE_UNFILTERABLE_FLOAT, 0);
  sampler_slot(d, 0, filtering ? SG_SAMPLERTYPE_FILTERING : SG_SAMPLERTYPE_NONFILTERING, 0);
  pair(d, 0, 0, 0, pair_name);
  return d;
}

// The colour format and sample count of the pass the scene is drawn in: the scene target's,
// or the framebuffer's while its pipelines are in use.
sg_pixel_format scene_pass_color_format(const RendererState& s) {
  return s.scene_pass_on_framebuffer ? s.framebuffer_color_format : s.scene_color_format;
}
int scene_pass_sample_count(const RendererState& s) { return s.scene_pass_on_framebuffer ? s.framebuffer_sample_count : 1; }

sg_pipeline_desc lit_states(const RendererState& s, VertexLayout layout, sg_shader shader, bool indexed) {
  sg_pipeline_desc p{};
  p.shader = shader;
  apply_vertex_layout(p, layout);
  p.depth.pixel_format = s.framebuffer_depth_format;
  p.depth.compare = SG_COMPAREFUNC_LESS_EQUAL;
  p.colors[0].pixel_format = scene_pass_color_format(s);
  p.cull_mode = SG_CULLMODE_BACK;
  p.face_winding = SG_FACEWINDING_CCW;
  p.sample_count = scene_pass_sample_count(s);
  p.index_type = indexed ? SG_INDEXTYPE_UINT32 : SG_INDEXTYPE_NONE;
  return p;
}

enum class SurfaceStates { Opaque, DecalCutout, DecalBlend, Transparent };

void make_world_lit_set(RendererState& s, WorldLitPipelineSet& set, SurfaceStates states, sg_shader shader,
                        sg_shader skinned_shader, const char* label, const char* indexed_label, const char* skinned_label,
                        const char* skinned_indexed_label) {
  auto make = [&](VertexLayout layout, sg_shader shader, bool indexed, const char* l) {
    sg_pipeline_desc p = lit_states(s, layout, shader, indexed);
    switch (states) {
      case SurfaceStates::Opaque:
        p.depth.write_enabled = true;
        p.colors[0].blend = alpha_blend();
        break;
      case SurfaceStates::DecalCutout:
        p.depth.bias = -1.0f;
        p.depth.bias_slope_scale = -1.0f;
        break;
      case SurfaceStates::DecalBlend:
        p.depth.bias = -1.0f;
        p.depth.bias_slope_scale = -1.0f;
        p.colors[0].blend = alpha_blend();
        break;
      case SurfaceStates::Transparent:
        p.colors[0].blend = premultiplied_blend();
        break;
    }
    p.label = l;
    return sg_make_pipeline(p);
  };
  set.dynamic = make(VertexLayout::DynamicWorldLit, shader, false, label);
  set.retained = make(VertexLayout::Retained, shader, false, label);
  set.indexed = make(VertexLayout::Retained, shader, true, indexed_label);
  set.skinned = make(VertexLayout::RetainedSkinned, skinned_shader, false, skinned_label);
  set.skinned_indexed = make(VertexLayout::RetainedSkinned, skinned_shader, true, skinned_indexed_label);
}

SurfaceStates surface_states_for_pass(uint32_t pass) {
  switch (pass) {
    case 1: return SurfaceStates::DecalCutout;
    case 2: return SurfaceStates::DecalBlend;
    case 3: return SurfaceStates::Transparent;
    default: return SurfaceStates::Opaque;
  }
}

// A source with `defines` (whole lines) inserted right after its version line, kept for the
// life of the process.
const char* defined_source(const char* number, const std::string& defines) {
  static std::map<std::string, std::string> sources;
  std::string& text = sources[std::string(number) + "\n" + defines];
  if (text.empty()) {
    const std::string general = shader_source(number);
    const size_t line_end = general.find('\n');
    text = general.substr(0, line_end + 1) + defines + general.substr(line_end + 1);
  }
  return text.c_str();
}

std::string kind_define(int kind) { return "#define WORLD_LIT_KIND " + std::to_string(kind) + "\n"; }
const char* const kInstancedDefine = "#define WORLD_INSTANCED 1\n";

// Fragment source 11 with WORLD_LIT_KIND defined right after its version line.
const char* world_lit_kind_source(int kind) { return defined_source("11", kind_define(kind)); }

void world_instance_attrs(sg_shader_desc& d, int count) {
  static const char* const names[8] = {"instance_model_x",  "instance_model_y",  "instance_model_z",
                                       "instance_model_origin", "instance_normal_x", "instance_normal_y",
                                       "instance_normal_z", "instance_color"};
  for (int i = 0; i < count; ++i) d.attrs[8 + i] = {SG_SHADERATTRBASETYPE_FLOAT, names[i], "TEXCOORD", static_cast<uint8_t>(8 + i)};
}

sg_pipeline valid_or_destroyed(sg_pipeline p) {
  if (p.id != 0 && sg_query_pipeline_state(p) != SG_RESOURCESTATE_VALID) {
    sg_destroy_pipeline(p);
    return {};
  }
  return p;
}

sg_shader valid_shader_or_destroyed(sg_shader sh) {
  if (sh.id != 0 && sg_query_shader_state(sh) != SG_RESOURCESTATE_VALID) {
    sg_destroy_shader(sh);
    return {};
  }
  return sh;
}

sg_pipeline_desc depth_tested(const RendererState& s, VertexLayout layout, sg_shader shader, bool indexed,
                              sg_pixel_format color) {
  sg_pipeline_desc p{};
  p.shader = shader;
  apply_vertex_layout(p, layout);
  p.depth.pixel_format = s.framebuffer_depth_format;
  p.depth.compare = SG_COMPAREFUNC_LESS_EQUAL;
  p.depth.write_enabled = true;
  p.colors[0].pixel_format = color;
  p.cull_mode = SG_CULLMODE_BACK;
  p.face_winding = SG_FACEWINDING_CCW;
  p.sample_count = 1;
  p.index_type = indexed ? SG_INDEXTYPE_UINT32 : SG_INDEXTYPE_NONE;
  return p;
}

sg_pixel_format ambient_occlusion_format(const RendererState& s) {
  return s.ambient_occlusion_color_format == 0 ? SG_PIXELFORMAT_RGBA16F : SG_PIXELFORMAT_RGBA8;
}

sg_pipeline make_labelled(sg_pipeline_desc p, const char* label) {
  p.label = label;
  return sg_make_pipeline(p);
}

bool set_is_valid(const WorldLitPipelineSet& set) {
  for (sg_pipeline p : {set.dynamic, set.retained, set.indexed, set.skinned, set.skinned_indexed}) {
    if (p.id == 0 || sg_query_pipeline_state(p) != SG_RESOURCESTATE_VALID) return false;
  }
  return true;
}

void destroy_set(WorldLitPipelineSet& set) {
  for (sg_pipeline* p : {&set.dynamic, &set.retained, &set.indexed, &set.skinned, &set.skinned_indexed}) {
    if (p->id != 0) sg_destroy_pipeline(*p);
    *p = {};
  }
}

// The scene pass's pipelines made at set-up, in the format and sample count of the pass the
// scene is drawn in (scene_pass_color_format): the immediate-mode pipeline and the four
// world-lit sets.
void make_scene_pass_pipelines(RendererState& s) {
  {
    sg_pipeline_desc p{};
    p.depth.pixel_format = s.framebuffer_depth_format;
    p.depth.compare = SG_COMPAREFUNC_LESS_EQUAL;
    p.depth.write_enabled = true;
    p.colors[0].pixel_format = scene_pass_color_format(s);
    p.colors[0].blend = alpha_blend();
    p.sample_count = scene_pass_sample_count(s);
    s.world_pipeline = sgl_context_make_pipeline(sgl_default_context(), p);
  }
  const sg_shader lit = s.world_lit_shader, skinned = s.world_lit_skinned_shader;
  make_world_lit_set(s, s.world_lit, SurfaceStates::Opaque, lit, skinned, "nalvo-world-lit-pipeline",
                     "nalvo-world-lit-indexed-pipeline", "vesk-world-lit-gpu-skinned-pipeline",
                     "vesk-world-lit-gpu-skinned-indexed-pipeline");
  make_world_lit_set(s, s.world_lit_decal_cutout, SurfaceStates::DecalCutout, lit, skinned,
                     "vesk-world-lit-decal-cutout-pipeline", "vesk-world-lit-decal-cutout-indexed-pipeline",
                     "vesk-world-lit-decal-cutout-skinned-pipeline",
                     "vesk-world-lit-decal-cutout-skinned-indexed-pipeline");
  make_world_lit_set(s, s.world_lit_decal_blend, SurfaceStates::DecalBlend, lit, skinned,
                     "vesk-world-lit-decal-blend-pipeline", "vesk-world-lit-decal-blend-indexed-pipeline",
                     "vesk-world-lit-decal-blend-skinned-pipeline",
                     "vesk-world-lit-decal-blend-skinned-indexed-pipeline");
  make_world_lit_set(s, s.world_lit_transparent, SurfaceStates::Transparent, lit, skinned,
                     "vesk-world-lit-transparent-pipeline", "vesk-world-lit-transparent-indexed-pipeline",
                     "vesk-world-lit-transparent-skinned-pipeline",
                     "vesk-world-lit-transparent-skinned-indexed-pipeline");
}

// Exchanges the scene-pass pipelines held in the state with those of the record.
void swap_scene_pass_pipelines(RendererState& s, ScenePassPipelines& other) {
  std::swap(s.world_lit, other.opaque);
  std::swap(s.world_lit_decal_cutout, other.decal_cutout);
  std::swap(s.world_lit_decal_blend, other.decal_blend);
  std::swap(s.world_lit_transparent, other.transparent);
  std::swap(s.world_lit_kind_sets, other.kind_sets);
  std::swap(s.world_lit_kind_tried, other.kind_tried);
  std::swap(s.instancing.world_lit_kind_pipelines, other.instanced);
  std::swap(s.instancing.world_lit_kind_tried, other.instanced_tried);
  std::swap(s.world_pipeline, other.immediate);
}

void release_scene_pass_record(ScenePassPipelines& r) {
  for (WorldLitPipelineSet* set : {&r.opaque, &r.decal_cutout, &r.decal_blend, &r.transparent}) destroy_set(*set);
  for (auto& sets : r.kind_sets) {
    for (WorldLitPipelineSet& set : sets) destroy_set(set);
  }
  r.kind_tried = {};
  for (auto& pipelines : r.instanced) {
    for (sg_pipeline& p : pipelines) {
      if (p.id != 0) sg_destroy_pipeline(p);
      p = {};
    }
  }
  r.instanced_tried = {};
  if (r.immediate.id != 0) sgl_destroy_pipeline(r.immediate);
  r.immediate = {};
}

}  // namespace

const WorldLitPipelineSet& world_lit_pipelines_for_pass(const RendererState& s, uint32_t pass) {
  switch (pass) {
    case 1: return s.world_lit_decal_cutout;
    case 2: return s.world_lit_decal_blend;
    case 3: return s.world_lit_transparent;
    default: return s.world_lit;
  }
}

const WorldLitPipelineSet& world_lit_kind_pipelines(RendererState& s, uint32_t pass, int kind) {
  const size_t p = std::min<uint32_t>(pass, 3);
  const size_t k = static_cast<size_t>(std::clamp(kind, 0, 7));
  WorldLitPipelineSet& set = s.world_lit_kind_sets[p][k];
  if (!s.world_lit_kind_tried[p][k]) {
    s.world_lit_kind_tried[p][k] = true;
    sg_shader& shader = s.world_lit_kind_shaders[k];
    sg_shader& skinned = s.world_lit_kind_skinned_shaders[k];
    if (shader.id == 0) {
      sg_shader_desc d = make_world_lit_shader_desc();
      d.fragment_func.source = world_lit_kind_source(static_cast<int>(k));
      d.label = "nalvo-world-lit-kind-shader";
      shader = sg_make_shader(d);
      skinned = sg_make_shader(make_skinned_shader_desc(d, shader_source("12"), "vesk-world-lit-kind-gpu-skinned-shader"));
    }
    if (sg_query_shader_state(shader) == SG_RESOURCESTATE_VALID && sg_query_shader_state(skinned) == SG_RESOURCESTATE_VALID) {
      make_world_lit_set(s, set, surface_states_for_pass(static_cast<uint32_t>(p)), shader, skinned,
                         "nalvo-world-lit-kind-pipeline", "nalvo-world-lit-kind-indexed-pipeline",
                         "vesk-world-lit-kind-gpu-skinned-pipeline", "vesk-world-lit-kind-gpu-skinned-indexed-pipeline");
    }
    if (!set_is_valid(set)) destroy_set(set);
  }
  return set.dynamic.id != 0 ? set : world_lit_pipelines_for_pass(s, pass);
}

sg_shader_desc make_world_vertex_shader_desc(const char* fragment, const char* label) {
  sg_shader_desc d = shader_desc("10", fragment, label);
  world_lit_attrs(d);
  d.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, kWorldUniformBytes, 1, SG_UNIFORMLAYOUT_STD140};
  return d;
}

sg_shader_desc make_world_lit_shader_desc() {
  sg_shader_desc d = shader_desc("10", "11", "nalvo-world-lit-shader");
  world_lit_attrs(d);
  d.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, kWorldUniformBytes, 1, SG_UNIFORMLAYOUT_STD140};
  d.uniform_blocks[1] = {SG_SHADERSTAGE_FRAGMENT, kWorldUniformBytes, 0, SG_UNIFORMLAYOUT_STD140};
  struct Binding {
    int texture;
    bool filtering;
    int sampler;
    const char* name;
  };
  const Binding bindings[] = {
      {0, false, 0, "shadow_map_sampler"},        {1, false, 1, "ao_geometry_sampler"},
      {2, true, 2, "base_color_sampler"},         {3, true, 3, "normal_sampler"},
      {4, true, 4, "roughness_sampler"},          {5, true, 5, "metallic_sampler"},
      {6, true, 6, "emissive_sampler"},           {8, true, 8, "occlusion_sampler"},
      {9, true, 2, "layer1_base_color_sampler"},  {10, true, 2, "layer1_normal_sampler"},
      {11, true, 2, "layer1_mask_sampler"},       {12, true, 2, "layer2_base_color_sampler"},
      {13, true, 2, "layer2_normal_sampler"},     {14, true, 2, "layer2_mask_sampler"},
  };
  int index = 0;
  for (const Binding& b : bindings) {
    texture_slot(d, b.texture, b.filtering ? SG_IMAGESAMPLETYPE_FLOAT : SG_IMAGESAMPLETYPE_UNFILTERABLE_FLOAT,
                 static_cast<uint8_t>(b.texture));
    if (b.sampler == b.texture) {
      sampler_slot(d, b.sampler, b.filtering ? SG_SAMPLERTYPE_FILTERING : SG_SAMPLERTYPE_NONFILTERING,
                   static_cast<uint8_t>(b.sampler));
    }
    pair(d, index++, b.texture, b.sampler, b.name);
  }
  return d;
}

sg_shader_desc make_skinned_shader_desc(sg_shader_desc base, const char* vertex_source, const char* label) {
  base.vertex_func = {vertex_source, "vs_main"};
  base.attrs[6] = {SG_SHADERATTRBASETYPE_UINT, "joints", "BLENDINDICES", 0};
  base.attrs[7] = {SG_SHADERATTRBASETYPE_FLOAT, "weights", "BLENDWEIGHT", 0};
  base.uniform_blocks[2] = {SG_SHADERSTAGE_VERTEX, kSkinUniformBytes, 2, SG_UNIFORMLAYOUT_STD140};
  base.views[kJointMatrixViewSlot].storage_buffer = {SG_SHADERSTAGE_VERTEX, true, 8};
  base.label = label;
  return base;
}

void apply_vertex_layout(sg_pipeline_desc& p, VertexLayout layout) {
  std::memset(&p.layout, 0, sizeof(p.layout));
  auto& a = p.layout.attrs;
  switch (layout) {
    case VertexLayout::DynamicWorldLit:
    case VertexLayout::DynamicWorldLitPositionOnly:
      p.layout.buffers[0].stride = 80;
      a[0] = {0, 0, SG_VERTEXFORMAT_FLOAT3};
      a[1] = {0, 12, SG_VERTEXFORMAT_FLOAT3};
      a[2] = {0, 24, SG_VERTEXFORMAT_FLOAT4};
      a[3] = {0, 40, SG_VERTEXFORMAT_FLOAT4};
      if (layout == VertexLayout::DynamicWorldLit) {
        a[4] = {0, 56, SG_VERTEXFORMAT_FLOAT2};
        a[5] = {0, 64, SG_VERTEXFORMAT_FLOAT4};
      }
      break;
    case VertexLayout::Retained:
    case VertexLayout::RetainedSkinned:
      p.layout.buffers[0].stride = 32;
      a[0] = {0, 0, SG_VERTEXFORMAT_FLOAT3};
      a[1] = {0, 12, SG_VERTEXFORMAT_BYTE4N};
      a[2] = {0, 16, SG_VERTEXFORMAT_UBYTE4N};
      a[3] = {0, 20, SG_VERTEXFORMAT_UBYTE4N};
      a[4] = {0, 24, SG_VERTEXFORMAT_HALF2};
      a[5] = {0, 28, SG_VERTEXFORMAT_BYTE4N};
      if (layout == VertexLayout::RetainedSkinned) {
        // Bytes 12 to 15 of the skin stream carry no attribute.
        p.layout.buffers[1].stride = 16;
        a[6] = {1, 0, SG_VERTEXFORMAT_USHORT4};
        a[7] = {1, 8, SG_VERTEXFORMAT_UBYTE4N};
      }
      break;
    case VertexLayout::BoxSelect:
      p.layout.buffers[0].stride = 24;
      a[0] = {0, 0, SG_VERTEXFORMAT_FLOAT2};
      a[1] = {0, 8, SG_VERTEXFORMAT_FLOAT4};
      break;
    case VertexLayout::DynamicWorldLitInstanced:
    case VertexLayout::DynamicWorldLitPositionOnlyInstanced:
    case VertexLayout::RetainedInstanced: {
      apply_vertex_layout(p, layout == VertexLayout::DynamicWorldLitInstanced     ? VertexLayout::DynamicWorldLit
                             : layout == VertexLayout::RetainedInstanced          ? VertexLayout::Retained
                                                                                  : VertexLayout::DynamicWorldLitPositionOnly);
      p.layout.buffers[1] = {static_cast<int>(sizeof(WorldInstance)), SG_VERTEXSTEP_PER_INSTANCE, 1};
      // The shadow map reads the model axes and origin alone.
      const int count = layout == VertexLayout::DynamicWorldLitPositionOnlyInstanced ? 4 : 8;
      for (int i = 0; i < count; ++i) a[8 + i] = {1, 16 * i, SG_VERTEXFORMAT_FLOAT4};
      break;
    }
  }
}

namespace {

VertexLayout instanced_layout(InstancedGeometry geometry, bool position_only) {
  if (geometry != InstancedGeometry::WorldLitVertices) return VertexLayout::RetainedInstanced;
  return position_only ? VertexLayout::DynamicWorldLitPositionOnlyInstanced : VertexLayout::DynamicWorldLitInstanced;
}

bool instanced_indexed(InstancedGeometry geometry) { return geometry == InstancedGeometry::IndexedMeshVertices; }

// The instanced shadow-map, occlusion-geometry and pick shaders.
void make_instanced_shaders(RendererState& s) {
  InstancedDrawResources& r = s.instancing;
  if (r.tried) return;
  r.tried = true;
  {
    sg_shader_desc d = shader_desc("14", "15", "nalvo-shadow-map-instanced-shader");
    d.vertex_func.source = defined_source("14", kInstancedDefine);
    world_lit_attrs(d);
    d.attrs[4] = {};
    d.attrs[5] = {};
    world_instance_attrs(d, 4);
    d.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, kWorldUniformBytes, 1, SG_UNIFORMLAYOUT_STD140};
    r.shadow_map_shader = valid_shader_or_destroyed(sg_make_shader(d));
  }
  {
    sg_shader_desc d = make_world_vertex_shader_desc("17", "nalvo-ambient-occlusion-geometry-instanced-shader");
    d.vertex_func.source = defined_source("10", kInstancedDefine);
    world_instance_attrs(d, 8);
    d.uniform_blocks[1] = {SG_SHADERSTAGE_FRAGMENT, kWorldUniformBytes, 0, SG_UNIFORMLAYOUT_STD140};
    r.ambient_occlusion_shader = valid_shader_or_destroyed(sg_make_shader(d));
  }
  {
    sg_shader_desc d = make_world_vertex_shader_desc("13", "vesk-editor-gpu-pick-instanced-shader");
    d.vertex_func.source = defined_source("10", kInstancedDefine);
    d.fragment_func.source = defined_source("13", kInstancedDefine);
    world_instance_attrs(d, 8);
    d.uniform_blocks[1] = {SG_SHADERSTAGE_FRAGMENT, 16, 0, SG_UNIFORMLAYOUT_STD140};
    r.pick_shader = valid_shader_or_destroyed(sg_make_shader(d));
  }
}

// A depth-tested instanced pipeline of `shader`, made once into `slot`.
sg_pipeline depth_tested_instanced(RendererState& s, sg_pipeline& slot, sg_shader shader, InstancedGeometry geometry,
                                   bool position_only, sg_pixel_format color, const char* label) {
  if (slot.id == 0 && shader.id != 0) {
    slot = valid_or_destroyed(make_labelled(
        depth_tested(s, instanced_layout(geometry, position_only), shader, instanced_indexed(geometry), color), label));
  }
  return slot;
}

}  // namespace

sg_pipeline instanced_world_lit_kind_pipeline(RendererState& s, int kind, InstancedGeometry geometry) {
  InstancedDrawResources& r = s.instancing;
  const size_t k = static_cast<size_t>(std::clamp(kind, 0, 7));
  const size_t g = static_cast<size_t>(geometry);
  if (!r.world_lit_kind_tried[g][k]) {
    r.world_lit_kind_tried[g][k] = true;
    if (r.world_lit_kind_shaders[k].id == 0) {
      sg_shader_desc d = make_world_lit_shader_desc();
      d.vertex_func.source = defined_source("10", kInstancedDefine);
      d.fragment_func.source = defined_source("11", kInstancedDefine + kind_define(static_cast<int>(k)));
      world_instance_attrs(d, 8);
      d.label = "nalvo-world-lit-instanced-shader";
      r.world_lit_kind_shaders[k] = valid_shader_or_destroyed(sg_make_shader(d));
    }
    if (r.world_lit_kind_shaders[k].id != 0) {
      sg_pipeline_desc p = lit_states(s, instanced_layout(geometry, false), r.world_lit_kind_shaders[k], instanced_indexed(geometry));
      p.depth.write_enabled = true;
      p.colors[0].blend = alpha_blend();
      p.label = "nalvo-world-lit-instanced-pipeline";
      r.world_lit_kind_pipelines[g][k] = valid_or_destroyed(sg_make_pipeline(p));
    }
  }
  return r.world_lit_kind_pipelines[g][k];
}

sg_pipeline instanced_shadow_map_pipeline(RendererState& s, InstancedGeometry geometry) {
  make_instanced_shaders(s);
  InstancedDrawResources& r = s.instancing;
  return depth_tested_instanced(s, r.shadow_map_pipelines[static_cast<size_t>(geometry)], r.shadow_map_shader, geometry, true,
                                s.shadow_color_format, "nalvo-shadow-map-instanced-pipeline");
}

sg_pipeline instanced_ambient_occlusion_pipeline(RendererState& s, InstancedGeometry geometry) {
  make_instanced_shaders(s);
  InstancedDrawResources& r = s.instancing;
  return depth_tested_instanced(s, r.ambient_occlusion_pipelines[static_cast<size_t>(geometry)], r.ambient_occlusion_shader,
                                geometry, false, ambient_occlusion_format(s), "nalvo-ambient-occlusion-geometry-instanced-pipeline");
}

sg_pipeline instanced_pick_pipeline(RendererState& s, InstancedGeometry geometry) {
  make_instanced_shaders(s);
  InstancedDrawResources& r = s.instancing;
  return depth_tested_instanced(s, r.pick_pipelines[static_cast<size_t>(geometry)], r.pick_shader, geometry, false,
                                SG_PIXELFORMAT_RGBA32F, "vesk-editor-gpu-pick-instanced-pipeline");
}

void release_instanced_pipelines(RendererState& s) {
  InstancedDrawResources& r = s.instancing;
  auto pipeline = [](sg_pipeline& p) {
    sg_destroy_pipeline(p);
    p = {};
  };
  auto shader = [](sg_shader& sh) {
    sg_destroy_shader(sh);
    sh = {};
  };
  for (auto& pipelines : r.world_lit_kind_pipelines) {
    for (sg_pipeline& p : pipelines) pipeline(p);
  }
  for (sg_shader& sh : r.world_lit_kind_shaders) shader(sh);
  for (auto* pipelines : {&r.shadow_map_pipelines, &r.ambient_occlusion_pipelines, &r.pick_pipelines}) {
    for (sg_pipeline& p : *pipelines) pipeline(p);
  }
  shader(r.shadow_map_shader);
  shader(r.ambient_occlusion_shader);
  shader(r.pick_shader);
  r.world_lit_kind_tried = {};
  r.tried = false;
}

void create_pipeline_catalogue(RendererState& s) {
  // Shaders, in the catalogue's order.
  {
    sg_shader_desc d = shader_desc("05", "06", "nalvo-scene-display-shader");
    texture_slot(d, 0, SG_IMAGESAMPLETYPE_FLOAT, 0);
    texture_slot(d, 1, SG_IMAGESAMPLETYPE_FLOAT, 1);
    sampler_slot(d, 0, SG_SAMPLERTYPE_FILTERING, 0);
    pair(d, 0, 0, 0, "scene_color");
    pair(d, 1, 1, 0, "bloom_color");
    s.scene_display_shader = sg_make_shader(d);
  }
  {
    sg_shader_desc d = fullscreen_desc("07", "nalvo-bloom-filter-shader", "source_color", true);
    d.uniform_blocks[0] = {SG_SHADERSTAGE_FRAGMENT, 16, 0, SG_UNIFORMLAYOUT_STD140};
    s.bloom_filter_shader = sg_make_shader(d);
  }
  {
    sg_shader_desc d = shader_desc("08", "09", "nalvo-box-select-shader");
    d.attrs[0] = {SG_SHADERATTRBASETYPE_FLOAT, "position", "POSITION", 0};
    d.attrs[1] = {SG_SHADERATTRBASETYPE_FLOAT, "color", "COLOR", 0};
    s.box_select_shader = sg_make_shader(d);
  }
  sg_shader_desc world_lit = make_world_lit_shader_desc();
  s.world_lit_shader = sg_make_shader(world_lit);
  s.world_lit_skinned_shader =
      sg_make_shader(make_skinned_shader_desc(world_lit, shader_source("12"), "vesk-world-lit-gpu-skinned-shader"));
  {
    sg_shader_desc d = make_world_vertex_shader_desc("13", "vesk-retained-mask-shader");
    d.uniform_blocks[1] = {SG_SHADERSTAGE_FRAGMENT, 16, 0, SG_UNIFORMLAYOUT_STD140};
    s.retained_mask_shader = sg_make_shader(d);
    s.retained_mask_skinned_shader =
        sg_make_shader(make_skinned_shader_desc(d, shader_source("12"), "vesk-retained-gpu-skinned-mask-shader"));
  }
  {
    sg_shader_desc d = shader_desc("14", "15", "nalvo-shadow-map-shader");
    world_lit_attrs(d);
    d.attrs[4] = {};
    d.attrs[5] = {};
    d.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, kWorldUniformBytes, 1, SG_UNIFORMLAYOUT_STD140};
    s.shadow_map_shader = sg_make_shader(d);
    world_lit_attrs(d);
    s.shadow_map_skinned_shader =
        sg_make_shader(make_skinned_shader_desc(d, shader_source("16"), "vesk-shadow-map-gpu-skinned-shader"));
  }
  {
    sg_shader_desc d = make_world_vertex_shader_desc("17", "nalvo-ambient-occlusion-geometry-shader");
    d.uniform_blocks[1] = {SG_SHADERSTAGE_FRAGMENT, kWorldUniformBytes, 0, SG_UNIFORMLAYOUT_STD140};
    s.ambient_occlusion.geometry_shader = sg_make_shader(d);
    s.ambient_occlusion.skinned_geometry_shader = sg_make_shader(
        make_skinned_shader_desc(d, shader_source("12"), "vesk-ambient-occlusion-gpu-skinned-geometry-shader"));
  }
  {
    sg_shader_desc d = fullscreen_desc("18", "nalvo-ambient-occlusion-evaluate-shader", "ao_geometry_sampler", false);
    d.uniform_blocks[0] = {SG_SHADERSTAGE_FRAGMENT, 96, 0, SG_UNIFORMLAYOUT_STD140};
    s.ambient_occlusion.evaluate_shader = sg_make_shader(d);
    d = fullscreen_desc("19", "nalvo-ambient-occlusion-denoise-shader", "raw_ao_sampler", false);
    d.uniform_blocks[0] = {SG_SHADERSTAGE_FRAGMENT, 96, 0, SG_UNIFORMLAYOUT_STD140};
    s.ambient_occlusion.denoise_shader = sg_make_shader(d);
  }

  // Pipelines 1 to 42.
  {
    sg_pipeline_desc p{};
    p.shader = s.scene_display_shader;
    p.depth.pixel_format = s.framebuffer_depth_format;
    p.depth.compare = SG_COMPAREFUNC_ALWAYS;
    p.colors[0].pixel_format = s.framebuffer_color_format;
    p.sample_count = s.framebuffer_sample_count;
    s.scene_display_pipeline = make_labelled(p, "nalvo-scene-display-pipeline");
  }
  {
    sg_pipeline_desc p{};
    p.shader = s.bloom_filter_shader;
    p.depth.pixel_format = SG_PIXELFORMAT_NONE;
    p.colors[0].pixel_format = s.scene_color_format;
    p.sample_count = 1;
    s.bloom_filter_pipeline = make_labelled(p, "nalvo-bloom-filter-pipeline");
  }
  {
    sg_pipeline_desc p{};
    p.shader = s.box_select_shader;
    apply_vertex_layout(p, VertexLayout::BoxSelect);
    p.depth.pixel_format = s.framebuffer_depth_format;
    p.depth.compare = SG_COMPAREFUNC_ALWAYS;
    p.colors[0].pixel_format = s.framebuffer_color_format;
    p.colors[0].blend = alpha_blend();
    p.sample_count = s.framebuffer_sample_count;
    s.box_select_pipeline = make_labelled(p, "nalvo-box-select-pipeline");
  }
  make_scene_pass_pipelines(s);
  sg_pixel_format fb = s.framebuffer_color_format;
  s.retained_mask_pipeline =
      make_labelled(depth_tested(s, VertexLayout::Retained, s.retained_mask_shader, false, fb), "vesk-retained-mask-pipeline");
  s.retained_mask_indexed_pipeline = make_labelled(depth_tested(s, VertexLayout::Retained, s.retained_mask_shader, true, fb),
                                                   "vesk-retained-mask-indexed-pipeline");
  s.retained_mask_skinned_pipeline =
      make_labelled(depth_tested(s, VertexLayout::RetainedSkinned, s.retained_mask_skinned_shader, false, fb),
                    "vesk-retained-gpu-skinned-mask-pipeline");
  s.retained_mask_skinned_indexed_pipeline =
      make_labelled(depth_tested(s, VertexLayout::RetainedSkinned, s.retained_mask_skinned_shader, true, fb),
                    "vesk-retained-gpu-skinned-mask-indexed-pipeline");
  sg_pixel_format sh = s.shadow_color_format;
  s.shadow_map_pipeline = make_labelled(
      depth_tested(s, VertexLayout::DynamicWorldLitPositionOnly, s.shadow_map_shader, false, sh), "nalvo-shadow-map-pipeline");
  s.shadow_map_retained_pipeline =
      make_labelled(depth_tested(s, VertexLayout::Retained, s.shadow_map_shader, false, sh), "nalvo-shadow-map-pipeline");
  s.shadow_map_indexed_pipeline = make_labelled(depth_tested(s, VertexLayout::Retained, s.shadow_map_shader, true, sh),
                                                "nalvo-shadow-map-indexed-pipeline");
  s.shadow_map_skinned_pipeline =
      make_labelled(depth_tested(s, VertexLayout::RetainedSkinned, s.shadow_map_skinned_shader, false, sh),
                    "vesk-shadow-map-gpu-skinned-pipeline");
  s.shadow_map_skinned_indexed_pipeline =
      make_labelled(depth_tested(s, VertexLayout::RetainedSkinned, s.shadow_map_skinned_shader, true, sh),
                    "vesk-shadow-map-gpu-skinned-indexed-pipeline");
  AmbientOcclusionResources& ao = s.ambient_occlusion;
  sg_pixel_format aof = ambient_occlusion_format(s);
  ao.geometry_pipeline = make_labelled(depth_tested(s, VertexLayout::DynamicWorldLit, ao.geometry_shader, false, aof),
                                       "nalvo-ambient-occlusion-geometry-pipeline");
  ao.retained_geometry_pipeline = make_labelled(depth_tested(s, VertexLayout::Retained, ao.geometry_shader, false, aof),
                                                "nalvo-ambient-occlusion-geometry-pipeline");
  ao.retained_indexed_geometry_pipeline = make_labelled(
      depth_tested(s, VertexLayout::Retained, ao.geometry_shader, true, aof), "nalvo-ambient-occlusion-geometry-indexed-pipeline");
  ao.skinned_geometry_pipeline =
      make_labelled(depth_tested(s, VertexLayout::RetainedSkinned, ao.skinned_geometry_shader, false, aof),
                    "vesk-ambient-occlusion-gpu-skinned-pipeline");
  ao.skinned_indexed_geometry_pipeline =
      make_labelled(depth_tested(s, VertexLayout::RetainedSkinned, ao.skinned_geometry_shader, true, aof),
                    "vesk-ambient-occlusion-gpu-skinned-indexed-pipeline");
  for (auto [shader, target, label] :
       {std::tuple{ao.evaluate_shader, &ao.evaluate_pipeline, "nalvo-ambient-occlusion-evaluate-pipeline"},
        std::tuple{ao.denoise_shader, &ao.denoise_pipeline, "nalvo-ambient-occlusion-denoise-pipeline"}}) {
    sg_pipeline_desc p{};
    p.shader = shader;
    p.depth.pixel_format = SG_PIXELFORMAT_NONE;
    p.colors[0].pixel_format = aof;
    p.sample_count = 1;
    *target = make_labelled(p, label);
  }
  {
    sg_pipeline_desc p{};
    p.depth.pixel_format = s.framebuffer_depth_format;
    p.depth.compare = SG_COMPAREFUNC_ALWAYS;
    p.colors[0].pixel_format = s.framebuffer_color_format;
    p.colors[0].blend = alpha_blend();
    p.sample_count = s.framebuffer_sample_count;
    s.gizmo_pipeline = sgl_context_make_pipeline(sgl_default_context(), p);
    if (s.overlay_context.id != 0) {
      sgl_context previous = sgl_get_context();
      sgl_set_context(s.overlay_context);
      s.screen_overlay_pipeline = sgl_make_pipeline(p);
      sgl_set_context(previous);
    }
  }

  // Samplers.
  {
    sg_sampler_desc d{};
    d.min_filter = d.mag_filter = SG_FILTER_LINEAR;
    d.mipmap_filter = SG_FILTER_NEAREST;
    d.wrap_u = d.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
    d.label = "nalvo-scene-display-sampler";
    s.scene_display_sampler = sg_make_sampler(d);
    d.min_filter = d.mag_filter = SG_FILTER_NEAREST;
    d.label = "nalvo-shadow-map-sampler";
    s.shadow_map.sampler = sg_make_sampler(d);
    d.label = "nalvo-ambient-occlusion-sampler";
    ao.sampler = sg_make_sampler(d);
  }
  create_fallback_images(s);
}

void create_fallback_images(RendererState& s) {
  static const float white_depth = 1.0f;
  static const uint16_t white_half_pixel[4] = {0x3C00, 0x3C00, 0x3C00, 0x3C00};
  static const uint8_t white_pixel[4] = {255, 255, 255, 255};
  static const uint8_t empty_geometry_pixel[4] = {255, 255, 255, 255};
  auto make = [](sg_pixel_format format, sg_range data, const char* image_label, const char* view_label, sg_image& image,
                 sg_view& view) {
    if (view.id != 0) return;
    sg_image_desc d{};
    d.width = d.height = 1;
    d.num_mipmaps = 1;
    d.pixel_format = format;
    d.data.mip_levels[0] = data;
    d.label = image_label;
    image = sg_make_image(d);
    if (image.id == 0) return;
    sg_view_desc v{};
    v.texture.image = image;
    v.label = view_label;
    view = sg_make_view(v);
  };
  sg_range shadow_data = s.shadow_color_format == SG_PIXELFORMAT_R32F       ? sg_range_of(white_depth)
                         : s.shadow_color_format == SG_PIXELFORMAT_RGBA16F ? sg_range_of(white_half_pixel)
                                                                            : sg_range_of(white_pixel);
  make(s.shadow_color_format, shadow_data, "nalvo-shadow-map-fallback-color", "nalvo-shadow-map-fallback-texture",
       s.shadow_map.fallback_image, s.shadow_map.fallback_texture);
  make(SG_PIXELFORMAT_RGBA8, sg_range_of(empty_geometry_pixel), "nalvo-ambient-occlusion-fallback-geometry",
       "nalvo-ambient-occlusion-fallback-texture", s.ambient_occlusion.fallback_image, s.ambient_occlusion.fallback_texture);
}

bool use_framebuffer_scene_pipelines(RendererState& s, bool on) {
  // When the scene target has the framebuffer's format and one sample, as the framebuffer,
  // its pipelines serve both passes.
  if (s.framebuffer_color_format == s.scene_color_format && s.framebuffer_sample_count == 1) return true;
  if (on == s.scene_pass_on_framebuffer) return !on || set_is_valid(s.world_lit);
  swap_scene_pass_pipelines(s, s.framebuffer_scene_pipelines);
  s.scene_pass_on_framebuffer = on;
  if (!on) return true;
  if (!set_is_valid(s.world_lit)) {
    // Never made, or not makeable the last time: made now, in this pass's format.
    for (WorldLitPipelineSet* set : {&s.world_lit, &s.world_lit_decal_cutout, &s.world_lit_decal_blend,
                                     &s.world_lit_transparent}) {
      destroy_set(*set);
    }
    if (s.world_pipeline.id != 0) sgl_destroy_pipeline(s.world_pipeline);
    s.world_pipeline = {};
    make_scene_pass_pipelines(s);
  }
  return set_is_valid(s.world_lit);
}

void release_framebuffer_scene_pipelines(RendererState& s) {
  if (s.scene_pass_on_framebuffer) use_framebuffer_scene_pipelines(s, false);
  release_scene_pass_record(s.framebuffer_scene_pipelines);
}

}  // namespace nalvo::render
