#pragma once

// Mesh colliders receive the physics mesh artifact of their mesh: the due fetches are issued
// each frame (at most 32 outstanding), artifacts are handed to the world, failures are retried
// after 250 ms doubling to 4 s, and the moment start-up physics became ready is recorded.

#include <cstdint>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

inline constexpr std::size_t kMaxCollisionFetchesInFlight = 32;

void request_mesh_colliders_locked(RuntimeAppState& s);
void mark_collision_fetch_failed_locked(RuntimeAppState& s, StableAssetId asset, std::uint64_t content_hash);
void mark_startup_physics_ready_locked(RuntimeAppState& s);

// The request path asking the service for a mesh's collision representation.
std::string collision_request_path(const CookedAssetBlob& asset, const std::string& workspace);

}  // namespace nalvo::runtime
