// Mesh colliders fetching their physics mesh artifacts through the host's state: the request
// path, damaged artifacts refused and retried later, the back-off, the bound on outstanding
// fetches and answers that do not match the fetch under way.

#include <string>
#include <vector>

#include "collision_requests.h"
#include "host_fixture.h"
#include "nalvo/host/asset_fetch_completions.h"

namespace nalvo::runtime::testing {
namespace {

using nalvo::test::asset_blob;
using nalvo::test::box_body_record;
using nalvo::test::ground_artifact;

// Mesh collider fetches are driven from both ends: a recording fetcher notes what the host asks
// for, and the tests answer through the completion entry point with whole, damaged, empty or
// mismatched artifacts. Loading a scene already issues the requests, so the fetcher has to be
// registered before the load. Each answer then moves an asset from in flight to resolved or to
// failed, and the tests read those maps, keyed by asset, under the lock. Back-off times are
// checked against clock readings or rewritten, never waited for.
struct Fetch {
  std::uint64_t asset = 0;
  std::uint64_t hash = 0;
  std::string path;
};

// The source path is the same for every collider, so only the asset id tells the requests apart.
ComponentRecord mesh_collider_record(StableAssetId asset) {
  return record("MeshCollider", encode_mesh_collider_payload(MeshCollider{asset, "colliders/rock"}));
}

// `count` static grounds, each colliding against its own mesh asset "rock<i>" of hash 100 + i,
// and one dynamic body with a mesh collider that must never be fetched.
CookedSceneSnapshot collider_scene(int count) {
  SceneBuilder scene;
  // Distinct names give distinct asset ids, so each ground needs a fetch of its own; the hash 100
  // + i lets an answer be matched to its asset.
  for (int i = 0; i < count; ++i) {
    const std::string name = "rock" + std::to_string(i);
    scene.entity("ground" + std::to_string(i), std::nullopt,
                 {transform_record(0, 0, 0), box_body_record(0), mesh_collider_record(make_stable_asset_id(name))});
    scene.asset(asset_blob(name, AssetKind::Mesh, 100 + i));
  }
  scene.entity("falling", std::nullopt,
               {transform_record(0, 3, 0), box_body_record(1), mesh_collider_record(make_stable_asset_id("boulder"))});
  scene.asset(asset_blob("boulder", AssetKind::Mesh, 7));
  return scene.build();
}

class CollisionRequestsTest : public HostTest {
 protected:
  // The callback runs while the host's lock is held, as the requests are made from locked code, so
  // it only records its arguments. The workspace set here reappears in the query of the fetched
  // path.
  void register_fetcher() {
    with_lock([this](RuntimeAppState& s) {
      s.workspace = "main";
      s.assets.fetchers.collision = [this](std::uint64_t asset, std::uint64_t hash, const std::string& path) {
        fetches.push_back({asset, hash, path});
      };
      return 0;
    });
  }
  // The entry point takes the asset id and the content hash as decimal text, so both strings are
  // kept in locals that outlive the call. Empty bytes stand for a fetch that brought nothing.
  static void complete(StableAssetId asset, std::uint64_t hash, const Bytes& bytes) {
    const std::string id = std::to_string(asset.value), h = std::to_string(hash);
    sokol_renderer_complete_collision_artifact_fetch(id.c_str(), h.c_str(), bytes.data(), bytes.size());
  }
  static void tick() {
    with_lock([](RuntimeAppState& s) {
      s.world.tick(1.0f / 60.0f);
      return 0;
    });
  }
  // Kept in request order and never cleared, so its size counts all the requests of a test,
  // retries included.
  std::vector<Fetch> fetches;
};

TEST_F(CollisionRequestsTest, ADamagedArtifactIsRefusedAndTheColliderIsFetchedAgainLater) {
  register_fetcher();
  ASSERT_TRUE(load(collider_scene(1)));
  const StableAssetId rock = make_stable_asset_id("rock0");
  ASSERT_EQ(fetches.size(), 1u) << "only the static collider is fetched, once";
  EXPECT_EQ(fetches[0].asset, rock.value);
  EXPECT_EQ(fetches[0].path, "/api/asset-representations?assetKind=mesh&usage=collision&assetId=" +
                                 std::to_string(rock.value) + "&contentHash=100&workspace=main");
  tick();

  // Taken before the failure, so the retry time must lie at least the first delay of 250 ms after
  // it.
  const auto before = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  Bytes damaged = ground_artifact(rock, 100);
  // Half an artifact still has bytes to decode, so this takes the rejection path with its log line
  // and not the empty-answer case.
  damaged.resize(damaged.size() / 2);
  complete(rock, 100, damaged);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[physics-mesh] rejected asset=" + std::to_string(rock.value) + " hash=100: "), std::string::npos)
      << log;
  with_lock([&](RuntimeAppState& s) {
    EXPECT_FALSE(s.world.has_mesh_collider_artifact(rock, 100));
    EXPECT_FALSE(s.world.static_mesh_colliders_ready());
    EXPECT_FALSE(s.assets.resolved_collision_hashes.count(rock));
    EXPECT_FALSE(s.physics_ready_at);
    const CollisionFetchFailure& failure = s.assets.collision_fetch_failures.at(rock);
    EXPECT_EQ(failure.attempts, 1u);
    EXPECT_GE(failure.retry_at, before + std::chrono::milliseconds(250));
    // The collider is still unresolved and no longer in flight, so only the back-off keeps this
    // call from fetching again.
    request_mesh_colliders_locked(s);
    return 0;
  });
  EXPECT_EQ(fetches.size(), 1u) << "no new fetch while the back-off runs";

  with_lock([](RuntimeAppState& s) {
    // Moving the retry time to now ends the back-off without a sleep; the request after it then
    // finds the collider due.
    for (auto& [asset, failure] : s.assets.collision_fetch_failures) failure.retry_at = std::chrono::steady_clock::now();
    request_mesh_colliders_locked(s);
    return 0;
  });
  ASSERT_EQ(fetches.size(), 2u) << "fetched again once the back-off is over";
  // The same asset and hash as the refused answer, which shows that a rejection does not bar the
  // artifact for good.
  complete(rock, 100, ground_artifact(rock, 100));
  with_lock([&](RuntimeAppState& s) {
    EXPECT_TRUE(s.world.has_mesh_collider_artifact(rock, 100));
    EXPECT_TRUE(s.world.static_mesh_colliders_ready());
    EXPECT_EQ(s.assets.resolved_collision_hashes.at(rock), 100u);
    EXPECT_FALSE(s.assets.collision_fetch_failures.count(rock)) << "a success clears the back-off";
    EXPECT_TRUE(s.physics_ready_at);
    // The asset is now neither in flight nor backing off, so its resolved hash is what has to stop
    // another request.
    request_mesh_colliders_locked(s);
    return 0;
  });
  EXPECT_EQ(fetches.size(), 2u) << "a resolved collider is not fetched again";
}

TEST_F(CollisionRequestsTest, AnswersThatDoNotMatchTheFetchUnderWayChangeNothing) {
  register_fetcher();
  ASSERT_TRUE(load(collider_scene(1)));
  const StableAssetId rock = make_stable_asset_id("rock0");
  tick();
  complete(rock, 99, ground_artifact(rock, 99));  // another content hash
  // The boulder belongs to the dynamic body and was never requested, so even a well-formed
  // artifact with its correct hash finds no fetch to complete.
  complete(make_stable_asset_id("boulder"), 7, ground_artifact(make_stable_asset_id("boulder"), 7));
  with_lock([&](RuntimeAppState& s) {
    EXPECT_EQ(s.assets.collision_fetches_in_flight.at(rock), 100u) << "the fetch under way stays";
    EXPECT_FALSE(s.world.has_mesh_collider_artifact(rock, 99));
    // A mismatched answer must not count as a failure either, or a stray reply would delay the
    // real fetch.
    EXPECT_TRUE(s.assets.collision_fetch_failures.empty());
    return 0;
  });
  // An empty answer is a failure of the fetch under way.
  complete(rock, 100, {});
  with_lock([&](RuntimeAppState& s) {
    EXPECT_FALSE(s.assets.collision_fetches_in_flight.count(rock));
    EXPECT_EQ(s.assets.collision_fetch_failures.at(rock).attempts, 1u);
    return 0;
  });
}

TEST_F(CollisionRequestsTest, AtMostThirtyTwoFetchesAreOutstanding) {
  register_fetcher();
  // One static collider more than the limit, so exactly one has to wait after the load.
  ASSERT_TRUE(load(collider_scene(33)));
  ASSERT_EQ(fetches.size(), 32u);
  tick();
  // A copy, not a reference: the completion appends to the vector, which may reallocate and leave
  // a reference dangling.
  const Fetch first = fetches.front();
  complete(StableAssetId{first.asset}, first.hash, ground_artifact(StableAssetId{first.asset}, first.hash));
  ASSERT_EQ(fetches.size(), 33u) << "a completion makes room for the waiting collider";
  with_lock([](RuntimeAppState& s) {
    // One fetch finished and the waiting one started in its place: 32 - 1 + 1 = 32.
    EXPECT_EQ(s.assets.collision_fetches_in_flight.size(), 32u);
    return 0;
  });
}

TEST_F(CollisionRequestsTest, WithoutAFetcherEachDueColliderFailsAtOnce) {
  // No fetcher is registered here, so both static colliders go straight to the failure map and
  // nothing stays in flight. The boulder is absent from it because it was never due.
  ASSERT_TRUE(load(collider_scene(2)));
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.assets.collision_fetches_in_flight.empty());
    EXPECT_EQ(s.assets.collision_fetch_failures.size(), 2u);
    EXPECT_FALSE(s.assets.collision_fetch_failures.count(make_stable_asset_id("boulder")));
    return 0;
  });
}

