/*
 * Carries a drag through begin, update and end, which hand their state on in RuntimeAppState: the
 * targets, session id, sequence number, base revision and throttle times. Begin has to run first,
 * because it picks the targets and starts the sequence. Update and end turn the pointer into one
 * transform per target, apply it at once as a local preview and collect what is to go out in a
 * GizmoSubmission. Outgoing previews and interim edits are throttled during updates; end is not
 * throttled and emits final edits.
 */
#include "gizmo_session.h"

#include <atomic>
#include <chrono>

#include "authoring_previews.h"
#include "free_camera.h"
#include "gizmo_drag.h"
#include "gizmo_targets.h"
#include "patch_application.h"
#include "selection_state.h"
#include "view_state.h"

namespace nalvo::runtime {
namespace {

// Minimum gaps between outgoing previews (at most about 125 a second) and between interim edits
// (about 30 a second). Local previews ignore both. If a preview went out at 0 ms, moves at 5 and 9
// ms send one more, at 9.
constexpr auto kPreviewInterval = std::chrono::milliseconds(8);
constexpr auto kEditNotifyInterval = std::chrono::milliseconds(33);

// Keeps session ids distinct even when two drags read the same clock value.
std::atomic<std::uint64_t> preview_session_counter{1};

// Edits carry the view revision at the time of the call, while previews carry the one stored when
// the drag began.
GizmoSubmitRequest edit_request(const RuntimeAppState& s, const GizmoDragTarget& target, const std::string& property,
                                Vec3 values, bool final) {
  GizmoSubmitRequest request;
  request.authoring_address = s.authoring_address;
  request.source_client_id = s.client_id;
  request.scene_path = s.scene_path;
  request.workspace = s.workspace;
  request.entity_path = target.path;
  request.base_revision = s.view_revision;
  request.property_name = property;
  request.values = values;
  request.preview_session_id = target.preview_session_id;
  request.final = final;
  request.duplicate_requested = s.gizmo_drag_duplicate_requested;
  return request;
}

void add_edits(const RuntimeAppState& s, const GizmoDragTarget& target, const GizmoDragResult& r, bool final,
               std::vector<GizmoSubmitRequest>& edits) {
  edits.push_back(edit_request(s, target, r.property_name, r.value, final));
  if (r.has_second) edits.push_back(edit_request(s, target, r.second_property_name, r.second_value, final));
}

// Local previews go under the target's own session id; outgoing patches use gizmo_drag_session_id.
void apply_local(RuntimeAppState& s, const GizmoDragTarget& target, AuthoringPreviewPhase phase,
                 const Transform& transform) {
  apply_authoring_preview_locked(s,
                                 make_gizmo_preview_patch_locked(s, target.preview_session_id, s.gizmo_drag_base_revision,
                                                                 s.gizmo_preview_sequence, phase, target.path,
                                                                 target.entity, transform),
                                 PreviewApplySource::Local);
}

}  // namespace

GizmoSubmission begin_gizmo_drag_locked(RuntimeAppState& s, const GizmoTarget& target, int handle, Vec2 pointer,
                                        bool duplicate_requested) {
  s.gizmo_drag_active = true;
  reset_surface_snap_locked(s);
  s.gizmo_drag_duplicate_requested = duplicate_requested;
  s.gizmo_drag_axis = handle;
  s.hover_gizmo_axis = handle;
  s.gizmo_drag_start_target = target;
  const auto now = std::chrono::steady_clock::now();
  s.gizmo_drag_session_id =
      s.client_id + "-drag-" +
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) + "-" +
      std::to_string(preview_session_counter.fetch_add(1));
  // Needs the new session id, and must precede the cleanup below, which spares previews whose
  // session matches a target's.
  s.gizmo_drag_targets = selected_drag_targets_locked(s, target, s.gizmo_drag_session_id);

  // Previews of the dragged entities left over from earlier sessions.
  for (auto it = s.active_previews.begin(); it != s.active_previews.end();) {
    const ActivePreview& preview = it->second;
    bool stale = false;
    for (const GizmoDragTarget& t : s.gizmo_drag_targets) {
      if (t.entity == preview.entity_id && t.preview_session_id != preview.session_id) stale = true;
    }
    if (!stale) {
      ++it;
      continue;
    }
    const std::string session = preview.session_id;
    // The physics suspension and the held mark belong to the session, so they are dropped along
    // with its preview.
    clear_preview_physics_suspension_locked(s, session);
    s.held_preview_sessions.erase(session);
    it = s.active_previews.erase(it);
  }

  // Set before the Begin previews below, which read both the sequence and the base revision.
  s.gizmo_preview_sequence = 1;
  s.gizmo_drag_base_revision = s.view_revision;
  s.gizmo_drag_start_pointer = pointer;
  // Backdated so that the first update sends a preview at once; the first interim edit waits 33 ms
  // from the press.
  s.gizmo_last_preview_time = now - kPreviewInterval;
  s.gizmo_last_edit_notify_time = now;
  clear_box_selection_locked(s);

