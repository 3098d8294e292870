#pragma once

// One gizmo drag from press to release: its targets and preview session, the local previews
// of every step, the throttled previews and edit notifications for the service and the host,
// and the final edits. Runs with the state lock held; the returned submission is delivered
// after the lock is released.

#include "gizmo_submission.h"
#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

GizmoSubmission begin_gizmo_drag_locked(RuntimeAppState& s, const GizmoTarget& target, int handle, Vec2 pointer,
                                        bool duplicate_requested);
GizmoSubmission update_gizmo_drag_locked(RuntimeAppState& s, Vec2 pointer);
// Leaves the drag state for the caller to clear.
GizmoSubmission end_gizmo_drag_locked(RuntimeAppState& s, Vec2 pointer);

}  // namespace nalvo::runtime