TEST_F(CollisionRequestsTest, FailuresBackOffByDoublingUpToFourSeconds) {
  const StableAssetId rock = make_stable_asset_id("rock0");
  // The delay is 250 ms doubled per attempt: 250, 500, 1000, 2000, then 4000 from the fifth on.
  // The attempt count itself stops at 8, which the repeated eighth step checks. A failure for
  // another content hash starts over at one attempt and 250 ms.
  const struct {
    std::uint64_t hash;
    std::uint32_t attempts;
    int delay_ms;
  } steps[] = {{5, 1, 250},  {5, 2, 500},  {5, 3, 1000}, {5, 4, 2000}, {5, 5, 4000},
               {5, 6, 4000}, {5, 7, 4000}, {5, 8, 4000},  {5, 8, 4000}, {6, 1, 250}};
  for (const auto& step : steps) {
    with_lock([&](RuntimeAppState& s) {
      // The call reads the clock at some moment between the two readings, so the retry time must
      // fall between each of them plus the delay. This holds however slowly the machine runs.
      const auto before = std::chrono::steady_clock::now();
      mark_collision_fetch_failed_locked(s, rock, step.hash);
      const auto after = std::chrono::steady_clock::now();
      const CollisionFetchFailure& failure = s.assets.collision_fetch_failures.at(rock);
      EXPECT_EQ(failure.content_hash, step.hash);
      EXPECT_EQ(failure.attempts, step.attempts);
      EXPECT_GE(failure.retry_at, before + std::chrono::milliseconds(step.delay_ms));
      EXPECT_LE(failure.retry_at, after + std::chrono::milliseconds(step.delay_ms));
      return 0;
    });
  }
}

}  // namespace
}  // namespace nalvo::runtime::testing
