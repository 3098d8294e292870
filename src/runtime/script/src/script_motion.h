#pragma once

// The shared motion queue: every module appends to it during an update, the tick applies
// it afterwards, and a transform read replays the reader's own queued edits.

#include "nalvo/world/runtime_components.h"
#include "script_context.h"

namespace nalvo {

// Appends the command, indexing it by entity when it edits the local pose (kinds 0 to 3).
void queue_motion(LuaScriptShared& shared, const LuaMotionCommand& command);
// The same for a world call: the command counts against what the update may queue.
void queue_motion(LuaScriptContext& context, const LuaMotionCommand& command);

// `local` with every queued edit of the entity applied in queue order.
RuntimeTransform replay_transform_edits(const LuaScriptShared& shared, StableEntityId entity, RuntimeTransform local);

// Empties the queue and its index (whose emptied entries may stay for the next update).
void clear_motion_queue(LuaScriptShared& shared);

}  // namespace nalvo
