#pragma once

// The binary form of a cooked scene snapshot, "NLVO" version 12: the revision, the entities
// with their authored components, the asset records (each with its derived-artifact
// manifest) and the world settings. Every field of the records travels, so a snapshot
// decoded and encoded again gives the same bytes. The decoder checks the header, the byte
// bounds of every count and length, and each asset's manifest, and throws std::runtime_error
// naming the fault; nothing partly decoded is returned.

#include "nalvo/binary_stream.h"
#include "nalvo/world/cooked_scene.h"

namespace nalvo {

// Throws only when a list or text is too long for its u32 count or length.
Bytes encode_snapshot(const CookedSceneSnapshot& snapshot);
// Throws "unexpected cooked binary magic", "unsupported cooked binary version", the
// reader's "cooked binary read exceeded buffer" or a manifest decoder's message.
CookedSceneSnapshot decode_snapshot(ByteSpan bytes);

}  // namespace nalvo
