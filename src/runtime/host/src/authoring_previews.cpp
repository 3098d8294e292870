/*
 * Keeps transform edits that are on show before they are committed, and answers what pose an
 * entity has while they last. A patch enters through the bytes entry or a direct call to
 * apply_authoring_preview_locked, which updates the physics suspension first and then removes or
 * stores one entry per session and entity in the shared app state. The pose queries choose among
 * those entries and fall back to the committed BaseTransform. Functions ending in _locked expect
 * the caller to hold the state mutex already, while the bytes entry takes it itself.
 */
#include "authoring_previews.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "host_geometry.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/host/renderer_control.h"
#include "view_state.h"
#include "nalvo/world/stable_id.h"

namespace nalvo::runtime {
namespace {

const StableComponentTypeId kTransformType = make_component_type_id("Transform");

// Nanoseconds. Three quarters of the quick-update gap is 8,000,000, the first blend length, so the
// two rules for blend length meet without a jump.
constexpr std::int64_t kFirstBlendNs = 8'000'000;
constexpr std::int64_t kQuickUpdateNs = 10'666'667;
constexpr std::int64_t kLongestBlendNs = 20'000'000;

// A preview made against a later revision than the view has reached stays hidden until the view
// catches up.
bool preview_shown(const RuntimeAppState& s, const ActivePreview& preview) {
  return preview.base_revision <= s.view_revision;
}

// Entries of one session, erased.
void erase_session_previews(RuntimeAppState& s, const std::string& session_id) {
  // erase hands back the next iterator, so the loop advances by itself only when nothing was
  // erased.
  for (auto it = s.active_previews.begin(); it != s.active_previews.end();) {
    if (it->second.session_id == session_id) {
      it = s.active_previews.erase(it);
    } else {
      ++it;
    }
  }
}

void drop_session(RuntimeAppState& s, const std::string& session_id) {
  erase_session_previews(s, session_id);
  s.held_preview_sessions.erase(session_id);
  clear_preview_physics_suspension_locked(s, session_id);
}

}  // namespace

std::string preview_storage_key(const std::string& session_id, StableEntityId entity) {
  std::string key = session_id;
  // The separator keeps keys distinct: without it, session "a1" with entity 2 and session "a" with
  // entity 12 would both become "a12".
  key.push_back('\x1f');
  key += std::to_string(entity.value);
  return key;
}

// Computes the pose between start and target at the given time. With a blend of 8,000,000 ns, 2 ms
// after receipt t is 0.25, so a translation going from 0 to 4 shows 1. Past the end t stays at 1
// and the target holds.
Transform displayed_preview_transform(const ActivePreview& preview, SteadyTime now) {
  // The duration check also keeps the division below from dividing by zero.
  if (!preview.blending || preview.received_at == SteadyTime{} || preview.blend_duration <= 0) return preview.target;
  float elapsed = std::chrono::duration<float>(now - preview.received_at).count();
  float t = std::clamp(elapsed / (static_cast<float>(preview.blend_duration) * 1e-9f), 0.0f, 1.0f);
  Transform out;
  for (int i = 0; i < 3; ++i) {
    out.translation[i] = preview.start.translation[i] + (preview.target.translation[i] - preview.start.translation[i]) * t;
    out.scale[i] = preview.start.scale[i] + (preview.target.scale[i] - preview.start.scale[i]) * t;
  }
  // Rotation goes through quaternions so that it turns along one arc instead of mixing three
  // angles separately, then returns to the Euler radians a Transform stores.
  Quat q = quat_slerp(quat_from_euler_xyz(preview.start.rotation_radians),
                      quat_from_euler_xyz(preview.target.rotation_radians), t);
  out.rotation_radians = quat_to_euler_xyz_cos_guard(quat_normalize(q));
  return out;
}

// A drag can use one session for the whole drag and further ones for single targets, so both
// places are searched. An empty id never matches, even if a target has no session yet.
bool active_drag_session_locked(const RuntimeAppState& s, const std::string& session_id) {
  if (!s.gizmo_drag_active || session_id.empty()) return false;
  if (session_id == s.gizmo_drag_session_id) return true;
  return std::any_of(s.gizmo_drag_targets.begin(), s.gizmo_drag_targets.end(),
                     [&](const GizmoDragTarget& t) { return t.preview_session_id == session_id; });
}

std::vector<StableEntityId> preview_transform_entities(const AuthoringPreviewPatch& patch) {
  std::vector<StableEntityId> out;
  for (const ComponentReplacement& r : patch.replace_components) {
    if (r.component.type_id == kTransformType) out.push_back(r.entity_id);
  }
  return out;
}

// Ranks the shown previews of one entity: a dragged or held session beats others, then the higher
// base revision wins, then the higher sequence. A held preview at revision 5 therefore beats
// another client's at revision 6. The pose is evaluated at the moment of the call, so two calls
// during a blend can differ.
std::optional<Transform> preview_local_transform_locked(RuntimeAppState& s, StableEntityId entity) {
  const ActivePreview* chosen = nullptr;
  bool chosen_owned = false;
  for (const auto& [key, preview] : s.active_previews) {
    if (preview.entity_id != entity || !preview_shown(s, preview)) continue;
    bool owned = active_drag_session_locked(s, preview.session_id) || s.held_preview_sessions.count(preview.session_id);
    bool better;
    if (chosen == nullptr) {
      better = true;
    } else if (owned != chosen_owned) {
      better = owned;
    } else if (preview.base_revision != chosen->base_revision) {
      better = preview.base_revision > chosen->base_revision;
    } else {
      better = preview.sequence > chosen->sequence;
    }
    if (better) {
      chosen = &preview;
      chosen_owned = owned;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return displayed_preview_transform(*chosen, std::chrono::steady_clock::now());
}

// Previews come first when asked for; the committed transform is the fallback, and an entity
// without one yields nothing.
std::optional<Transform> local_base_transform_locked(RuntimeAppState& s, StableEntityId entity, bool with_previews) {
  if (with_previews) {
    if (auto previewed = preview_local_transform_locked(s, entity)) return previewed;
  }
  const BaseTransform* base = s.world.registry().try_get<BaseTransform>(entity);
  if (base == nullptr) return std::nullopt;
  return static_cast<const Transform&>(*base);
}

// Builds the world pose from the top down by resolving the parent chain recursively. A parent that
// yields no pose is skipped together with everything above it, and the local pose then counts as
// the world pose.
std::optional<Transform> authored_world_transform_locked(RuntimeAppState& s, StableEntityId entity,
                                                         bool with_previews, int depth) {
  // Ends the recursion even if the parent links form a loop.
  if (depth > 32) return std::nullopt;
  std::optional<Transform> local = local_base_transform_locked(s, entity, with_previews);
  if (!local) return std::nullopt;
  if (std::optional<StableEntityId> parent = s.world.registry().parent(entity)) {
    if (std::optional<Transform> p = authored_world_transform_locked(s, *parent, with_previews, depth + 1)) {
      return compose_transform_values(*p, *local);
    }
  }
  return local;
}

// Tells whether a finished edit has already reached the world. Other phases never match, and a
// patch based on a later revision has to wait until the view gets there.
bool end_preview_matches_committed_transform_locked(RuntimeAppState& s, const AuthoringPreviewPatch& patch,
                                                    StableEntityId entity) {
  if (patch.phase != AuthoringPreviewPhase::End || patch.base_revision > s.view_revision) return false;
  const ComponentReplacement* first = nullptr;
  for (const ComponentReplacement& r : patch.replace_components) {
    if (r.entity_id == entity && r.component.type_id == kTransformType) {
      first = &r;
      break;
    }
  }
  if (first == nullptr) return false;
  Transform target;
  try {
    // An unreadable payload counts as not matching, so the exception stays inside this query.
    target = decode_transform_payload(first->component.payload);
  } catch (const std::exception&) {
    return false;
  }
  const BaseTransform* base = s.world.registry().try_get<BaseTransform>(entity);
  return base != nullptr && transforms_equal(target, *base);
}

// Hands the world the union over the sessions. Two sessions may suspend the same entity, and
// ending one must not release what the other still holds.
void sync_preview_physics_suspension_locked(RuntimeAppState& s) {
  std::unordered_set<StableEntityId> all;
  for (const auto& [session, entities] : s.preview_physics_suspensions) all.insert(entities.begin(), entities.end());
  s.world.set_physics_suspended_entities(std::move(all));
}

void clear_preview_physics_suspension_locked(RuntimeAppState& s, const std::string& session_id) {
  if (session_id.empty()) return;
  // The world is updated only if the session really held a suspension.
  bool held = s.preview_physics_suspensions.erase(session_id) > 0;
  s.preview_physics_suspension_keys.erase(session_id);
  if (held) sync_preview_physics_suspension_locked(s);
}

void clear_active_drag_preview_state_locked(RuntimeAppState& s) {
  if (!s.gizmo_drag_session_id.empty()) drop_session(s, s.gizmo_drag_session_id);
  for (const GizmoDragTarget& target : s.gizmo_drag_targets) {
    if (!target.preview_session_id.empty()) drop_session(s, target.preview_session_id);
  }
  // Cleared last, because the loop above reads the session ids from these targets.
  s.gizmo_drag_targets.clear();
}

bool entity_under_shown_preview_locked(const RuntimeAppState& s, StableEntityId entity) {
  if (s.active_previews.empty()) return false;
  // Collecting the previewed entities first leaves one set lookup for each step up the parent
  // chain.
  std::unordered_set<StableEntityId> previewed;
  for (const auto& [key, preview] : s.active_previews) {
    if (preview_shown(s, preview)) previewed.insert(preview.entity_id);
  }
  if (previewed.empty()) return false;
  std::optional<StableEntityId> current = entity;
  // Step 0 tests the entity itself and the other 32 its ancestors; the bound also ends a loop of
  // parents.
  for (int step = 0; step <= 32 && current; ++step) {
    if (previewed.count(*current)) return true;
    current = s.world.registry().parent(*current);
  }
  return false;
}

// Checks the entity alone; a suspended ancestor does not count.
bool entity_preview_suspended_locked(const RuntimeAppState& s, StableEntityId entity) {
  for (const auto& [session, entities] : s.preview_physics_suspensions) {
    if (entities.count(entity)) return true;
  }
  return false;
}

// Works in a fixed order: refuse echoes, update the physics suspension, handle Cancel, retire a
// finished End, then store the rest. The suspension can thus change even when the result is false.
bool apply_authoring_preview_locked(RuntimeAppState& s, const AuthoringPreviewPatch& patch, PreviewApplySource source) {
  if (patch.session_id.empty() || !s.authoring_previews_enabled) return false;
  const bool drag_session = active_drag_session_locked(s, patch.session_id);
  const bool held_session = s.held_preview_sessions.count(patch.session_id) > 0;
  if (source == PreviewApplySource::Remote && (drag_session || held_session) &&
      patch.source_client_id == s.client_id) {
    return false;  // this player's own preview coming back
  }

  // Physics suspension.
  if (patch.phase == AuthoringPreviewPhase::Cancel) {
    // Cancel releases the bodies whatever revision it was based on.
    clear_preview_physics_suspension_locked(s, patch.session_id);
  } else if (patch.base_revision <= s.view_revision) {
    std::unordered_set<StableEntityId> remaining;
    for (StableEntityId entity : preview_transform_entities(patch)) {
      // Before End nothing matches, so every previewed entity stays suspended. At End only those
      // whose committed transform still differs remain.
      if (!end_preview_matches_committed_transform_locked(s, patch, entity)) remaining.insert(entity);
    }
    if (remaining.empty()) {
      clear_preview_physics_suspension_locked(s, patch.session_id);
    } else {
      s.preview_physics_suspensions[patch.session_id] = std::move(remaining);
      // Marks a session that has ended while some of its entities still await the committed
      // transform.
      if (patch.phase == AuthoringPreviewPhase::End) s.preview_physics_suspension_keys.insert(patch.session_id);
      sync_preview_physics_suspension_locked(s);
    }
  }

  if (patch.phase == AuthoringPreviewPhase::Cancel) {
    erase_session_previews(s, patch.session_id);
    s.held_preview_sessions.erase(patch.session_id);
    return true;
  }

  // An END whose targets all equal the committed transform is finished.
  std::vector<StableEntityId> moved = preview_transform_entities(patch);
  // The emptiness check matters: all_of is true for an empty list, so a patch without transforms
  // would otherwise erase the session.
  if (!moved.empty() && std::all_of(moved.begin(), moved.end(), [&](StableEntityId e) {
        return end_preview_matches_committed_transform_locked(s, patch, e);
      })) {
    erase_session_previews(s, patch.session_id);
    s.held_preview_sessions.erase(patch.session_id);
    return true;
  }

  if (patch.base_revision > s.view_revision || patch.replace_components.empty()) return false;

  bool applied = false;
  const SteadyTime now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < patch.replace_components.size(); ++i) {
    const ComponentReplacement& r = patch.replace_components[i];
    std::string path;
    // Paths pair with components by index, and the list may be shorter; the registry fills the
    // gaps.
    if (i < patch.entity_paths.size() && !patch.entity_paths[i].empty()) {
      path = patch.entity_paths[i];
    } else if (auto registered = s.world.registry().entity_path(r.entity_id)) {
      path = *registered;
    }
    const std::string key = preview_storage_key(patch.session_id, r.entity_id);
    auto existing = s.active_previews.find(key);
    // Late and repeated patches are dropped: with sequence 7 stored, 7 or lower is skipped and 8
    // replaces it.
    if (existing != s.active_previews.end() && existing->second.sequence >= patch.sequence) continue;
    if (r.component.type_id != kTransformType) continue;

    ActivePreview preview;
    preview.session_id = patch.session_id;
    preview.source_client_id = patch.source_client_id;
    preview.base_revision = patch.base_revision;
    preview.sequence = patch.sequence;
    preview.phase = patch.phase;
    preview.entity_path = path;
    preview.entity_id = r.entity_id;
    preview.target = decode_transform_payload(r.component.payload);
    preview.received_at = now;
    // Edits made by this player jump straight to the target, so the object does not trail behind
    // the drag.
    if (source == PreviewApplySource::Local || drag_session || held_session) {
      preview.blending = false;
      preview.blend_duration = 0;
      preview.start = preview.target;
    } else {
      preview.blending = true;
      if (existing == s.active_previews.end()) {
        // The first preview from elsewhere glides out of the committed local pose. Without one,
        // start equals target and nothing moves.
        preview.start = local_base_transform_locked(s, r.entity_id, false).value_or(preview.target);
        preview.blend_duration = kFirstBlendNs;
      } else {
        std::int64_t delta =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - existing->second.received_at).count();
        // Blend length follows the gap between updates: 10 ms gives 8 ms, 16 ms gives 12 ms, and
        // 40 ms would give 30 ms but is capped at 20 ms.
        preview.blend_duration = delta < kQuickUpdateNs ? kFirstBlendNs : std::min(delta * 3 / 4, kLongestBlendNs);
        // Starting from the pose on show now avoids a jump when an update interrupts a blend. It
        // must be read before the old entry is overwritten below.
        preview.start = displayed_preview_transform(existing->second, now);
      }
    }
    s.active_previews[key] = std::move(preview);
    applied = true;
  }
  return applied;
}

// Decodes before taking the mutex, so parsing does not hold up other users of the state. Any
// exception becomes status text and a false result.
bool sokol_renderer_apply_authoring_preview_bytes(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) return false;
  RuntimeAppState& s = app_state();
  std::string failure;
  try {
    AuthoringPreviewPatch patch = decode_authoring_preview(ByteSpan(bytes, size));
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.authoring_previews_enabled) return false;
    const bool applied = apply_authoring_preview_locked(s, patch, PreviewApplySource::Remote);
    if (applied && patch.phase == AuthoringPreviewPhase::Cancel) refresh_runtime_transforms_locked(s);
    return applied;
  } catch (const std::exception& error) {
    failure = std::string("Preview decode failed: ") + error.what();
  } catch (...) {
    failure = "Preview decode failed";
  }
  // Unwinding has already released the lock taken inside the try block, so the mutex can be taken
  // again here.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.connection_status = failure;
  return false;
}

}  // namespace nalvo::runtime
