#include "asset_streaming.h"

#include "nalvo/host/host_services.h"

namespace nalvo::runtime {

void retire_audio_output() {
  if (AssetStreamingService* assets = host_services().assets) assets->retire_audio_output();
}

void set_native_asset_bearer_token(const std::string& token) {
  if (AssetStreamingService* assets = host_services().assets) assets->set_native_asset_bearer_token(token);
}

void set_native_asset_request_scope(const VeskRequestScope& scope) {
  if (AssetStreamingService* assets = host_services().assets) assets->set_native_asset_request_scope(scope);
}

}  // namespace nalvo::runtime
