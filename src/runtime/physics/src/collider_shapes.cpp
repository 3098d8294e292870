#include "collider_shapes.h"

#include <array>
#include <map>
#include <mutex>

#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>
#include <BulletCollision/CollisionShapes/btScaledBvhTriangleMeshShape.h>

#include <algorithm>
#include <cmath>

namespace nalvo::physics {
namespace {

bool authored(const Vec3& d) { return d[0] > 0.001f || d[1] > 0.001f || d[2] > 0.001f; }
bool all_positive(const Vec3& d) { return d[0] > 0.001f && d[1] > 0.001f && d[2] > 0.001f; }

// Keeps ownership of the wrapped shape alongside the wrapper that points at it.
template <typename Wrapper>
struct Owning : Wrapper {
  template <typename... Args>
  explicit Owning(std::shared_ptr<void> child, Args&&... args) : Wrapper(std::forward<Args>(args)...), keep(std::move(child)) {}
  std::shared_ptr<void> keep;
};

}  // namespace

StaticMeshShape::StaticMeshShape(std::vector<float> vertices, std::vector<std::uint32_t> indices)
    : vertices_(std::move(vertices)), indices_(std::move(indices)) {
  btIndexedMesh part;
  part.m_numTriangles = static_cast<int>(indices_.size() / 3);
  part.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(indices_.data());
  part.m_triangleIndexStride = 3 * sizeof(std::uint32_t);
  part.m_numVertices = static_cast<int>(vertices_.size() / 3);
  part.m_vertexBase = reinterpret_cast<const unsigned char*>(vertices_.data());
  part.m_vertexStride = 3 * sizeof(float);
  part.m_indexType = PHY_INTEGER;
  part.m_vertexType = PHY_FLOAT;
  mesh_ = std::make_unique<btTriangleIndexVertexArray>();
  mesh_->addIndexedMesh(part, PHY_INTEGER);
  shape_ = std::make_unique<btBvhTriangleMeshShape>(mesh_.get(), true, true);
  edge_info_ = std::make_unique<btTriangleInfoMap>();
  btGenerateInternalEdgeInfo(shape_.get(), edge_info_.get());
}

void adjust_internal_edge_contact(btManifoldPoint& point, const btCollisionObjectWrapper* mesh,
                                  const btCollisionObjectWrapper* other, int part, int triangle) {
  const btVector3 normal_before = point.m_normalWorldOnB;
  const btVector3 on_mesh_before = point.m_positionWorldOnB;
  // The utility expects the triangle as the pair's second object, which a convex-against-mesh
  // pair always has; it returns at once for any other shape.
  btAdjustInternalEdgeContacts(point, mesh, other, part, triangle);
  if (point.m_normalWorldOnB == normal_before) return;

  // The utility turns the normal but keeps the point on the other body where the edge
  // touched it. On a round body that point lies off the line through its centre, so a push
  // along the new normal would spin it: a ball would roll away from rest. Its contact is
  // the body's own extreme point along the new normal instead.
  const int type = other->getCollisionShape()->getShapeType();
  if (type != SPHERE_SHAPE_PROXYTYPE && type != CAPSULE_SHAPE_PROXYTYPE) return;
  const auto* round = static_cast<const btConvexShape*>(other->getCollisionShape());
  const btTransform& pose = other->getWorldTransform();
  const btVector3 normal = point.m_normalWorldOnB;
  const btVector3 on_other = pose * round->localGetSupportingVertex(pose.getBasis().transpose() * -normal);
  const btScalar distance = (on_other - on_mesh_before).dot(normal);
  point.m_distance1 = distance;
  point.m_positionWorldOnA = on_other;
  point.m_positionWorldOnB = on_other - normal * distance;
  point.m_localPointA = pose.invXform(on_other);
  point.m_localPointB = mesh->getWorldTransform().invXform(point.m_positionWorldOnB);
}

float convex_margin(float smallest_size) { return std::max(0.0f, std::min(0.05f, smallest_size)); }

Vec3 collider_dimensions(const RigidBody& body, const RuntimeTransform& transform, const MeshAsset* mesh_asset,
                         const Vec3* mesh_bounds_dimensions, const RenderShape* render_shape) {
  Vec3 d = body.collider_dimensions;
  if (!authored(d)) {
    if (mesh_asset != nullptr) {
      d = mesh_asset->proxy_dimensions;
      if (mesh_bounds_dimensions != nullptr && all_positive(*mesh_bounds_dimensions)) d = *mesh_bounds_dimensions;
    } else if (render_shape != nullptr) {
      d = render_shape->dimensions;
    } else {
      d = {0.42f, 0.42f, 0.42f};
    }
  }
  for (int i = 0; i < 3; ++i) {
    // A size that is no finite number (NaN, an infinity, or a product with the scale that
    // overflows) is no size a body can have; it takes the default, as a size too small does.
    // Infinite extents would leave the physics library with NaN coordinates.
    float v = std::fabs(d[i] * transform.scale[i]);
    d[i] = (std::isfinite(v) && v > 0.001f) ? v : 0.42f;
  }
  return d;
}

namespace {

// Box shapes by their exact half extents: building a box's polyhedral features is the
// dearest part of making a body, and a scene has many boxes of the same size. Shapes carry
// no per-body state, so bodies may share one.
std::shared_ptr<btCollisionShape> shared_box_shape(const btVector3& half) {
  static std::mutex mutex;
  static std::map<std::array<float, 3>, std::weak_ptr<btCollisionShape>> boxes;
  const std::array<float, 3> key{half.x(), half.y(), half.z()};
  std::lock_guard<std::mutex> lock(mutex);
  if (auto found = boxes.find(key); found != boxes.end()) {
    if (std::shared_ptr<btCollisionShape> shape = found->second.lock()) return shape;
  }
  if (boxes.size() > 4096) std::erase_if(boxes, [](const auto& entry) { return entry.second.expired(); });
  auto shape = std::make_shared<btBoxShape>(half);
  // btBoxShape keeps its half extents when the margin changes.
  shape->setMargin(convex_margin(std::min({half.x(), half.y(), half.z()})));
  shape->initializePolyhedralFeatures();  // for clipping against mesh triangles
  boxes[key] = shape;
  return shape;
}

}  // namespace

std::shared_ptr<btCollisionShape> make_primitive_shape(std::uint32_t collider, const Vec3& d,
                                                       const RenderShape* render_shape, bool has_mesh_asset) {
  if (collider == 0) {
    collider = 1;
    if (render_shape != nullptr && !has_mesh_asset) {
      if (render_shape->kind == 1) collider = 2;
      else if (render_shape->kind == 2 || render_shape->kind == 3) collider = 3;
    }
  }
  switch (collider) {
    case 2: {
      const float m = std::max({d[0], d[1], d[2]});
      return std::make_shared<btSphereShape>(std::max(m / 2, 0.01f));
    }
    case 3: {
      const float half_height = std::max(d[1] / 2, 0.01f);
      const float radius = std::max(std::max(d[0], d[2]) / 2, 0.01f);
      auto shape = std::make_shared<btCylinderShape>(btVector3(radius, half_height, radius));
      shape->setMargin(convex_margin(std::min(radius, half_height)));
      return shape;
    }
    case 4: {
      const float r = std::max(d[0], d[2]) / 2;
      const float radius = std::max(r, 0.01f);
      const float half_height = std::max(d[1] / 2 - r, 0.01f);
      return std::make_shared<btCapsuleShape>(radius, 2 * half_height);
    }
    default: {
      const btVector3 half(std::max(d[0] / 2, 0.01f), std::max(d[1] / 2, 0.01f), std::max(d[2] / 2, 0.01f));
      return shared_box_shape(half);
    }
  }
}

std::shared_ptr<btCollisionShape> offset_shape(std::shared_ptr<btCollisionShape> shape, const btVector3& offset) {
  auto compound = std::make_shared<Owning<btCompoundShape>>(shape, false, 1);
  compound->addChildShape(btTransform(btQuaternion::getIdentity(), offset), shape.get());
  return compound;
}

std::shared_ptr<btCollisionShape> scaled_mesh_shape(const std::shared_ptr<StaticMeshShape>& mesh, const Vec3& scale) {
  btVector3 s;
  for (int i = 0; i < 3; ++i) {
    float v = scale[i];
    if (std::fabs(v) < 0.000001f) v = std::signbit(v) && v != 0.0f ? -0.000001f : 0.000001f;
    s[i] = v;
  }
  return std::make_shared<Owning<btScaledBvhTriangleMeshShape>>(mesh, &mesh->shape(), s);
}

}  // namespace nalvo::physics
