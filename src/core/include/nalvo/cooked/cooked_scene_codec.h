#pragma once

// The binary forms of a cooked scene, all version 12: the snapshot "NLVO" (the revision, the
// entities with their authored components, the asset records, each with its derived-artifact
// manifest, and the world settings), the live-edit patch "NLTH" (the changes from one
// revision to the next) and the authoring preview "NLRV" (transient component values of a
// tool's edit session). Every field of the records travels, so a record decoded and encoded
// again gives the same bytes. The decoders check the header, the byte bounds of every count
// and length, and each asset's manifest, and throw std::runtime_error naming the fault;
// nothing partly decoded is returned. Bytes after the last field are ignored.

#include "nalvo/binary_stream.h"
#include "nalvo/world/cooked_scene.h"

namespace nalvo {

// Throws only when a list or text is too long for its u32 count or length.
Bytes encode_snapshot(const CookedSceneSnapshot& snapshot);
// Throws "unexpected cooked binary magic", "unsupported cooked binary version", the
// reader's "cooked binary read exceeded buffer" or a manifest decoder's message.
CookedSceneSnapshot decode_snapshot(ByteSpan bytes);

// The same errors as the snapshot's.
Bytes encode_patch(const LiveEditPatch& patch);
LiveEditPatch decode_patch(ByteSpan bytes);

Bytes encode_authoring_preview(const AuthoringPreviewPatch& preview);
AuthoringPreviewPatch decode_authoring_preview(ByteSpan bytes);

}  // namespace nalvo
