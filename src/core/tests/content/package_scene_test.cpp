// The runtime snapshot of a package scene with its payloads in a content store: a round trip
// gives back the snapshot as written, and damage in the store or the file is reported with
// the key and the asset instead of reaching the world.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

#include "drav_test/temp_dir.h"
#include "nalvo/content/content_files.h"
#include "nalvo/content/content_key.h"
#include "nalvo/content/local_content_store.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/project/package_scene.h"

namespace nalvo {
namespace {

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

CookedSceneSnapshot sample_snapshot() {
  CookedSceneSnapshot snapshot;
  snapshot.revision = 7;
  CookedEntity entity;
  entity.entity_id = make_stable_entity_id("/World/A");
  entity.entity_path = "/World/A";
  snapshot.entities.push_back(entity);
  for (const char* name : {"first", "second"}) {
    CookedAssetBlob asset;
    asset.asset_id = make_stable_asset_id(name);
    asset.kind = AssetKind::Script;
    asset.name = name;
    const Bytes payload = text_bytes(std::string("return '") + name + "'");
    asset.uncompressed_size = payload.size();
    asset.compressed_payload = compress_cooked_asset_payload(payload);
    asset.compressed_size = asset.compressed_payload.size();
    snapshot.assets.push_back(asset);
  }
  // An asset without a payload stays as it is.
  CookedAssetBlob empty;
  empty.asset_id = make_stable_asset_id("empty");
  empty.kind = AssetKind::Sound;
  empty.name = "empty";
  snapshot.assets.push_back(empty);
  return snapshot;
}

class PackageSceneTest : public ::testing::Test {
 public:
  drav_test::TempDir dir{"package-scene"};
  std::filesystem::path scene = dir.path() / "Scenes" / "Main.usda";
  LocalContentStore store{dir.path() / "Content", "https://example.test/content"};
  CookedSceneSnapshot snapshot = sample_snapshot();

  void SetUp() override { std::filesystem::create_directories(scene.parent_path()); }

  std::filesystem::path blob_of(const std::string& name) const {
    for (const CookedAssetBlob& asset : snapshot.assets) {
      if (asset.name == name) return store.path_for_key(sha256_content_key(asset.compressed_payload));
    }
    return {};
  }
};

TEST_F(PackageSceneTest, RoundTripKeepsTheSnapshotAndMovesPayloadsIntoTheStore) {
  write_package_scene(scene, snapshot, store);
  EXPECT_EQ(runtime_snapshot_path(scene), dir.path() / "Scenes" / "Main.usda.vesk-runtime-snapshot-v1");
  const PackageScene loaded = read_package_scene(scene, store);

  CookedSceneSnapshot expected = snapshot;
  for (CookedAssetBlob& asset : expected.assets) {
    if (!asset.compressed_payload.empty()) asset.content_key = sha256_content_key(asset.compressed_payload);
  }
  EXPECT_EQ(loaded.snapshot, expected);
  EXPECT_EQ(loaded.fetched_payloads, 2u);
  EXPECT_EQ(loaded.fetched_bytes, snapshot.assets[0].compressed_size + snapshot.assets[1].compressed_size);
  EXPECT_EQ(loaded.snapshot_bytes, std::filesystem::file_size(runtime_snapshot_path(scene)));
  EXPECT_TRUE(std::filesystem::is_regular_file(blob_of("first")));
  EXPECT_EQ(decompress_cooked_asset_payload(loaded.snapshot.assets[1]), text_bytes("return 'second'"));
  // No payload byte is left inline in the snapshot file.
  const Bytes file = *read_binary_file(runtime_snapshot_path(scene));
  EXPECT_EQ(std::search(file.begin(), file.end(), snapshot.assets[0].compressed_payload.begin(),
                        snapshot.assets[0].compressed_payload.end()),
            file.end());
  // Writing again over the same package needs nothing new in the store and gives the same file.
  write_package_scene(scene, snapshot, store);
  EXPECT_EQ(*read_binary_file(runtime_snapshot_path(scene)), file);
}

TEST_F(PackageSceneTest, DamageIsReportedWithTheKeyAndTheAsset) {
  const struct {
    const char* name;
    std::function<void(PackageSceneTest&)> damage;
    std::string message;
  } cases[] = {
      {"no snapshot file", [](PackageSceneTest& t) { std::filesystem::remove(runtime_snapshot_path(t.scene)); },
       "Could not open "},
      {"truncated snapshot",
       [](PackageSceneTest& t) { std::filesystem::resize_file(runtime_snapshot_path(t.scene), 30); },
       "Could not read the runtime snapshot "},
      {"not a snapshot",
       [](PackageSceneTest& t) { std::ofstream(runtime_snapshot_path(t.scene), std::ios::binary) << "NLTH........"; },
       "unexpected cooked binary magic"},
      {"blob removed", [](PackageSceneTest& t) { std::filesystem::remove(t.blob_of("second")); },
       "Package content is missing: sha256:"},
      {"blob altered",
       [](PackageSceneTest& t) { std::ofstream(t.blob_of("first"), std::ios::binary | std::ios::app) << 'x'; },
       "Package content does not match its key: sha256:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() / "Content");
    write_package_scene(scene, snapshot, store);
    c.damage(*this);
    try {
      read_package_scene(scene, store);
      ADD_FAILURE() << "read a damaged package";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  // The asset is named in the store messages.
  std::filesystem::remove_all(dir.path() / "Content");
  write_package_scene(scene, snapshot, store);
  std::filesystem::remove(blob_of("first"));
  try {
    read_package_scene(scene, store);
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("(asset first)"), std::string::npos) << error.what();
  }
}

TEST_F(PackageSceneTest, RecordedSizeMustMatchTheStoredBlob) {
  // A store that holds other bytes under the right key is caught by the key check; a snapshot
  // that records another size than the stored blob by the size check.
  CookedSceneSnapshot recorded = snapshot;
  recorded.assets.resize(1);
  const std::string key = store.put(recorded.assets[0].compressed_payload).key;
  recorded.assets[0].content_key = key;
  recorded.assets[0].compressed_size += 1;
  recorded.assets[0].compressed_payload.clear();
  write_binary_file_atomically(runtime_snapshot_path(scene), encode_snapshot(recorded));
  EXPECT_THROW(
      {
        try {
          read_package_scene(scene, store);
        } catch (const std::runtime_error& error) {
          EXPECT_NE(std::string(error.what()).find("Package content has the wrong size: " + key), std::string::npos);
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace nalvo
