#pragma once

// What the mesh, collision, texture and sound requests share: whether one of an asset's listed
// representations is ready for this runtime, its direct download through the registered
// content-range fetcher, and reading the decimal ids the fetchers hand back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

std::optional<DerivedArtifactDescriptor> ready_runtime_representation_locked(
    RuntimeAppState& s, const CookedAssetBlob& asset, std::string_view usage, std::uint32_t dimension = 0,
    std::optional<std::uint32_t> alpha_mode = std::nullopt, bool* final = nullptr);

// Starts the download of the whole representation; false when it has no content URL or size
// or no content-range fetcher is registered. on_bytes runs later on the fetcher's thread.
bool fetch_runtime_representation_bytes_locked(RuntimeAppState& s, const DerivedArtifactDescriptor& descriptor,
                                               std::function<void(std::vector<std::uint8_t>)> on_bytes);

// The name a request path gives the graphics API the renderer runs on.
std::string_view graphics_api_name(RuntimeGraphicsApi api);

// An id or hash in decimal; null, empty or malformed text gives 0.
std::uint64_t parse_decimal_id(const char* text);

// The bytes a fetcher handed over, copied; nothing when the pointer or the length is 0.
std::vector<std::uint8_t> copy_fetched_bytes(const std::uint8_t* bytes, std::size_t length);

// Nanoseconds from the start of the runtime stream to `now`; -1 when no stream has started.
std::int64_t elapsed_since_stream_start_ns(const RuntimeAppState& s, SteadyTime now);

}  // namespace nalvo::runtime
