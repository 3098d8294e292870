#include "box_triangle_collision.h"

#include <BulletCollision/CollisionDispatch/btConvexConvexAlgorithm.h>
#include <BulletCollision/CollisionShapes/btConvexPolyhedron.h>
#include <BulletCollision/CollisionShapes/btTriangleShape.h>
#include <BulletCollision/NarrowPhaseCollision/btPolyhedralContactClipping.h>

#include <new>

namespace nalvo::physics {

// The triangle as a two-sided polyhedron, rewritten for every pair, and the clipping
// buffers; kept between pairs so that no step allocates for them, one set for each thread.
struct BoxTriangleCollisionFactory::Scratch {
  Scratch() {
    btFace front;
    front.m_indices.push_back(0);
    front.m_indices.push_back(1);
    front.m_indices.push_back(2);
    btFace back;
    back.m_indices.push_back(0);
    back.m_indices.push_back(2);
    back.m_indices.push_back(1);
    triangle.m_faces.push_back(front);
    triangle.m_faces.push_back(back);
    triangle.m_vertices.resize(3);
    triangle.m_uniqueEdges.resize(3);
    // The separating-axis search skips an axis when the hulls' inner shapes already overlap
    // along it by more than the best axis so far; a flat triangle's inner shape has no
    // thickness (see inner_extents).
    triangle.m_extents.setZero();
    triangle.m_radius = 0;
    triangle.mC.setZero();
    triangle.mE.setZero();
  }

  btConvexPolyhedron triangle;
  btVertexArray world_vertices;
  btVertexArray clipped;
};

namespace {

BoxTriangleCollisionFactory::Scratch& thread_scratch() {
  thread_local BoxTriangleCollisionFactory::Scratch scratch;
  return scratch;
}

// Unit directions of the triangle's edges and its unit normal; false for a triangle without
// area, which has no face to clip against.
bool triangle_frame(const btVector3 (&v)[3], btVector3 (&edges)[3], btVector3& normal) {
  constexpr btScalar shortest = SIMD_EPSILON * SIMD_EPSILON;
  for (int i = 0; i < 3; ++i) {
    edges[i] = v[(i + 1) % 3] - v[i];
    const btScalar length2 = edges[i].length2();
    if (!(length2 > shortest)) return false;
    edges[i] /= btSqrt(length2);
  }
  normal = edges[0].cross(edges[1]);
  const btScalar sine2 = normal.length2();
  if (!(sine2 > btScalar(1e-12))) return false;
  normal /= btSqrt(sine2);
  return true;
}

// Half sizes of the triangle's inner shape, a box about its centroid. Bullet's own setup of a
// triangle's polyhedron searches for it with about two thousand containment tests and ends
// with a segment through the centroid along the longest side of the triangle's bounds, as
// long as that side, when both its ends lie on the triangle's plane (both faces' planes hold
// them), and with the centroid alone otherwise. The same shape is set here with one test, so
// the search picks the axes Bullet's convex-convex algorithm picks: on a floor of level
// triangles the segment rules out the sideways axes of a box lying mostly over a triangle,
// and boxes land flat on it.
btVector3 inner_extents(const btConvexPolyhedron& triangle) {
  btVector3 low = triangle.m_vertices[0];
  btVector3 high = low;
  for (int i = 1; i < 3; ++i) {
    low.setMin(triangle.m_vertices[i]);
    high.setMax(triangle.m_vertices[i]);
  }
  const btVector3 size = high - low;
  btVector3 extents(0, 0, 0);
  const int longest = size.maxAxis();
  extents[longest] = size[longest] * btScalar(0.5);
  for (const btVector3& end : {triangle.m_localCenter + extents, triangle.m_localCenter - extents}) {
    for (int f = 0; f < triangle.m_faces.size(); ++f) {
      const btScalar* plane = triangle.m_faces[f].m_plane;
      if (end.dot(btVector3(plane[0], plane[1], plane[2])) + plane[3] > 0) return btVector3(0, 0, 0);
    }
  }
  return extents;
}

void set_face(btFace& face, const btVector3& normal, const btVector3 (&v)[3]) {
  btScalar nearest = normal.dot(v[0]);
  for (int i = 1; i < 3; ++i) nearest = btMin(nearest, normal.dot(v[i]));
  face.m_plane[0] = normal.x();
  face.m_plane[1] = normal.y();
  face.m_plane[2] = normal.z();
  face.m_plane[3] = -nearest;
}

class BoxTriangleCollision : public btCollisionAlgorithm {
 public:
  explicit BoxTriangleCollision(const btCollisionAlgorithmConstructionInfo& info)
      : btCollisionAlgorithm(info), manifold_(info.m_manifold) {}

  ~BoxTriangleCollision() override {
    if (owns_manifold_ && manifold_ != nullptr) m_dispatcher->releaseManifold(manifold_);
  }

