#pragma once

// Authoring previews: transform edits shown before they are committed, from other tools
// (the runtime stream, the bytes entry) or from this player's own gizmo drags. The previews
// on screen, their blends, their end, the physics suspension of previewed entities and the
// authored, local and previewed poses the view, gizmos, picks and drops read.

#include <optional>
#include <string>
#include <vector>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

enum class PreviewApplySource { Local = 0, Remote = 1 };

// The key of one entity's preview in one session: session id, 0x1F, decimal entity id.
std::string preview_storage_key(const std::string& session_id, StableEntityId entity);

// Whether something was applied.
bool apply_authoring_preview_locked(RuntimeAppState& s, const AuthoringPreviewPatch& patch, PreviewApplySource source);
Transform displayed_preview_transform(const ActivePreview& preview, SteadyTime now);
std::optional<Transform> preview_local_transform_locked(RuntimeAppState& s, StableEntityId entity);
std::optional<Transform> local_base_transform_locked(RuntimeAppState& s, StableEntityId entity, bool with_previews);
// Callers pass depth 0; nothing beyond 32 parents.
std::optional<Transform> authored_world_transform_locked(RuntimeAppState& s, StableEntityId entity,
                                                         bool with_previews, int depth);
bool active_drag_session_locked(const RuntimeAppState& s, const std::string& session_id);
std::vector<StableEntityId> preview_transform_entities(const AuthoringPreviewPatch& patch);
bool end_preview_matches_committed_transform_locked(RuntimeAppState& s, const AuthoringPreviewPatch& patch,
                                                    StableEntityId entity);
void clear_preview_physics_suspension_locked(RuntimeAppState& s, const std::string& session_id);
void sync_preview_physics_suspension_locked(RuntimeAppState& s);
// Drops the previews, held marks and suspensions of the current drag's sessions.
void clear_active_drag_preview_state_locked(RuntimeAppState& s);
// The entity or one of its first 32 ancestors has a preview the view shows.
bool entity_under_shown_preview_locked(const RuntimeAppState& s, StableEntityId entity);
// The entity belongs to any preview's physics suspension.
bool entity_preview_suspended_locked(const RuntimeAppState& s, StableEntityId entity);

}  // namespace nalvo::runtime
