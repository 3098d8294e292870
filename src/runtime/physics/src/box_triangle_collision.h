#pragma once

// Contacts of a box against one triangle of a static mesh as a whole patch: the box face
// that meets the triangle is clipped against it, so a box resting on a mesh keeps a steady
// set of contacts per triangle instead of one deepest point that wanders between steps.
//
// Bullet's convex-convex algorithm clips like this only with separating-axis tests switched
// on for the whole dispatcher, and then rebuilds each touched triangle as a polyhedron every
// step with a search for an inner box that runs about two thousand containment tests on a
// flat triangle. This algorithm is registered for box-against-triangle pairs alone and
// writes the triangle's two faces and three edges directly; every other pair keeps Bullet's
// default algorithm.

#include <btBulletCollisionCommon.h>

#include <memory>

namespace nalvo::physics {

class BoxTriangleCollisionFactory : public btCollisionAlgorithmCreateFunc {
 public:
  // Pairs this algorithm leaves alone (a box without polyhedral features, a triangle without
  // area) go to the configuration's own algorithm for boxes against triangles.
  explicit BoxTriangleCollisionFactory(btCollisionConfiguration& configuration);
  ~BoxTriangleCollisionFactory() override;

  // Makes the dispatcher use this factory for boxes against triangles; the factory must
  // outlive the dispatcher.
  void install(btCollisionDispatcher& dispatcher);

  btCollisionAlgorithm* CreateCollisionAlgorithm(btCollisionAlgorithmConstructionInfo& info,
                                                 const btCollisionObjectWrapper* box,
                                                 const btCollisionObjectWrapper* triangle) override;

  // Working storage of one pair at a time, one for each thread: a thread handles its pairs
  // one by one, and the job threads handle theirs at the same time.
  struct Scratch;

 private:
  btCollisionAlgorithmCreateFunc* fallback_;
};

}  // namespace nalvo::physics
