#include <gtest/gtest.h>

#include "nalvo/residency/resident_resource_broker.h"
#include "nalvo/residency/runtime_resource_residency.h"

namespace nalvo::runtime {
namespace {

const RuntimeResourceKey kMesh{2, 10, 0};
const RuntimeResourceKey kTexture{1, 11, 1};
const RuntimeResourceKey kSound{3, 12, 0};
constexpr std::uint64_t MiB = 1u << 20;

TEST(RuntimeResourceResidency, InvalidKeysAndClosedFramesChangeNothing) {
  RuntimeResourceResidency r;
  r.add_reference(kMesh, 1);  // no frame open
  r.touch(kMesh);
  r.add_resident_bytes(kMesh, 5, 5);
  EXPECT_FALSE(r.record(kMesh));
  r.begin_frame(1);
  for (const RuntimeResourceKey& bad : {RuntimeResourceKey{0, 10, 0}, RuntimeResourceKey{2, 0, 0}}) {
    EXPECT_EQ(r.entry_for(bad), nullptr);
    r.add_reference(bad, 1);
    r.add_resident_bytes(bad, 1, 1);
  }
  r.add_reference(kMesh, 0);
  r.finish_frame();
  EXPECT_EQ(r.totals().referenced_count, 0u);
  EXPECT_TRUE(r.resident_keys().empty());
}

TEST(RuntimeResourceResidency, FramesTrackUseBytesAndIdleTime) {
  RuntimeResourceResidency r;
  r.begin_frame(5);
  r.add_reference(kMesh, 0xFFFFFFFFu);
  r.add_reference(kMesh, 1);
  r.add_resident_bytes(kMesh, 100, 0);
  r.add_resident_bytes(kMesh, 20, 7);  // adds up within a frame
  r.add_resident_bytes(kTexture, 0, 50);
  r.finish_frame();
  EXPECT_EQ(r.record(kMesh), (RuntimeResourceRecord{0xFFFFFFFFu, 0, 120, 7, 5, 0}));
  EXPECT_EQ(r.record(kTexture), (RuntimeResourceRecord{0, 0, 0, 50, 5, 5}));

  r.begin_frame(6);
  r.add_resident_bytes(kMesh, 30, 0);  // replaces last frame's figures
  r.finish_frame();                    // the texture's bytes were not reported: released
  EXPECT_EQ(r.record(kMesh), (RuntimeResourceRecord{0, 0, 30, 0, 5, 6}));
  EXPECT_FALSE(r.record(kTexture));
  const RuntimeResourceTotals t = r.totals();
  EXPECT_EQ(t.cpu_bytes, 30u);
  EXPECT_EQ(t.resident_count, 1u);

  // A touched entry is used but stays idle; idleness starts when it was last held.
  r.begin_frame(9);
  r.add_resident_bytes(kMesh, 30, 0);
  r.touch(kMesh);
  r.finish_frame();
  EXPECT_EQ(r.record(kMesh)->last_used_frame, 9u);
  EXPECT_EQ(r.record(kMesh)->idle_since_frame, 6u);
}

// A CPU budget of 100 MiB with one 10 MiB resource idle for `idle` frames on top of 100 MiB
// held elsewhere (110 %), or of 120 MiB (130 %).
TEST(RuntimeResourceResidency, EvictionFollowsTheBudgetBands) {
  struct Case {
    std::uint64_t held_mib;
    std::uint64_t idle;
    bool proposed;
  };
  const std::vector<Case> cases{{100, 59, false}, {100, 60, true}, {120, 0, true}, {80, 500, false}};
  for (const Case& c : cases) {
    RuntimeResourceResidency r;
    r.begin_frame(100);
    r.add_resident_bytes(kSound, 10 * MiB, 0);
    r.finish_frame();
    r.begin_frame(100 + c.idle);
    r.add_resident_bytes(kSound, 10 * MiB, 0);
    r.add_reference(kMesh, 1);
    r.add_resident_bytes(kMesh, c.held_mib * MiB, 0);
    r.finish_frame();
    const auto keys = r.eviction_candidates({100 * MiB, 0, 60});
    EXPECT_EQ(keys, c.proposed ? std::vector<RuntimeResourceKey>{kSound} : std::vector<RuntimeResourceKey>{})
        << c.held_mib << " " << c.idle;
    EXPECT_TRUE(r.eviction_candidates({0, 0, 0}).empty());
  }
}

TEST(RuntimeResourceResidency, EvictsLeastRecentlyUsedThenLargestUntilWithinBudget) {
  RuntimeResourceResidency r;
  const RuntimeResourceKey a{2, 1, 0}, b{2, 2, 0}, c{2, 3, 0}, d{2, 4, 0};
  r.begin_frame(1);
  r.add_resident_bytes(a, 0, 40);
  r.add_resident_bytes(b, 0, 60);
  r.finish_frame();
  r.begin_frame(2);
  for (const auto& k : {a, b, c, d}) r.add_resident_bytes(k, 0, 40 + 20 * (k == b));
  r.touch(c);
  r.add_pin(d, 1);
  r.finish_frame();
  // 180 bytes against 100 (over 125 %): b goes first (oldest, then larger); the remaining 120
  // are within 125 %, where only long-idle resources go.
  EXPECT_EQ(r.eviction_candidates({0, 100, 1000}), (std::vector<RuntimeResourceKey>{b}));
  EXPECT_EQ(r.eviction_candidates({0, 100, 1}), (std::vector<RuntimeResourceKey>{b, a}));
}

TEST(ResidentResourceBroker, ResidencyAnswersWholeAssetQuestionsByAnyVariant) {
  ResidentResourceBroker broker;
  broker.mark_resident({1, 5, 3});
  broker.mark_resident({0, 5, 0});
  EXPECT_TRUE(broker.is_resident({1, 5, 0}));
  EXPECT_FALSE(broker.is_resident({1, 5, 2}));
  broker.mark_resident({1, 6, 0});
  EXPECT_FALSE(broker.is_resident({1, 6, 3}));
  EXPECT_FALSE(broker.is_resident({0, 5, 0}));
  broker.forget({1, 5, 3});
  EXPECT_FALSE(broker.is_resident({1, 5, 0}));
}

CookedAssetBlob asset(std::uint64_t id, AssetKind kind, std::uint64_t hash, std::string uri = "") {
  CookedAssetBlob b;
  b.asset_id = StableAssetId{id};
  b.kind = kind;
  b.content_hash = hash;
  b.source_uri = std::move(uri);
  return b;
}

TEST(ResidentResourceBroker, AssetTablesRetainReleaseAndAskForResources) {
  ResidentResourceBroker broker;
  const std::vector<CookedAssetBlob> first{asset(1, AssetKind::Mesh, 100), asset(2, AssetKind::Texture, 200),
                                           asset(3, AssetKind::Sound, 0, "sounds/a.ogg"), asset(4, AssetKind::Mesh, 400)};
  broker.mark_resident({2, 100, 0});
  const ResourceTableTransition t1 = broker.apply_asset_table(first);
  EXPECT_TRUE(t1.retained_assets.empty());
  EXPECT_EQ(t1.missing_keys, (std::vector<RuntimeResourceKey>{{1, 200, 0}, {2, 400, 0}}));

  const ResourceTableTransition same = broker.apply_asset_table(first);
  EXPECT_EQ(same.retained_assets.size(), 4u);
  EXPECT_TRUE(same.released_keys.empty());

  // Asset 1 loses its hash but keeps its resource; asset 2 changes kind without a hash and
  // loses it; asset 4 is gone; a doubled id binds as its later record says.
  const std::vector<CookedAssetBlob> second{asset(1, AssetKind::Mesh, 0), asset(2, AssetKind::Material, 0),
                                            asset(3, AssetKind::Sound, 0, "sounds/a.ogg"), asset(5, AssetKind::Mesh, 7),
                                            asset(5, AssetKind::Mesh, 500)};
  const ResourceTableTransition t2 = broker.apply_asset_table(second);
  EXPECT_EQ(t2.retained_assets, (std::unordered_set<StableAssetId>{StableAssetId{1}, StableAssetId{3}}));
  EXPECT_EQ(t2.released_keys, (std::vector<RuntimeResourceKey>{{1, 200, 0}, {2, 400, 0}}));
  // Every record's key is wanted, the replaced one of the doubled id included.
  EXPECT_EQ(t2.missing_keys, (std::vector<RuntimeResourceKey>{{2, 7, 0}, {2, 500, 0}}));
  EXPECT_EQ(broker.bindings().at(StableAssetId{1}).key, (RuntimeResourceKey{2, 100, 0}));
  EXPECT_FALSE(broker.bindings().at(StableAssetId{2}).key.valid());
}

}  // namespace
}  // namespace nalvo::runtime
