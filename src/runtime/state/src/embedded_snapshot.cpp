/*
 * Writes asset blobs and world settings as one flat byte stream and pulls the blobs back out of
 * such a stream. The stream does not name its fields, so write_asset and read_asset must go
 * through the same fields in the same order and widths, and a change on one side needs its match
 * on the other. encode and decode_assets put the magic, the version and the list counts around
 * those records. Fields the engine has no use for are still read, because a skipped one would
 * shift every field after it.
 */
#include "embedded_snapshot.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace nalvo::embedded_snapshot {

namespace {

constexpr std::uint32_t kSnapshotMagic = 0x4F564C4Eu;  // "NLVO" in file order
constexpr std::uint32_t kCookedVersion = 12;
constexpr std::uint32_t kManifestMagic = 0x54464144u;  // "DAFT" in file order
constexpr std::uint32_t kManifestVersion = 9;

// Throws instead of narrowing: 4294967296 entries would become a count of 0, and a reader would
// then take the first asset's bytes for the world settings.
std::uint32_t checked_count(std::size_t size) {
  if (size > UINT32_MAX) throw std::runtime_error("cooked snapshot list is too large to encode");
  return static_cast<std::uint32_t>(size);
}

void write_asset(BinaryWriter& w, const CookedAssetBlob& asset) {
  w.write_u64(asset.asset_id.value);
  w.write_u32(static_cast<std::uint32_t>(asset.kind));
  w.write_string(std::string());  // name
  w.write_string(asset.source_uri);
  w.write_u64(0);  // source recipe hash
  w.write_u64(asset.content_hash);
  w.write_u64(asset.uncompressed_size);
  w.write_bytes(asset.compressed_payload);
  w.write_u64(asset.compressed_size);
  w.write_string(std::string());  // content key
  w.write_string(asset.content_url);
  BinaryWriter manifest;  // an empty derived-artifact manifest
  manifest.write_u32(kManifestMagic);
  manifest.write_u32(kManifestVersion);
  manifest.write_u32(0);
  // Goes in as a byte block of twelve bytes (three u32 values), so a reader can step over it
  // without knowing its layout.
  w.write_bytes(manifest.bytes());
  write_f32_array(w, asset.mesh_bounds_center);
  write_f32_array(w, asset.mesh_bounds_dimensions);
  w.write_u32(0);  // dependencies
  write_bool8(w, true);  // dependency generation complete
  w.write_u64(0);  // dependency generation
}

// The parent id is read whatever the flag before it says, since its eight bytes are part of this
// layout even without a parent. The capsule's own entity records differ: there the id follows only
// a set flag.
void skip_entity(BinaryReader& r) {
  r.read_u64();  // id
  r.read_u8();   // parent present
  r.read_u64();  // parent
  r.read_bytes_view();  // path
  const std::uint32_t components = r.read_u32();
  for (std::uint32_t i = 0; i < components; ++i) {
    r.read_u64();
    r.read_bytes_view();
  }
}

// Looks at the first eight bytes alone: versions 1 to 9 pass, 0 or 10 throws. The entries after
// them stay unread, which does not move the outer reader, as the caller has already taken the
// whole block.
void check_manifest(ByteSpan manifest) {
  BinaryReader r(manifest);
  if (r.read_u32() != kManifestMagic) throw std::runtime_error("invalid derived artifact manifest magic");
  const std::uint32_t version = r.read_u32();
  if (version < 1 || version > kManifestVersion) {
    throw std::runtime_error("unsupported derived artifact manifest version");
  }
}

CookedAssetBlob read_asset(BinaryReader& r) {
  CookedAssetBlob asset;
  asset.asset_id = StableAssetId{r.read_u64()};
  asset.kind = static_cast<AssetKind>(r.read_u32());
  r.read_bytes_view();  // name
  asset.source_uri = r.read_string();
  r.read_u64();  // source recipe hash
  asset.content_hash = r.read_u64();
  asset.uncompressed_size = r.read_u64();
  asset.compressed_payload = r.read_bytes();
  asset.compressed_size = r.read_u64();
  r.read_bytes_view();  // content key
  asset.content_url = r.read_string();
  check_manifest(r.read_bytes_view());
  read_f32_array(r, asset.mesh_bounds_center);
  read_f32_array(r, asset.mesh_bounds_dimensions);
  const std::uint32_t dependencies = r.read_u32();
  for (std::uint32_t i = 0; i < dependencies; ++i) r.read_u64();
  r.read_u8();   // dependency generation complete
  r.read_u64();  // dependency generation
  return asset;
}

}  // namespace

Bytes encode(const SnapshotContent& snapshot) {
  BinaryWriter w;
  w.write_u32(kSnapshotMagic);
  w.write_u32(kCookedVersion);
  w.write_u64(snapshot.revision);
  w.write_u32(0);  // entities: the capsule carries them itself
  w.write_u32(checked_count(snapshot.assets.size()));
  for (const CookedAssetBlob& asset : snapshot.assets) write_asset(w, asset);
  write_f32_array(w, snapshot.background_color);
  write_f32_array(w, snapshot.ambient_color);
  write_bool8(w, snapshot.ambient_occlusion_enabled);
  write_bool8(w, snapshot.shadows_enabled);
  // Kept within 0 to 3: 4.2 is written as 3 and -1 as 0, while a NaN is passed through unchanged.
  float strength = snapshot.ambient_occlusion_strength;
  if (!std::isnan(strength)) strength = std::clamp(strength, 0.0f, 3.0f);
  write_f32(w, strength);
  return std::move(w).bytes();
}

std::vector<CookedAssetBlob> decode_assets(ByteSpan bytes) {
  BinaryReader r(bytes);
  if (r.read_u32() != kSnapshotMagic) throw std::runtime_error("unexpected cooked binary magic");
  if (r.read_u32() != kCookedVersion) throw std::runtime_error("unsupported cooked binary version");
  r.read_u64();  // revision: the capsule's own is authoritative
  const std::uint32_t entities = r.read_u32();
  for (std::uint32_t i = 0; i < entities; ++i) skip_entity(r);
  std::vector<CookedAssetBlob> assets;
  const std::uint32_t asset_count = r.read_u32();
  for (std::uint32_t i = 0; i < asset_count; ++i) assets.push_back(read_asset(r));
  // The world settings that follow are the capsule's own as well; they are still required
  // to be there, as the snapshot reader requires them.
  for (int i = 0; i < 6; ++i) r.read_u32();
  r.read_u8();  // ambient occlusion enabled
  return assets;
}

}  // namespace nalvo::embedded_snapshot
