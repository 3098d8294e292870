#include "nalvo/streaming/decode_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/payloads/texture_image_payload.h"

namespace nalvo::runtime {
namespace {

using namespace std::chrono_literals;

CookedAssetBlob mesh_blob(std::uint64_t id, std::uint64_t hash) {
  MeshGeometry g;
  for (int i = 0; i < 3; ++i) {
    MeshVertex v;
    v.position = {static_cast<float>(i), 0.0f, static_cast<float>(i == 2)};
    g.vertices.push_back(v);
  }
  g.indices = {0, 1, 2};
  CookedAssetBlob blob;
  blob.asset_id = StableAssetId{id};
  blob.kind = AssetKind::Mesh;
  blob.content_hash = hash;
  const Bytes payload = encode_mesh_geometry_payload(g, false);
  blob.uncompressed_size = payload.size();
  blob.compressed_payload = compress_cooked_asset_payload(payload);
  return blob;
}

CookedAssetBlob texture_blob(std::uint64_t hash) {
  TextureImage image;
  image.width = image.height = 2;
  image.pixels.assign(16, 200);
  CookedAssetBlob blob;
  blob.asset_id = StableAssetId{hash + 1000};
  blob.kind = AssetKind::Texture;
  blob.content_hash = hash;
  const Bytes payload = encode_texture_image_payload(image);
  blob.uncompressed_size = payload.size();
  blob.compressed_payload = compress_cooked_asset_payload(payload);
  return blob;
}

template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(DecodeWorkers, WorkerCountLeavesProcessorsFree) {
  const std::vector<std::pair<unsigned, unsigned>> cases{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {9, 7}, {10, 8}, {64, 8}};
  for (auto [hardware, workers] : cases) EXPECT_EQ(decode_worker_count(hardware), workers) << hardware;
}

TEST(DecodeWorkers, MeshesAndTexturesDecodeOffTheCallingThread) {
  DecodeWorkerPool pool;
  // Queued before the workers start, so the duplicates are seen while waiting.
  pool.enqueue_mesh_decode_work(mesh_blob(1, 10));
  pool.enqueue_mesh_decode_work(mesh_blob(1, 10));
  pool.enqueue_mesh_decode_work(mesh_blob(1, 11));
  EXPECT_EQ(pool.enqueue_texture_decode_work(texture_blob(5), 0, true), TextureEnqueueOutcome::Queued);
  EXPECT_EQ(pool.enqueue_texture_decode_work(texture_blob(5), 0, true), TextureEnqueueOutcome::AlreadyQueued);
  EXPECT_EQ(pool.enqueue_texture_decode_work(texture_blob(5), 1, true), TextureEnqueueOutcome::Queued);
  pool.start(4);
  EXPECT_EQ(pool.worker_count(), 2u);

  std::vector<CompletedMeshDecodeWorkItem> meshes;
  std::vector<CompletedTextureDecodeWorkItem> textures;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : pool.take_completed_mesh_work(64)) meshes.push_back(std::move(m));
    for (auto& t : pool.take_completed_texture_work(64)) textures.push_back(std::move(t));
    return meshes.size() == 2 && textures.size() == 2;
  }));
  for (const auto& m : meshes) EXPECT_TRUE(m.result.ready);
  for (const auto& t : textures) {
    ASSERT_TRUE(t.texture.has_value());
    EXPECT_EQ(t.texture->format, TextureGpuFormat::Rgba8Srgb);
    EXPECT_EQ(t.content_hash, 5u);
  }
  // The identity lives until the texture is finished.
  EXPECT_EQ(pool.enqueue_texture_decode_work(texture_blob(5), 0, true), TextureEnqueueOutcome::AlreadyQueued);
  pool.finish_texture_identity({5, 0, {}});
  EXPECT_EQ(pool.enqueue_texture_decode_work(texture_blob(5), 0, true), TextureEnqueueOutcome::Queued);

  pool.stop();
  EXPECT_EQ(pool.enqueue_texture_decode_work(texture_blob(6), 0, true), TextureEnqueueOutcome::Refused);
  pool.enqueue_mesh_decode_work(mesh_blob(2, 12));
  EXPECT_TRUE(pool.take_completed_mesh_work(64).empty());
}

