/*
 * Exercises a recorder that keeps recent capsules inside a byte budget. The tests build small
 * capsules, feed them to record() and read them back through nearest(), while bytes_used(),
 * record_count() and has_asset_payload() show what stayed. The accounting they pin is one encoded
 * size per record, taken without payload bytes, plus one copy of each shared payload. The sharing
 * test therefore sets its budgets relative to a measured record size.
 */
#include "nalvo/state/runtime_state_recorder.h"

#include <gtest/gtest.h>

#include <random>

namespace nalvo {
namespace {

// The hash is passed in and not computed from the payload, so a test can pair or split asset and
// hash at will. A size of 0 gives a blob that names an asset but carries no bytes.
CookedAssetBlob blob(std::uint64_t asset, std::uint64_t hash, std::size_t payload_size) {
  CookedAssetBlob b;
  b.asset_id = StableAssetId{asset};
  b.kind = AssetKind::Mesh;
  b.content_hash = hash;
  b.compressed_payload.assign(payload_size, static_cast<std::uint8_t>(asset));
  b.compressed_size = payload_size;
  return b;
}

RuntimeCapsule capsule_at(std::uint64_t tick, std::vector<CookedAssetBlob> blobs = {}, std::string id = {}) {
  RuntimeCapsule c;
  c.id = std::move(id);
  c.state.tick = tick;
  c.state.asset_blobs = std::move(blobs);
  return c;
}

// Clears the payloads on a copy, since the recorder counts those bytes separately; the other blob
// fields, compressed_size included, are encoded as they stand.
std::uint64_t encoded_size(const RuntimeCapsule& capsule) {
  RuntimeCapsule stripped = capsule;
  for (auto& b : stripped.state.asset_blobs) b.compressed_payload.clear();
  return encode_runtime_capsule(stripped).size();
}

TEST(RuntimeStateRecorder, NearestReturnsTheNewestRecordAtOrBeforeTheTick) {
  RuntimeStateRecorder recorder(1 << 20);
  for (std::uint64_t tick : {10, 20, 30}) recorder.record(capsule_at(tick));
  const struct {
    std::uint64_t ask;
    std::optional<std::uint64_t> tick;
  } cases[] = {{5, std::nullopt}, {10, 10}, {25, 20}, {30, 30}, {1000, 30}};
  for (const auto& c : cases) {
    const auto found = recorder.nearest(c.ask);
    // Ends the test on a mismatch. The guard below then skips only the ask of 5, which lies before
    // the first record.
    ASSERT_EQ(found.has_value(), c.tick.has_value()) << c.ask;
    if (found) {
      EXPECT_EQ(found->state.tick, *c.tick) << c.ask;
    }
  }
}

TEST(RuntimeStateRecorder, SameTickTakesTheLaterRecord) {
  RuntimeStateRecorder recorder(1 << 20);
  recorder.record(capsule_at(7, {}, "first"));
  recorder.record(capsule_at(7, {}, "second"));
  EXPECT_EQ(recorder.nearest(7)->id, "second");
}

TEST(RuntimeStateRecorder, ZeroBudgetRecordsNothing) {
  RuntimeStateRecorder recorder(0);
  recorder.record(capsule_at(1));
  EXPECT_EQ(recorder.record_count(), 0u);
  EXPECT_FALSE(recorder.nearest(1).has_value());
  EXPECT_EQ(recorder.bytes_used(), 0u);
}

TEST(RuntimeStateRecorder, CapsuleLargerThanTheBudgetEmptiesTheRecorder) {
  RuntimeStateRecorder recorder(2000);
  recorder.record(capsule_at(1));
  // Shows that a bare capsule fits in 2000 bytes, so the empty recorder further down is the work
  // of the 5000-byte payload.
  ASSERT_EQ(recorder.record_count(), 1u);
  recorder.record(capsule_at(2, {blob(1, 1, 5000)}));
  EXPECT_EQ(recorder.record_count(), 0u);
  EXPECT_EQ(recorder.bytes_used(), 0u);
  EXPECT_FALSE(recorder.nearest(2).has_value());
  EXPECT_FALSE(recorder.has_asset_payload(StableAssetId{1}, 1));
}

TEST(RuntimeStateRecorder, SharedPayloadIsStoredOnceAndLeavesWithItsLastReference) {
  const RuntimeCapsule first = capsule_at(1, {blob(42, 7, 1000)});
  const RuntimeCapsule second = capsule_at(2, {blob(42, 7, 1000)});
  const std::uint64_t record_size = encoded_size(first);
  RuntimeStateRecorder recorder(1 << 20);
  recorder.record(first);
  recorder.record(second);
  // Storing the payload with each record would give 2 * record_size + 2000 instead.
  EXPECT_EQ(recorder.bytes_used(), 2 * record_size + 1000);
  EXPECT_TRUE(recorder.has_asset_payload(StableAssetId{42}, 7));
  EXPECT_FALSE(recorder.has_asset_payload(StableAssetId{42}, 8));

  const auto restored = recorder.nearest(1);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state.asset_blobs[0].compressed_payload, first.state.asset_blobs[0].compressed_payload);

