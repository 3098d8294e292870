// The retained-mesh draws of the passes that draw geometry alone, through one set of pipelines
// and without material textures: ambient occlusion and the shadow map.
#pragma once

#include <functional>
#include <vector>

#include "instanced_draws.h"
#include "pipeline_catalogue.h"
#include "world_lit_draws.h"

namespace nalvo::render {

// A pass's pipeline for each kind of retained mesh; id 0: the pass does not draw that kind.
struct RetainedMeshPipelines {
  sg_pipeline retained{};
  sg_pipeline indexed{};
  sg_pipeline skinned{};
  sg_pipeline skinned_indexed{};
};

// Draws each range of the submissions `include` accepts, leaving out empty ranges and decals,
// with uniforms for the item from `view`. Unskinned ranges go to `runs` (their instanced
// pipeline from `instanced`); a skinned range flushes the runs and is drawn on its own, with
// `apply_uniforms` and then the skin uniforms in slot 2.
void draw_retained_mesh_geometry(const std::vector<RetainedMeshDrawSubmission>& submissions,
                                 const RetainedMeshPipelines& pipelines, const WorldLitUniforms& view,
                                 InstancedRuns& runs, AppliedPipeline& applied,
                                 const std::function<void(const WorldLitUniforms&)>& apply_uniforms,
                                 const std::function<sg_pipeline(InstancedGeometry)>& instanced,
                                 const std::function<bool(const RenderItem&)>& include);

}  // namespace nalvo::render