// A caller's job runs on a worker thread, before queued decodes; without running workers it is
// refused, so the caller can run it itself, and a job that throws leaves the worker working.
TEST(DecodeWorkers, JobsRunOnTheWorkersOnlyWhileTheyRun) {
  DecodeWorkerPool pool;
  EXPECT_FALSE(pool.enqueue_job([] {})) << "not started";
  pool.start(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<bool> elsewhere{true};
  EXPECT_TRUE(pool.enqueue_job([] { throw std::runtime_error("a failing job"); }));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(pool.enqueue_job([&] {
      if (std::this_thread::get_id() == caller) elsewhere = false;
      ++ran;
    }));
  }
  EXPECT_TRUE(eventually([&] { return ran.load() == 8; }));
  EXPECT_TRUE(elsewhere.load());
  pool.stop();
  EXPECT_FALSE(pool.enqueue_job([&] { ++ran; })) << "stopped";
  EXPECT_EQ(ran.load(), 8);
}

TEST(DecodeWorkers, FailedPreparationStillCompletes) {
  DecodeWorkerPool pool;
  CookedAssetBlob broken = texture_blob(7);
  broken.compressed_payload.resize(3);
  pool.start(3);
  EXPECT_EQ(pool.enqueue_texture_decode_work(broken, 0, false), TextureEnqueueOutcome::Queued);
  std::vector<CompletedTextureDecodeWorkItem> done;
  ASSERT_TRUE(eventually([&] {
    done = pool.take_completed_texture_work(64);
    return !done.empty();
  }));
  EXPECT_FALSE(done[0].texture.has_value());
}

// A texture carried in the scene that says it inflates past what any texture the workers
// hand over can come from is refused before it is inflated, with its size in the reason:
// 160 MiB of zeros, stored in 160 KiB, used to be inflated whole on a worker.
TEST(DecodeWorkers, ACarriedTextureThatSaysItIsTooLargeIsNotInflated) {
  DecodeWorkerPool pool;
  CookedAssetBlob bomb = texture_blob(9);
  const Bytes zeros(std::size_t{160} << 20);
  bomb.uncompressed_size = zeros.size();
  bomb.compressed_payload = compress_cooked_asset_payload(zeros);
  pool.start(1);
  EXPECT_EQ(pool.enqueue_texture_decode_work(bomb, 0, false), TextureEnqueueOutcome::Queued);
  std::vector<CompletedTextureDecodeWorkItem> done;
  ASSERT_TRUE(eventually([&] {
    done = pool.take_completed_texture_work(64);
    return !done.empty();
  }));
  EXPECT_FALSE(done[0].texture.has_value());
  EXPECT_NE(done[0].error.find("it says it is 167772160 bytes"), std::string::npos) << done[0].error;
}

// More prepared textures than the completed queue holds: the workers wait for room and are
// woken when the main thread takes textures, so every item arrives.
TEST(DecodeWorkers, CompletedTexturesAreBoundedAndDrained) {
  DecodeWorkerPool pool;
  std::atomic<int> prepared{0};
  pool.set_texture_preparer([&](TextureDecodeWorkItem&) {
    ++prepared;
    PreparedTextureArtifact t;
    t.width = t.height = 1;
    t.format = TextureGpuFormat::Rgba8Unorm;
    t.bytes.assign(4, 1);
    t.mips = {{1, 1, 0, 4}};
    return t;
  });
  constexpr int kItems = 80;
  for (int i = 0; i < kItems; ++i) pool.enqueue_texture_decode_work(texture_blob(100 + static_cast<std::uint64_t>(i)), 0, true);
  pool.start(10);
  ASSERT_TRUE(eventually([&] { return prepared.load() >= 32 + 1; }));
  std::this_thread::sleep_for(20ms);
  int received = 0;
  // Nothing beyond the bound is queued before the main thread takes some.
  const auto first = pool.take_completed_texture_work(1000);
  EXPECT_LE(first.size(), kCompletedTextureMaxItems);
  received += static_cast<int>(first.size());
  ASSERT_TRUE(eventually([&] {
    received += static_cast<int>(pool.take_completed_texture_work(1000).size());
    return received == kItems;
  }));
  pool.stop();
}

