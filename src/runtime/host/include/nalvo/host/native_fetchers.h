#pragma once

// The player's native content fetchers wired to the runtime host: their answers go to the
// host's completion entry points, and the fetchers themselves go into the renderer callbacks
// the host copies into its asset tables at renderer start-up.

#include "nalvo/host/host_callbacks.h"
#include "nalvo/streaming/cooked_asset_fetcher.h"

namespace nalvo::runtime {

// The completions of every cooked fetch kind, as the host's entry points.
CookedFetchCompletions runtime_fetch_completions();

// Puts the six fetchers (meshes, collision, sounds, content ranges, textures, fonts) into the
// callbacks.
void install_native_fetchers(SokolRendererCallbacks& callbacks, const CookedAssetFetchers& fetchers);

}  // namespace nalvo::runtime
