#pragma once

// The world-facing steps the frame's world stage runs under the state lock: collider
// readiness, the gameplay input of the frame, the world tick when something animates or input
// asks for one, the requests scripts queued, the view refresh, the drop preview and camera
// flight upkeep and the UI layout; and the hand-over of the pending pick to the pick pass.

#include <functional>
#include <optional>
#include <string>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

struct FrameWorldOutcome {
  bool ticked = false;
  std::uint64_t revision = 0;
  std::uint64_t tick = 0;
  // A scene a script asked to open; called after the lock is released.
  std::function<void(const std::string&)> scene_request;
  std::string scene_id;
};

// The world's input for this frame from the held device state; all zero while the
// simulation does not play.
RuntimeInputFrame build_input_frame_locked(const RuntimeAppState& s, float delta_seconds);

FrameWorldOutcome advance_frame_world_locked(RuntimeAppState& s, float delta_seconds);

// Moves the pending pick into flight with its candidates (the drawn items not excluded, token
// k naming the k-th), when no pick is in flight and the pick may run now.
std::optional<GpuPickInFlight> take_pending_gpu_pick_locked(RuntimeAppState& s);

}  // namespace nalvo::runtime
