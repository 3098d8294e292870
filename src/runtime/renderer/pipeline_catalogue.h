// Every shader, pipeline, sampler and fallback image that the frame stages draw with and that
// does not depend on the frame size, made once at set-up in a fixed order.
#pragma once

#include "platform/gfx.h"
#include "renderer_state.h"

namespace nalvo::render {

// The world-lit shader: vertex source 10, fragment source 11, and its binding table.
sg_shader_desc make_world_lit_shader_desc();
// The world-lit vertex shader (source 10, its attributes and the world uniforms at vertex
// block 0) with another fragment source.
sg_shader_desc make_world_vertex_shader_desc(const char* fragment, const char* label);
// An unskinned description turned into its skinned counterpart: vertex source 12, attributes 6
// and 7, the 48-byte skinning block and the joint-matrix storage buffer.
sg_shader_desc make_skinned_shader_desc(sg_shader_desc base, const char* vertex_source, const char* label);

// The instanced layouts add buffer 1, stepped per instance: `WorldInstance` records read by
// attributes 8 to 15.
enum class VertexLayout {
  DynamicWorldLit,
  DynamicWorldLitPositionOnly,
  Retained,
  RetainedSkinned,
  BoxSelect,
  DynamicWorldLitInstanced,
  DynamicWorldLitPositionOnlyInstanced,
  RetainedInstanced,
};
void apply_vertex_layout(sg_pipeline_desc& desc, VertexLayout layout);

// The general world-lit pipelines of a surface pass (0 opaque, 1 decal cutout, 2 decal blend,
// 3 transparent).
const WorldLitPipelineSet& world_lit_pipelines_for_pass(const RendererState& state, uint32_t pass);
// The pipelines of a surface pass whose fragment shader is built for one material kind (the
// material record's x: surface model, +4 when transparent), for draws whose vertices do not
// carry a material record of their own. Made on first use; the general ones when they cannot be.
const WorldLitPipelineSet& world_lit_kind_pipelines(RendererState& state, uint32_t pass, int kind);

// The vertex geometry an instanced pipeline reads: world-lit vertices (retained primitives),
// or retained mesh vertices drawn in order or through their indices.
enum class InstancedGeometry { WorldLitVertices = 0, MeshVertices = 1, IndexedMeshVertices = 2 };

// The instanced counterparts of the opaque world-lit pipeline of one material kind and of the
// shadow-map, ambient-occlusion geometry and pick pipelines, made on first use; id 0 when they
// cannot be made (the caller then draws every item on its own).
sg_pipeline instanced_world_lit_kind_pipeline(RendererState& state, int kind, InstancedGeometry geometry);
sg_pipeline instanced_shadow_map_pipeline(RendererState& state, InstancedGeometry geometry);
sg_pipeline instanced_ambient_occlusion_pipeline(RendererState& state, InstancedGeometry geometry);
sg_pipeline instanced_pick_pipeline(RendererState& state, InstancedGeometry geometry);
void release_instanced_pipelines(RendererState& state);

// Creates the catalogue into `state` (failed objects stay 0). Needs sg, sgl and the formats.
void create_pipeline_catalogue(RendererState& state);

// For a scene pass drawn straight into the framebuffer (`on`) and after it: puts in place the
// scene pass's pipelines made for the framebuffer's colour format and sample count, making
// them the first time (and again while they cannot be made), or those of the scene target.
// False when the framebuffer's cannot be made: the world draws are then skipped.
bool use_framebuffer_scene_pipelines(RendererState& state, bool on);
// Destroys the framebuffer's scene-pass pipelines.
void release_framebuffer_scene_pipelines(RendererState& state);

// The fallback images of the shadow map and of the ambient occlusion, each with its view; made
// only when its view does not exist yet.
void create_fallback_images(RendererState& state);

}  // namespace nalvo::render
