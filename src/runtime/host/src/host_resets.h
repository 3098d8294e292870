#pragma once

// Resets several host entries share. Everything here runs with the state lock held.

#include <optional>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

// Back to the authored scene: previews, smoothing, drag, held input and sounds dropped, the
// world reset (keeping or setting the simulation's play state) and the view rebuilt.
void reset_game_locked(RuntimeAppState& s, std::optional<bool> playing = std::nullopt);
// Ends a running gizmo drag: held-back patches applied, the drag's local previews dropped.
void finish_active_drag_locked(RuntimeAppState& s);
// Held keys and the jump flags, as when the simulation stops.
void clear_held_keys_locked(RuntimeAppState& s);

// Whether comment mode was asked for (read without the state lock).
bool runtime_comment_mode_requested();
void clear_runtime_comment_mode_request();

}  // namespace nalvo::runtime