  // One byte below the current use. Dropping the older record frees record_size only, because the
  // newer one still refers to the payload.
  recorder.set_byte_budget(2 * record_size + 999);  // drops the older record only
  EXPECT_EQ(recorder.record_count(), 1u);
  EXPECT_EQ(recorder.bytes_used(), record_size + 1000);
  EXPECT_TRUE(recorder.has_asset_payload(StableAssetId{42}, 7));
  recorder.set_byte_budget(record_size + 999);  // drops the last one and the payload
  EXPECT_EQ(recorder.record_count(), 0u);
  EXPECT_EQ(recorder.bytes_used(), 0u);
  EXPECT_FALSE(recorder.has_asset_payload(StableAssetId{42}, 7));
}

TEST(RuntimeStateRecorder, BlobRecordedWithoutPayloadComesBackEmpty) {
  RuntimeStateRecorder recorder(1 << 20);
  recorder.record(capsule_at(1, {blob(3, 4, 0)}));
  EXPECT_FALSE(recorder.has_asset_payload(StableAssetId{3}, 4));
  const auto restored = recorder.nearest(1);
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->state.asset_blobs.size(), 1u);
  EXPECT_TRUE(restored->state.asset_blobs[0].compressed_payload.empty());
}

TEST(RuntimeStateRecorder, ManyRecordsStayWithinBudgetAndKeepTheNewest) {
  const std::uint64_t budget = 64 * 1024;
  RuntimeStateRecorder recorder(budget);
  std::mt19937 random(7);
  for (std::uint64_t tick = 1; tick <= 2000; ++tick) {
    std::vector<CookedAssetBlob> blobs;
    // A few assets that recur with changing content hashes, some without payload.
    for (std::uint64_t asset = 1; asset <= 3; ++asset) {
      // Three assets with hashes 0 to 4 give at most 15 distinct payloads, or 22500 bytes, so
      // payloads alone cannot fill the 65536-byte budget; the growing pile of records has to force
      // the drops.
      blobs.push_back(blob(asset, random() % 5, random() % 2 ? 1500 : 0));
    }
    RuntimeCapsule capsule = capsule_at(tick, std::move(blobs));
    capsule.state.entities.resize(random() % 20);
    recorder.record(std::move(capsule));
    ASSERT_LE(recorder.bytes_used(), budget) << tick;
  }
  EXPECT_GT(recorder.record_count(), 1u);
  EXPECT_EQ(recorder.nearest(2000)->state.tick, 2000u);
  // The oldest ticks were dropped.
  EXPECT_FALSE(recorder.nearest(1).has_value());
}

TEST(RuntimeStateRecorder, ClearKeepsTheBudget) {
  RuntimeStateRecorder recorder(4096);
  recorder.record(capsule_at(1, {blob(1, 1, 10)}));
  recorder.clear();
  EXPECT_EQ(recorder.bytes_used(), 0u);
  EXPECT_EQ(recorder.byte_budget(), 4096u);
  EXPECT_FALSE(recorder.has_asset_payload(StableAssetId{1}, 1));
  // Recording again after the clear proves that the budget still admits records; a budget of 0
  // would keep none.
  recorder.record(capsule_at(2));
  EXPECT_EQ(recorder.record_count(), 1u);
}

}  // namespace
}  // namespace nalvo