  GizmoSubmission submission;
  std::vector<GizmoPreviewEntry> entries;
  for (const GizmoDragTarget& t : s.gizmo_drag_targets) {
    apply_local(s, t, AuthoringPreviewPhase::Begin, t.local_transform);
    entries.push_back({t.path, t.entity, t.local_transform});
  }
  // A duplicating drag is previewed locally only; its edits carry the duplicate flag instead.
  if (!s.gizmo_drag_duplicate_requested && !entries.empty()) {
    submission.preview = make_gizmo_preview_patch_locked(s, s.gizmo_drag_session_id, s.gizmo_drag_base_revision,
                                                         s.gizmo_preview_sequence, AuthoringPreviewPhase::Begin, entries);
  }
  prepare_gizmo_submission_locked(s, submission);
  return submission;
}

GizmoSubmission update_gizmo_drag_locked(RuntimeAppState& s, Vec2 pointer) {
  GizmoSubmission submission;
  prepare_gizmo_submission_locked(s, submission);
  // No further pick is queued while one is pending, however fast the pointer moves. The dragged
  // entities are excluded, otherwise the pick could land on the very thing being moved.
  if (snapping_in_effect_locked(s) && s.snap_settings.mode == 1 && !s.surface_snap_pick_pending) {
    const CameraView camera = active_camera_locked(s);
    if (std::optional<ScreenRay> ray = screen_ray_locked(s, pointer, camera)) {
      GpuPickRequest request = point_pick_request_locked(s, kPickSurface, pointer, camera, *ray);
      for (const GizmoDragTarget& t : s.gizmo_drag_targets) request.excluded_entities.insert(t.entity);
      s.surface_snap_pick_id = queue_gpu_pick_request_locked(s, std::move(request));
      s.surface_snap_pick_pending = true;
    }
  }
  // Advances on throttled updates too, so sent previews may skip numbers (1, 2, 5) but keep
  // rising. All targets of one step share the number.
  ++s.gizmo_preview_sequence;
  const auto now = std::chrono::steady_clock::now();
  const bool preview_due = now - s.gizmo_last_preview_time >= kPreviewInterval;
  if (preview_due) s.gizmo_last_preview_time = now;
  const bool edit_due = now - s.gizmo_last_edit_notify_time >= kEditNotifyInterval;
  if (edit_due) s.gizmo_last_edit_notify_time = now;

  std::vector<GizmoPreviewEntry> entries;
  // A copy, because apply_local gets the mutable state and the loop must not depend on the list
  // staying unchanged.
  const std::vector<GizmoDragTarget> targets = s.gizmo_drag_targets;
  for (const GizmoDragTarget& t : targets) {
    std::optional<GizmoDragResult> r = gizmo_drag_result_for_target_locked(s, t, pointer);
    // A target without a result keeps the preview it already has and sends nothing in this step.
    if (!r) continue;
    apply_local(s, t, AuthoringPreviewPhase::Update, r->transform);
    if (preview_due) entries.push_back({t.path, t.entity, r->transform});
    if (edit_due) add_edits(s, t, *r, false, submission.edits);
  }
  if (preview_due && !s.gizmo_drag_duplicate_requested && !entries.empty()) {
    submission.preview = make_gizmo_preview_patch_locked(s, s.gizmo_drag_session_id, s.gizmo_drag_base_revision,
                                                         s.gizmo_preview_sequence, AuthoringPreviewPhase::Update, entries);
  }
  return submission;
}

GizmoSubmission end_gizmo_drag_locked(RuntimeAppState& s, Vec2 pointer) {
  GizmoSubmission submission;
  prepare_gizmo_submission_locked(s, submission);
  ++s.gizmo_preview_sequence;
  std::vector<GizmoPreviewEntry> entries;
  bool any_result = false;
  const std::vector<GizmoDragTarget> targets = s.gizmo_drag_targets;
  for (const GizmoDragTarget& t : targets) {
    std::optional<GizmoDragResult> r = gizmo_drag_result_for_target_locked(s, t, pointer);
    if (!r) continue;
    any_result = true;
    if (!s.gizmo_drag_duplicate_requested) {
      apply_local(s, t, AuthoringPreviewPhase::End, r->transform);
      // The session is marked as held only if its preview is still stored after the End patch. A
      // failed commit lifts the mark, and so does a later drag of the same entity.
      if (s.active_previews.count(preview_storage_key(t.preview_session_id, t.entity))) {
        s.held_preview_sessions.insert(t.preview_session_id);
      }
      entries.push_back({t.path, t.entity, r->transform});
    }
    add_edits(s, t, *r, true, submission.edits);
  }
  // Runs after the End previews and before the cleanup or refresh below, so the refresh already
  // sees the patches that were deferred during the drag.
  apply_deferred_active_drag_patches_locked(s);
  // For a duplicating drag the dragged originals lose their preview, and the result lives on in
  // the final edits alone. The same cleanup applies when no target gave a result.
  if (s.gizmo_drag_duplicate_requested || !any_result) {
    clear_active_drag_preview_state_locked(s);
    refresh_runtime_transforms_locked(s);
  } else if (!entries.empty()) {
    submission.preview = make_gizmo_preview_patch_locked(s, s.gizmo_drag_session_id, s.gizmo_drag_base_revision,
                                                         s.gizmo_preview_sequence, AuthoringPreviewPhase::End, entries);
  }
  return submission;
}

}  // namespace nalvo::runtime
