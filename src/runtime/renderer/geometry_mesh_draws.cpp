/*
 * Goes through the retained-mesh submissions once, picks a pipeline by whether the mesh is skinned
 * and indexed, and splits each submission into its material ranges. Unskinned ranges are handed to
 * a batching object shared with the caller, while skinned ones are drawn at once. The caller must
 * have a pass open and flush the batch afterwards, since nothing here flushes the ranges added
 * last.
 */
#include "geometry_mesh_draws.h"

namespace nalvo::render {

void draw_retained_mesh_geometry(const std::vector<RetainedMeshDrawSubmission>& submissions,
                                 const RetainedMeshPipelines& pipelines, const WorldLitUniforms& view,
                                 InstancedRuns& runs, AppliedPipeline& applied,
                                 const std::function<void(const WorldLitUniforms&)>& apply_uniforms,
                                 const std::function<sg_pipeline(InstancedGeometry)>& instanced,
                                 const std::function<bool(const RenderItem&)>& include) {
  for (const RetainedMeshDrawSubmission& sub : submissions) {
    if (!include(*sub.item)) continue;
    const RetainedMeshBuffer& r = sub.record;
    const sg_pipeline pipeline = sub.skinned ? (sub.indexed ? pipelines.skinned_indexed : pipelines.skinned)
                                             : (sub.indexed ? pipelines.indexed : pipelines.retained);
    if (pipeline.id == 0) continue;
    const InstancedGeometry geometry = sub.indexed ? InstancedGeometry::IndexedMeshVertices : InstancedGeometry::MeshVertices;
    for (const MeshDrawRange& range : retained_mesh_draw_ranges(sub)) {
      SlotMaterial sm = slot_material(*sub.item, range.slot);
      // The material is looked up per slot, so one mesh can have its decal range left out and its
      // other ranges drawn.
      if (range.count == 0 || is_decal_render_mode(sm.material->render_mode)) continue;
      sg_bindings b{};
      bind_retained_mesh(b, sub);
      const WorldLitUniforms u = world_lit_uniforms_for_item(view, *sub.item, *sm.material, *sm.base_color);
      if (!sub.skinned) {
        runs.add(pipeline, [&] { return instanced(geometry); }, b, u, world_instance_of(u), static_cast<int>(range.first),
                 static_cast<int>(range.count));
        continue;
      }
      // Pending unskinned ranges are drawn first, which keeps submission order and lets the
      // pipeline and bindings set below stay in force for this draw.
      runs.flush();
      applied.use(pipeline);
      sg_apply_bindings(b);
      apply_uniforms(u);
      SkinUniforms skin = gpu_skinning_uniforms_for_item(*sub.item, r.joint_count, r.frame_count);
      sg_apply_uniforms(2, sg_range_of(skin));
      sg_draw(static_cast<int>(range.first), static_cast<int>(range.count), 1);
    }
  }
}

}  // namespace nalvo::render
