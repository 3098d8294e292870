#pragma once

// The asset streaming calls snapshot, patch and drop application make: the mesh and collider
// requests, and the audio output and fetcher credentials of the installed asset streaming
// service (nothing without one).

#include <memory>
#include <string>

#include "collision_requests.h"
#include "mesh_requests.h"
#include "nalvo/host/runtime_app_state.h"
#include "nalvo/transport/live_update_client.h"

namespace nalvo::runtime {

void retire_audio_output();
void set_native_asset_bearer_token(const std::string& token);
void set_native_asset_request_scope(const VeskRequestScope& scope);

}  // namespace nalvo::runtime
