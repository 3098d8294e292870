#pragma once

// Gizmo edits on their way to the authoring service: the coalescing preview queue with its
// four workers, the coalescing commit queue with its one worker (three attempts, then the
// previews are cancelled), and the hand-over of previews and edits to an embedding host.
// The queues have mutexes of their own; the runtime state lock may be held while the commit
// queue's mutex is taken, never the reverse.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

// One transform edit of a drag.
struct GizmoSubmitRequest {
  std::string authoring_address;
  std::string source_client_id;
  std::string scene_path;
  std::string workspace;
  std::string entity_path;
  std::uint64_t base_revision = 0;
  std::string property_name;
  Vec3 values{};
  std::string preview_session_id;
  bool final = false;
  bool duplicate_requested = false;
};

struct GizmoPreviewEntry {
  std::string path;
  StableEntityId entity;
  Transform transform;
};

AuthoringPreviewPatch make_gizmo_preview_patch_locked(const RuntimeAppState& s, const std::string& session_id,
                                                      std::uint64_t base_revision, std::uint64_t sequence,
                                                      AuthoringPreviewPhase phase, const std::string& path,
                                                      StableEntityId entity, const Transform& transform);
AuthoringPreviewPatch make_gizmo_preview_patch_locked(const RuntimeAppState& s, const std::string& session_id,
                                                      std::uint64_t base_revision, std::uint64_t sequence,
                                                      AuthoringPreviewPhase phase,
                                                      const std::vector<GizmoPreviewEntry>& entries);

// What a drag step hands on once the state lock is released, with the callbacks and
// addresses copied under the lock.
struct GizmoSubmission {
  std::optional<AuthoringPreviewPatch> preview;
  std::vector<GizmoSubmitRequest> edits;
  std::string authoring_address;
  std::function<void(std::span<const std::uint8_t>, bool)> on_gizmo_preview;
  std::function<void(const std::string&, const std::string&, const std::array<float, 3>&, const std::string&, bool,
                     bool)>
      on_gizmo_transform;
  bool commits_suppressed = false;
};

// Copies the callbacks and address into the submission; call under the lock.
void prepare_gizmo_submission_locked(const RuntimeAppState& s, GizmoSubmission& submission);
// Without the lock: sends the preview, tells the host about every edit, and queues the final
// edits for commit.
void deliver_gizmo_submission(const GizmoSubmission& submission);

// Hands the preview to the host when it takes previews, else queues it (one per session).
void submit_gizmo_preview(const AuthoringPreviewPatch& patch, const std::string& authoring_address,
                          const std::function<void(std::span<const std::uint8_t>, bool)>& on_gizmo_preview);
// Appends, or overwrites a queued edit of the same session, entity and property.
void enqueue_gizmo_commits(const std::vector<GizmoSubmitRequest>& requests);

// Drops every queued commit; the next batch is based on `known_revision`.
void reset_gizmo_commit_submit_state(std::uint64_t known_revision);
void set_gizmo_commit_known_revision(std::uint64_t revision);
std::uint64_t gizmo_commit_known_revision();

void start_gizmo_submit_workers();
// Closes both queues: queued previews are dropped, queued commits are still sent.
void close_gizmo_submit_workers();
// Waits at most `limit` for the workers; false when one is still inside a submit (it is left
// running on its own and touches nothing that goes away at exit).
bool join_gizmo_submit_workers(std::chrono::milliseconds limit);

// Queue contents for tests and diagnostics.
std::size_t pending_gizmo_preview_count();
std::size_t pending_gizmo_commit_count();

}  // namespace nalvo::runtime
