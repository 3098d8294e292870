#include "nalvo/project/package_scene.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "nalvo/content/content_files.h"
#include "nalvo/content/content_key.h"
#include "nalvo/cooked/cooked_scene_codec.h"

namespace nalvo {

namespace {

std::string asset_label(const CookedAssetBlob& asset) {
  return " (asset " + (asset.name.empty() ? std::to_string(asset.asset_id.value) : asset.name) + ")";
}

// Keys may carry their digits in either case.
bool same_digest(std::string_view stored, std::string_view computed) {
  return std::equal(stored.begin(), stored.end(), computed.begin(), computed.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

std::filesystem::path runtime_snapshot_path(const std::filesystem::path& scene) {
  return std::filesystem::path(scene.string() + ".vesk-runtime-snapshot-v1");
}

void write_package_scene(const std::filesystem::path& scene, CookedSceneSnapshot snapshot, ContentStore& store) {
  for (CookedAssetBlob& asset : snapshot.assets) {
    if (asset.compressed_payload.empty()) continue;
    asset.content_key = store.put(asset.compressed_payload).key;
    asset.compressed_size = asset.compressed_payload.size();
    asset.compressed_payload.clear();
    asset.compressed_payload.shrink_to_fit();
  }
  write_binary_file_atomically(runtime_snapshot_path(scene), encode_snapshot(snapshot));
}

PackageScene read_package_scene(const std::filesystem::path& scene, const ContentStore& store) {
  const std::filesystem::path path = runtime_snapshot_path(scene);
  std::optional<Bytes> bytes = read_binary_file(path);
  if (!bytes) throw std::runtime_error("Could not open " + path.string());
  PackageScene result;
  result.snapshot_bytes = bytes->size();
  try {
    result.snapshot = decode_snapshot(*bytes);
  } catch (const std::exception& error) {
    throw std::runtime_error("Could not read the runtime snapshot " + path.string() + ": " + error.what());
  }
  for (CookedAssetBlob& asset : result.snapshot.assets) {
    if (!asset.compressed_payload.empty() || asset.content_key.empty()) continue;
    std::optional<Bytes> payload = store.get(asset.content_key);
    if (!payload) throw std::runtime_error("Package content is missing: " + asset.content_key + asset_label(asset));
    if (const std::optional<std::string> digest = digest_from_key(asset.content_key);
        digest && !same_digest(*digest, sha256_hex(*payload))) {
      throw std::runtime_error("Package content does not match its key: " + asset.content_key + asset_label(asset));
    }
    if (asset.compressed_size != 0 && asset.compressed_size != payload->size()) {
      throw std::runtime_error("Package content has the wrong size: " + asset.content_key + asset_label(asset));
    }
    result.fetched_bytes += payload->size();
    ++result.fetched_payloads;
    asset.compressed_payload = std::move(*payload);
  }
  return result;
}

}  // namespace nalvo
