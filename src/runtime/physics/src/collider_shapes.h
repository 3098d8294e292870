#pragma once

// Collision shapes of entities: the primitive a RigidBody asks for, sized from its authored
// dimensions or its visual, scaled static meshes from physics mesh artifacts, and the capsule
// of a character.

#include <BulletCollision/CollisionShapes/btTriangleInfoMap.h>
#include <btBulletDynamicsCommon.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/world/runtime_components.h"

namespace nalvo::physics {

using Vec3 = std::array<float, 3>;

// A triangle mesh that bodies share; its vertex and index storage lives as long as the shape.
// It carries the angles between neighbouring triangles, with which contacts on an edge
// inside a smooth surface are turned back to the surface normal (adjust_internal_edge_contact),
// so a body sliding over the mesh does not catch on the seams between its triangles.
class StaticMeshShape {
 public:
  StaticMeshShape(std::vector<float> vertices, std::vector<std::uint32_t> indices);
  btBvhTriangleMeshShape& shape() { return *shape_; }

 private:
  std::vector<float> vertices_;
  std::vector<std::uint32_t> indices_;
  std::unique_ptr<btTriangleIndexVertexArray> mesh_;
  std::unique_ptr<btBvhTriangleMeshShape> shape_;
  std::unique_ptr<btTriangleInfoMap> edge_info_;
};

// Corrects a new contact against a triangle of a static mesh (object `mesh` of the pair,
// with its part and triangle index) whose normal an internal edge has bent; contacts
// with anything else are left alone.
void adjust_internal_edge_contact(btManifoldPoint& point, const btCollisionObjectWrapper* mesh,
                                  const btCollisionObjectWrapper* other, int part, int triangle);

// Full sizes of the primitive collider of an entity (see collider_dimensions in the system).
Vec3 collider_dimensions(const RigidBody& body, const RuntimeTransform& transform, const MeshAsset* mesh_asset,
                         const Vec3* mesh_bounds_dimensions, const RenderShape* render_shape);

// The primitive of `collider` (0 chooses by the render shape) for full sizes `d`.
std::shared_ptr<btCollisionShape> make_primitive_shape(std::uint32_t collider, const Vec3& d,
                                                       const RenderShape* render_shape, bool has_mesh_asset);

// Wraps `shape` so that it sits at `offset` from the body's origin.
std::shared_ptr<btCollisionShape> offset_shape(std::shared_ptr<btCollisionShape> shape, const btVector3& offset);

// A static mesh scaled by `scale`, with near-zero components kept away from zero.
std::shared_ptr<btCollisionShape> scaled_mesh_shape(const std::shared_ptr<StaticMeshShape>& mesh, const Vec3& scale);

// The margin of boxes and cylinders: 0.05, but never larger than the shape's smallest size,
// so that thin shapes are not inflated.
float convex_margin(float smallest_size);

}  // namespace nalvo::physics