TEST(DecodeWorkers, StagingPoolKeepsTheFourSmallest) {
  DecodeWorkerPool pool;
  constexpr std::size_t MiB = 1u << 20;
  for (std::size_t size : {3, 1, 5, 2, 4}) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(size * MiB);
    pool.recycle_texture_staging(std::move(buffer));
  }
  std::vector<std::uint8_t> big;
  big.reserve(70 * MiB);
  pool.recycle_texture_staging(std::move(big));
  pool.recycle_texture_staging({});
  const std::vector<std::size_t> caps = pool.staging_capacities();
  ASSERT_EQ(caps.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(caps[i], (i + 1) * MiB);

  // The smallest that fits is taken and resized; without one a new buffer is made.
  auto guard = pool.lock();
  const std::vector<std::uint8_t> taken = pool.take_texture_staging_locked(2 * MiB + 1);
  EXPECT_EQ(taken.size(), 2 * MiB + 1);
  EXPECT_EQ(taken.capacity(), 3 * MiB);
  const std::vector<std::uint8_t> fresh = pool.take_texture_staging_locked(10 * MiB);
  EXPECT_EQ(fresh.size(), 10 * MiB);
}

TEST(DecodeWorkers, DownloadedArtifactsAreBoundedAndNeverQueuedTwice) {
  constexpr std::size_t MiB = 1u << 20;
  DecodeWorkerPool pool;  // not started: queued items stay waiting
  const auto item = [&](std::uint64_t hash, std::string recipe, std::size_t size) {
    TextureDecodeWorkItem i;
    i.asset = texture_blob(hash);
    i.recipe_key = std::move(recipe);
    i.artifact_bytes = pool.stage_texture_artifact_bytes(std::vector<std::uint8_t>(size, 7));
    return i;
  };
  EXPECT_EQ(pool.enqueue_downloaded_texture_artifact(item(1, "bc7", 40 * MiB)), TextureEnqueueOutcome::Queued);
  // The same content, semantic and recipe again: not queued, its buffer back in the pool.
  EXPECT_EQ(pool.enqueue_downloaded_texture_artifact(item(1, "bc7", 1 * MiB)), TextureEnqueueOutcome::AlreadyQueued);
  EXPECT_EQ(pool.staging_capacities(), std::vector<std::size_t>{1 * MiB});
  // The waiting payload would pass 64 MiB; the identity is released again.
  EXPECT_EQ(pool.enqueue_downloaded_texture_artifact(item(2, "bc7", 30 * MiB)), TextureEnqueueOutcome::Refused);
  EXPECT_EQ(pool.enqueue_downloaded_texture_artifact(item(2, "bc7", 20 * MiB)), TextureEnqueueOutcome::Queued);
  {
    auto guard = pool.lock();
    EXPECT_EQ(pool.pending_texture_bytes_locked(), 60 * MiB);
  }

  // One artifact above 64 MiB is refused and its buffer freed, not pooled.
  DecodeWorkerPool fresh;
  EXPECT_EQ(fresh.enqueue_downloaded_texture_artifact(item(3, "rgba8", 70 * MiB)), TextureEnqueueOutcome::Refused);
  EXPECT_TRUE(fresh.staging_capacities().empty());
  // At most 2048 waiting items.
  for (std::uint64_t h = 10; h < 10 + kPendingTextureMaxItems; ++h) {
    ASSERT_EQ(fresh.enqueue_downloaded_texture_artifact(item(h, "r", 16)), TextureEnqueueOutcome::Queued);
  }
  EXPECT_EQ(fresh.enqueue_downloaded_texture_artifact(item(99999, "r", 16)), TextureEnqueueOutcome::Refused);
}

}  // namespace
}  // namespace nalvo::runtime
