// Stepping on job threads: how many a world takes, a contact-heavy scene stepped on several
// threads against the same scene on one, and Bullet's parallel sums.

#include <LinearMath/btThreads.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include "job_threads.h"
#include "physics_fixture.h"

namespace nalvo::test {
namespace {

// The runtime's process-wide state makes its world while the program starts, when Bullet's own
// globals may not be set up yet (they come later in the program's order of initialisation).
PhysicsScene made_while_the_program_starts(4);

TEST(PhysicsJobThreads, AWorldMadeWhileTheProgramStartsSteps) {
  PhysicsScene& scene = made_while_the_program_starts;
  scene.add_floor();
  const auto box = scene.add("box", BodyDesc{.position = {0, 3, 0}});
  scene.step(120);
  EXPECT_NEAR(scene.position(box)[1], 0.5f, 0.02f);
}

TEST(PhysicsJobThreads, AllHardwareThreadsButOneAndAtLeastOne) {
  const struct {
    unsigned hardware, workers;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {8, 7}, {64, 63}};
  for (const auto& c : cases) EXPECT_EQ(physics::default_job_workers(c.hardware), c.workers) << c.hardware;
  EXPECT_EQ(PhysicsSystem().threads(), physics::default_job_workers(physics::usable_processors()) + 1);
  EXPECT_EQ(PhysicsSystem(4).threads(), 4u);
  EXPECT_EQ(PhysicsSystem(0).threads(), 1u);
}

// Under an affinity mask of two processors (as `taskset -c 0,1` starts a process) a world takes
// two threads, not one per processor of the machine, which oneTBB would cut down with a warning.
TEST(PhysicsJobThreads, AWorldTakesOnlyTheProcessorsItMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 3) GTEST_SKIP() << "needs three processors to narrow the mask to two";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const unsigned usable = physics::usable_processors();
  const unsigned threads = PhysicsSystem().threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(usable, 2u);
  EXPECT_EQ(threads, 2u);
}

// Crooked columns of boxes dropped onto a triangle-mesh floor and onto each other, next to
// columns of balls and capsule-less cylinders: thousands of pairs, many islands that merge and
// split as the columns topple, box-against-triangle contacts, and sleeping bodies woken.
struct Pile {
  std::vector<StableEntityId> bodies;
};

Pile build_pile(PhysicsScene& scene) {
  const StableAssetId asset = make_stable_asset_id("floor-mesh");
  const auto floor = scene.add("floor", BodyDesc{.body_type = 0, .friction = 0.6f});
  scene.attach<MeshCollider>(floor, MeshCollider{asset, ""});
  std::string error;
  EXPECT_TRUE(scene.physics.set_mesh_collider_artifact(scene.registry, asset, 1, grid_floor_artifact(asset, 32, 20),
                                                       &error))
      << error;
  Pile pile;
  for (int column = 0; column < 100; ++column) {
    const float x = float(column % 10) * 1.1f - 5, z = float(column / 10) * 1.1f - 5;
    for (int level = 0; level < 6; ++level) {
      const std::uint32_t collider = column % 5 == 0 ? 2u : column % 7 == 0 ? 3u : 1u;
      const float tilt = 0.02f * float((column + level) % 5);
      pile.bodies.push_back(scene.add(
          "body-" + std::to_string(column) + "-" + std::to_string(level),
          BodyDesc{.position = {x + 0.03f * float(level % 3), 0.6f + 1.05f * float(level), z},
                   .collider = collider, .friction = 0.5f, .restitution = 0.1f,
                   .rotation = {1 - tilt * tilt / 2, tilt, 0.3f * tilt, 0}}));
    }
  }
  return pile;
}

TEST(PhysicsJobThreads, AContactHeavySceneSettlesTheSameOnOneThreadAndOnFour) {
  PhysicsScene one(1), four(4);
  const Pile a = build_pile(one), b = build_pile(four);
  ASSERT_EQ(four.physics.threads(), 4u);
  for (int step = 0; step < 150; ++step) {
    one.step();
    four.step();
  }
  int moved = 0, below = 0;
  for (std::size_t i = 0; i < a.bodies.size(); ++i) {
    const RuntimeTransform& p = *one.get<RuntimeTransform>(a.bodies[i]);
    const RuntimeTransform& q = *four.get<RuntimeTransform>(b.bodies[i]);
    // The same contacts in the same order: the same result to the bit.
    ASSERT_EQ(p.translation, q.translation) << "body " << i;
    ASSERT_EQ(p.rotation, q.rotation) << "body " << i;
    moved += p.translation[1] < 0.6f + 1.05f * float(i % 6) - 0.1f ? 1 : 0;
    below += p.translation[1] < 0 ? 1 : 0;
  }
  EXPECT_GT(moved, 300);  // the pile did fall and collide
  EXPECT_EQ(below, 0);
}

// A sum over the job threads adds the same pieces in the same order whatever the number of
// threads: a float sum of one large value and many ones, where the order of the additions
// decides which of the ones are lost to rounding.
TEST(PhysicsJobThreads, BulletsParallelSumIsTheSameOnOneThreadAndOnFour) {
  physics::install_job_scheduler();
  std::vector<btScalar> values(10000, btScalar(1));
  values[0] = btScalar(1e8);
  struct Sum final : btIParallelSumBody {
    const std::vector<btScalar>* values = nullptr;
    btScalar sumLoop(int begin, int end) const override {
      btScalar sum = 0;
      for (int i = begin; i < end; ++i) sum += (*values)[static_cast<std::size_t>(i)];
      return sum;
    }
  } body;
  body.values = &values;
  const auto sum_on = [&](unsigned threads) {
    physics::JobThreads jobs(threads);
    btScalar sum = 0;
    jobs.run([&] { sum = btParallelSum(0, static_cast<int>(values.size()), 64, body); });
    return sum;
  };
  const btScalar one = sum_on(1);
  EXPECT_EQ(sum_on(4), one);
  EXPECT_EQ(sum_on(3), one);
  EXPECT_GT(one, btScalar(1e8));  // the ones were summed in pieces before meeting the large value
}

}  // namespace
}  // namespace nalvo::test
