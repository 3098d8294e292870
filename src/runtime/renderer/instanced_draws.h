// Instanced drawing of retained primitives and meshes: runs of draws that differ only in their transform
// and colour become one draw whose vertex stage reads those from a per-instance buffer, while the
// uniform block holds what the run shares.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "platform/gfx.h"
#include "world_uniforms.h"

namespace nalvo::render {

// One instance: the model axes, origin and normal axes of the uniform block, then the colour
// (the material colour; the pick pass stores the item's token in its first member).
struct WorldInstance {
  float model_x[4];
  float model_y[4];
  float model_z[4];
  float model_origin[4];
  float normal_x[4];
  float normal_y[4];
  float normal_z[4];
  float color[4];
};
static_assert(sizeof(WorldInstance) == 128);

WorldInstance world_instance_of(const WorldLitUniforms& u);
// `u` with the instance's members written into it.
WorldLitUniforms with_world_instance(WorldLitUniforms u, const WorldInstance& instance);

// Whether two draws' uniforms agree in every member an instance does not carry.
bool shares_instance_uniforms(const WorldLitUniforms& a, const WorldLitUniforms& b);

// Whether instanced drawing is on (a renderer setting, on by default).
bool instanced_draws_enabled();

// Writes `instances` into the frame's instance buffer (made or grown as needed) and returns
// the buffer with the byte offset of the first one; nothing when the buffer cannot be made.
struct InstanceSpan {
  sg_buffer buffer{};
  int offset = 0;
};
std::optional<InstanceSpan> append_world_instances(const std::vector<WorldInstance>& instances);

void release_instance_buffer();

// Gathers consecutive draws of the same pipeline and bindings whose uniforms share every member
// an instance does not carry, and issues each such run as one instanced draw, in the order the
// draws were added, so the picture is the same as drawing them one by one. A run of one, a run
// without an instanced pipeline, or one whose instances cannot be written, is drawn one by one.
class InstancedRuns {
 public:
  // Issues one draw: `instances` 1 with the item's own uniforms, or more with the run's shared
  // uniforms and the instance buffer bound at vertex buffer slot 1. `instance` is the single
  // draw's instance (null for an instanced draw).
  using Draw = std::function<void(sg_pipeline pipeline, const sg_bindings& bindings, const WorldLitUniforms& uniforms,
                                  const WorldInstance* instance, int base, int count, int instances)>;

  InstancedRuns(bool enabled, Draw draw) : enabled_(enabled), draw_(std::move(draw)) {}
  ~InstancedRuns() { flush(); }
  InstancedRuns(const InstancedRuns&) = delete;
  InstancedRuns& operator=(const InstancedRuns&) = delete;

  // `instanced` is the instanced counterpart of `pipeline`, made on demand (id 0: none).
  // The draw covers elements `base` to `base + count` of the bound vertices (or indices).
  void add(sg_pipeline pipeline, const std::function<sg_pipeline()>& instanced, const sg_bindings& bindings,
           const WorldLitUniforms& uniforms, const WorldInstance& instance, int base, int count);
  void flush();

 private:
  bool enabled_;
  Draw draw_;
  sg_pipeline pipeline_{};
  sg_pipeline instanced_{};
  sg_bindings bindings_{};
  WorldLitUniforms uniforms_;
  int base_ = 0;
  int count_ = 0;
  std::vector<WorldInstance> instances_;
};

// Applies a pipeline only when it differs from the one the pass applied last.
class AppliedPipeline {
 public:
  void use(sg_pipeline pipeline) {
    if (pipeline.id == applied_) return;
    sg_apply_pipeline(pipeline);
    applied_ = pipeline.id;
  }

 private:
  uint32_t applied_ = 0;
};

// The draw of a pass whose draws differ only in their uniforms: the pipeline through `pipeline`,
// then the bindings, the uniforms through `apply_uniforms`, and the draw.
InstancedRuns::Draw bind_and_draw(AppliedPipeline& pipeline, std::function<void(const WorldLitUniforms&)> apply_uniforms);

}  // namespace nalvo::render