  void processCollision(const btCollisionObjectWrapper* box_object, const btCollisionObjectWrapper* triangle_object,
                        const btDispatcherInfo&, btManifoldResult* result) override {
    // A mesh hands its triangles over with the mesh pair's manifold; a lone triangle object
    // gets one of its own.
    if (manifold_ == nullptr) {
      manifold_ = m_dispatcher->getNewManifold(box_object->getCollisionObject(), triangle_object->getCollisionObject());
      owns_manifold_ = true;
    }
    result->setPersistentManifold(manifold_);
    BoxTriangleCollisionFactory::Scratch& scratch = thread_scratch();

    const btConvexPolyhedron& box =
        *static_cast<const btPolyhedralConvexShape*>(box_object->getCollisionShape())->getConvexPolyhedron();
    const auto& shape = *static_cast<const btTriangleShape*>(triangle_object->getCollisionShape());
    btConvexPolyhedron& triangle = scratch.triangle;
    btVector3 edges[3];
    btVector3 normal;
    if (triangle_frame(shape.m_vertices1, edges, normal)) {
      // Vertices in the order Bullet's convex-convex algorithm lists them, so that a tie
      // between equally deep vertices falls the same way.
      btVector3 centroid(0, 0, 0);
      for (int i = 0; i < 3; ++i) {
        triangle.m_vertices[i] = shape.m_vertices1[(i + 2) % 3];
        triangle.m_uniqueEdges[i] = edges[i];
        centroid += shape.m_vertices1[i];
      }
      triangle.m_localCenter = centroid / btScalar(3);
      set_face(triangle.m_faces[0], normal, shape.m_vertices1);
      set_face(triangle.m_faces[1], -normal, shape.m_vertices1);
      triangle.m_extents = inner_extents(triangle);

      const btTransform& box_pose = box_object->getWorldTransform();
      const btTransform& triangle_pose = triangle_object->getWorldTransform();
      const btScalar threshold = manifold_->getContactBreakingThreshold() + result->m_closestPointDistanceThreshold;
      btVector3 separating;
      if (btPolyhedralContactClipping::findSeparatingAxis(box, triangle, box_pose, triangle_pose, separating,
                                                          *result)) {
        btVertexArray& face = scratch.world_vertices;
        face.resize(0);
        for (int i = 0; i < 3; ++i) face.push_back(triangle_pose * shape.m_vertices1[i]);
        scratch.clipped.resize(0);
        btPolyhedralContactClipping::clipFaceAgainstHull(separating, box, box_pose, face, scratch.clipped,
                                                         -BT_LARGE_FLOAT - threshold, threshold, *result);
      }
    }
    if (owns_manifold_) result->refreshContactPoints();
  }

  // Only discrete collision detection runs in this world.
  btScalar calculateTimeOfImpact(btCollisionObject*, btCollisionObject*, const btDispatcherInfo&,
                                 btManifoldResult*) override {
    return 1;
  }

  void getAllContactManifolds(btManifoldArray& manifolds) override {
    if (owns_manifold_ && manifold_ != nullptr) manifolds.push_back(manifold_);
  }

 private:
  btPersistentManifold* manifold_;
  bool owns_manifold_ = false;
};

// The dispatcher takes algorithms from a pool sized for Bullet's own algorithms and would
// overrun a slot with a larger one.
static_assert(sizeof(BoxTriangleCollision) <= sizeof(btConvexConvexAlgorithm));

}  // namespace

BoxTriangleCollisionFactory::BoxTriangleCollisionFactory(btCollisionConfiguration& configuration)
    : fallback_(configuration.getCollisionAlgorithmCreateFunc(BOX_SHAPE_PROXYTYPE, TRIANGLE_SHAPE_PROXYTYPE)) {}

BoxTriangleCollisionFactory::~BoxTriangleCollisionFactory() = default;

void BoxTriangleCollisionFactory::install(btCollisionDispatcher& dispatcher) {
  dispatcher.registerCollisionCreateFunc(BOX_SHAPE_PROXYTYPE, TRIANGLE_SHAPE_PROXYTYPE, this);
}

btCollisionAlgorithm* BoxTriangleCollisionFactory::CreateCollisionAlgorithm(btCollisionAlgorithmConstructionInfo& info,
                                                                            const btCollisionObjectWrapper* box,
                                                                            const btCollisionObjectWrapper* triangle) {
  const auto* polyhedral = static_cast<const btPolyhedralConvexShape*>(box->getCollisionShape());
  const auto* shape = static_cast<const btTriangleShape*>(triangle->getCollisionShape());
  btVector3 edges[3];
  btVector3 normal;
  if (polyhedral->getConvexPolyhedron() == nullptr || !triangle_frame(shape->m_vertices1, edges, normal)) {
    return fallback_->CreateCollisionAlgorithm(info, box, triangle);
  }
  void* memory = info.m_dispatcher1->allocateCollisionAlgorithm(sizeof(BoxTriangleCollision));
  return new (memory) BoxTriangleCollision(info);
}

}  // namespace nalvo::physics
