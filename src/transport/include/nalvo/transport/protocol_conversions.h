#pragma once

// Conversions between the engine's records and the messages of the runtime wire protocol:
// the cooked scene snapshot, the live-edit patch, the authoring preview and the runtime
// capabilities. They never fail on content: values the engine cannot hold become fixed
// defaults (unknown enumeration numbers, unrecognised encoding names, ids that are not
// decimal, colour averages out of range, strengths outside [0, 3]).

#include <cstdint>
#include <string_view>

#include "nalvo/cooked/derived_artifact_selection.h"
#include "nalvo/world/cooked_scene.h"
#include "nalvo_runtime.pb.h"

namespace nalvo::transport {

namespace wire = nalvo::protocol::v1;

wire::CookedSceneSnapshot to_proto(const CookedSceneSnapshot& snapshot);
CookedSceneSnapshot from_proto(const wire::CookedSceneSnapshot& snapshot);
wire::LiveEditPatch to_proto(const LiveEditPatch& patch);
LiveEditPatch from_proto(const wire::LiveEditPatch& patch);
wire::AuthoringPreviewPatch to_proto(const AuthoringPreviewPatch& preview);
AuthoringPreviewPatch from_proto(const wire::AuthoringPreviewPatch& preview);
wire::RuntimeCapabilities to_proto(const RuntimeCapabilities& capabilities);
RuntimeCapabilities from_proto(const wire::RuntimeCapabilities& capabilities);

// Unsigned decimal text (leading zeros allowed) that fits 64 bits; 0 for anything else.
std::uint64_t parse_asset_id(std::string_view text);

}  // namespace nalvo::transport
