// Capture of the world's complete running state, restore with a backup and rollback, and
// the recording of capsules while the world is observed.

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "nalvo/content/content_key.h"
#include "nalvo/runtime_world/runtime_world.h"
#include "nalvo/state/runtime_component_state.h"
#include "nalvo/state/runtime_state_schema.h"

namespace nalvo {

namespace {

bool supported_format(std::uint32_t version) { return version >= 1 && version <= 3; }

// Every field but the payload bytes, without copying those: the payload steps aside while
// the record is copied.
CookedAssetBlob without_payload(CookedAssetBlob& blob) {
  Bytes payload = std::move(blob.compressed_payload);
  blob.compressed_payload.clear();
  try {
    CookedAssetBlob copy = blob;
    blob.compressed_payload = std::move(payload);
    return copy;
  } catch (...) {
    blob.compressed_payload = std::move(payload);
    throw;
  }
}

}  // namespace

RuntimeEntityState RuntimeWorld::capture_entity_state(StableEntityId id) const {
  RuntimeEntityState state;
  state.id = id;
  state.parent = registry_.parent(id);
  state.path = registry_.entity_path(id).value_or(std::string());
  if (const std::vector<ComponentRecord>* records = registry_.components(id)) state.authored_components = *records;
  state.components = capture_runtime_components(registry_, id);
  return state;
}

template <typename Record>
void RuntimeWorld::fill_world_level_state(Record& record) const {
  record.revision = revision();
  record.tick = simulation_tick_;
  record.elapsed_seconds = simulation_time_;
  record.simulation_enabled = simulation_enabled_;
  record.runtime_paused = runtime_paused_;
  record.background_color = world_settings_.background_color;
  record.ambient_color = world_settings_.ambient_color;
  record.ambient_occlusion_enabled = world_settings_.ambient_occlusion_enabled;
  record.ambient_occlusion_strength = world_settings_.ambient_occlusion_strength;
  record.shadows_enabled = world_settings_.shadows_enabled;
  record.input = input_;
  record.lua = script_system_->capture_native_state();
}

template void RuntimeWorld::fill_world_level_state(RuntimeStateFrame&) const;
template void RuntimeWorld::fill_world_level_state(RuntimeQueryResult&) const;

RuntimeStateFrame RuntimeWorld::capture_state_impl(AssetPayloadCapture mode) {
  RuntimeStateFrame frame;
  frame.version = 3;
  fill_world_level_state(frame);
  frame.physics_accumulator_seconds = physics_accumulator_;

  frame.asset_blobs.reserve(assets_.size());
  for (auto& [id, blob] : assets_) {
    const bool with_payload = mode == AssetPayloadCapture::All ||
                              (mode == AssetPayloadCapture::Missing &&
                               !recorder_.has_asset_payload(blob.asset_id, blob.content_hash));
    frame.asset_blobs.push_back(with_payload ? blob : without_payload(blob));
  }
  // The hash map's order must not show in the frame.
  std::sort(frame.asset_blobs.begin(), frame.asset_blobs.end(),
            [](const CookedAssetBlob& a, const CookedAssetBlob& b) { return a.asset_id.value < b.asset_id.value; });

  const std::vector<StableEntityId> ids = registry_.entity_ids();
  frame.entities.reserve(ids.size());
  for (StableEntityId id : ids) frame.entities.push_back(capture_entity_state(id));
  frame.physics_bodies = physics_system_.capture_body_states(registry_);
  return frame;
}

RuntimeCapsule RuntimeWorld::capture_capsule(RuntimeCapsule header, bool include_asset_payloads) {
  return capture_capsule_impl(std::move(header),
                              include_asset_payloads ? AssetPayloadCapture::All : AssetPayloadCapture::None);
}

RuntimeCapsule RuntimeWorld::capture_capsule_impl(RuntimeCapsule header, AssetPayloadCapture mode) {
  RuntimeCapsule capsule = std::move(header);
  capsule.format_version = 3;
  if (capsule.build_id.empty()) capsule.build_id = runtime_build_id();
  if (capsule.platform.empty()) capsule.platform = runtime_platform_id();
  if (capsule.created_at.empty()) capsule.created_at = runtime_timestamp_utc();
  capsule.state = capture_state_impl(mode);
  if (capsule.id.empty()) capsule.id = sha256_content_key(encode_runtime_capsule(capsule));
  return capsule;
}

bool RuntimeWorld::restore_capsule(const RuntimeCapsule& capsule, std::string* error) {
  if (!supported_format(capsule.format_version)) {
    if (error != nullptr) *error = "runtime capsule format is not supported by this build";
    return false;
  }
  return restore_state(capsule.state, error);
}

// What a restore puts in place, decoded and checked before the world changes.
struct RuntimeWorld::PreparedRestore {
  CookedSceneSnapshot snapshot;
  std::vector<DecodedRuntimeComponents> components;  // per entity of the frame, in order
};

bool RuntimeWorld::restore_state(const RuntimeStateFrame& frame, std::string* error) {
  std::optional<RuntimeStateFrame> backup;
  try {
    // A frame refused while it is decoded leaves the world as it was: no rollback needed.
    PreparedRestore prepared = prepare_restore(frame);
    backup = capture_state_impl(AssetPayloadCapture::All);
    apply_restore(std::move(prepared), frame);
    return true;
  } catch (const std::exception& failure) {
    std::string message = failure.what();
    if (backup) {
      try {
        restore_state_impl(*backup);
      } catch (const std::exception& rollback_failure) {
        message += "; rollback also failed: ";
        message += rollback_failure.what();
      }
    }
    if (error != nullptr) *error = std::move(message);
    return false;
  }
}

void RuntimeWorld::restore_state_impl(const RuntimeStateFrame& frame) { apply_restore(prepare_restore(frame), frame); }

RuntimeWorld::PreparedRestore RuntimeWorld::prepare_restore(const RuntimeStateFrame& frame) const {
  if (!supported_format(frame.version)) throw std::runtime_error("runtime state format is not supported by this build");
  PreparedRestore prepared;
  prepared.components.reserve(frame.entities.size());
  for (const RuntimeEntityState& entity : frame.entities) {
    prepared.components.push_back(decode_runtime_components(entity.components));
  }

  CookedSceneSnapshot& snapshot = prepared.snapshot;
  snapshot.revision = frame.revision;
  snapshot.world_settings.background_color = frame.background_color;
  snapshot.world_settings.ambient_color = frame.ambient_color;
  snapshot.world_settings.ambient_occlusion_enabled = frame.ambient_occlusion_enabled;
  snapshot.world_settings.ambient_occlusion_strength = frame.ambient_occlusion_strength;
  snapshot.world_settings.shadows_enabled = frame.shadows_enabled;
  // Payloads a frame left out come from the assets the world holds under the same hash.
  snapshot.assets = frame.asset_blobs;
  for (CookedAssetBlob& blob : snapshot.assets) {
    if (!blob.compressed_payload.empty()) continue;
    const auto held = assets_.find(blob.asset_id);
    if (held != assets_.end() && held->second.content_hash == blob.content_hash) {
      blob.compressed_payload = held->second.compressed_payload;
    }
  }
  snapshot.entities.reserve(frame.entities.size());
  for (const RuntimeEntityState& entity : frame.entities) {
    snapshot.entities.push_back(CookedEntity{entity.id, entity.parent, entity.authored_components, entity.path});
  }
  return prepared;
}

void RuntimeWorld::apply_restore(PreparedRestore prepared, const RuntimeStateFrame& frame) {
  physics_system_.reset();
  const bool had_suspended = !physics_suspended_entities_.empty();
  physics_suspended_entities_.clear();
  world_settings_ = prepared.snapshot.world_settings;
  assets_.clear();
  for (CookedAssetBlob& blob : prepared.snapshot.assets) {
    const StableAssetId id = blob.asset_id;
    assets_.insert_or_assign(id, std::move(blob));
  }
  prepared.snapshot.assets.clear();
  sync_physics_mesh_asset_bounds();
  live_edit_applier_.load_snapshot(prepared.snapshot, registry_);
  script_system_->load_snapshot(registry_, assets_);
  for (std::size_t i = 0; i < frame.entities.size(); ++i) {
    apply_runtime_components(registry_, frame.entities[i].id, prepared.components[i]);
  }
  script_system_->restore_native_state(frame.lua);
  hierarchy_order_dirty_ = true;

  hand_empty_suspension_set_to_physics(had_suspended);
  const std::vector<StableEntityId> ids = registry_.entity_ids();
  physics_system_.rebuild_bodies_for(registry_, std::unordered_set<StableEntityId>(ids.begin(), ids.end()));
  physics_system_.restore_body_states(registry_, frame.physics_bodies);

  simulation_time_ = static_cast<float>(frame.elapsed_seconds);
  physics_accumulator_ = static_cast<float>(frame.physics_accumulator_seconds);
  simulation_enabled_ = frame.simulation_enabled;
  runtime_paused_ = frame.runtime_paused;
  input_ = frame.input;
  simulation_tick_ = frame.tick;
  runtime_structure_changed_ = true;
}

void RuntimeWorld::set_observation_mode(RuntimeObservationMode mode) {
  observation_mode_ = mode;
  if (mode != RuntimeObservationMode::Record) recorder_.clear();
}

std::optional<RuntimeCapsule> RuntimeWorld::recorded_state_at_or_before(std::uint64_t tick) const {
  return recorder_.nearest(tick);
}

}  // namespace nalvo
