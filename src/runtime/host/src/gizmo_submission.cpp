/*
 * Takes gizmo previews and final edits from the drag code to the live-update client without
 * blocking the caller on the network. Patches are built and callbacks copied under the state lock,
 * then deliver_gizmo_submission hands previews to a host callback or a queue, and final edits to a
 * commit queue. Four workers send previews, keeping the terminal patch of a session apart from its
 * others; one worker sends commits in batches and tracks the latest known revision. The start,
 * close and join functions control the workers, and close has to come before join so that they can
 * finish.
 */
#include "gizmo_submission.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "authoring_previews.h"
#include "host_geometry.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/host/host_services.h"
#include "patch_application.h"
#include "view_state.h"

namespace nalvo::runtime {
namespace {

constexpr int kPreviewWorkers = 4;

struct GizmoPreviewSubmitRequest {
  std::string authoring_address;
  AuthoringPreviewPatch patch;
};

// A terminal patch ends its preview session, so the queue and the workers treat it differently
// from Begin and Update.
bool terminal(AuthoringPreviewPhase phase) {
  return phase == AuthoringPreviewPhase::End || phase == AuthoringPreviewPhase::Cancel;
}

// The queues and their bookkeeping. Workers hold shared ownership, so a worker still inside
// a network call when the process exits never touches a destroyed queue.
struct GizmoSubmitQueues {
  std::mutex preview_mutex;
  std::condition_variable preview_condition;
  // Holds at most one entry per session, because submit_gizmo_preview overwrites a waiting one.
  std::deque<GizmoPreviewSubmitRequest> pending_previews;
  // Number of sends under way per session; an entry is erased when it reaches zero.
  std::unordered_map<std::string, int> previews_in_flight;
  // Sessions whose End or Cancel is being sent. Nothing else of that session starts until it
  // returns.
  std::unordered_set<std::string> terminal_previews_in_flight;
  bool preview_closed = false;

  std::mutex commit_mutex;
  std::condition_variable commit_condition;
  std::deque<GizmoSubmitRequest> pending_commits;
  // Latest revision reported by the service or set by the host; 0 means unknown, and the commit
  // worker then uses the base revision of the first request.
  std::uint64_t known_revision = 0;
  bool commit_closed = false;

  std::mutex running_mutex;
  std::condition_variable running_condition;
  // Raised by the launcher before the thread exists and lowered by WorkerRunning, so a join right
  // after a start cannot read zero too early.
  int running_workers = 0;
};

struct GizmoSubmitters {
  std::shared_ptr<GizmoSubmitQueues> queues = std::make_shared<GizmoSubmitQueues>();
  std::mutex threads_mutex;
  // A std::thread destroyed while joinable terminates the process, so join_gizmo_submit_workers
  // must have joined or detached these before exit.
  std::thread preview_threads[kPreviewWorkers];
  std::thread commit_thread;
};

GizmoSubmitters& submitters() {
  static GizmoSubmitters instance;
  return instance;
}

// Looked up anew for each send, so a client that is set or removed later is noticed.
transport::LiveUpdateClient* live_updates() { return host_services().live_updates; }

transport::SubmitEditResult send_preview(const std::string& address, const AuthoringPreviewPatch& patch) {
  if (transport::LiveUpdateClient* client = live_updates()) return client->submit_authoring_preview(address, patch);
  transport::SubmitEditResult result;
  result.message = "the live-update client is not available";
  return result;
}

// Lowers the worker count on whichever path the worker returns, and wakes the joiner that waits
// for zero.
class WorkerRunning {
 public:
  explicit WorkerRunning(std::shared_ptr<GizmoSubmitQueues> q) : q_(std::move(q)) {}
  ~WorkerRunning() {
    std::lock_guard<std::mutex> lock(q_->running_mutex);
    --q_->running_workers;
    q_->running_condition.notify_all();
  }

 private:
  std::shared_ptr<GizmoSubmitQueues> q_;
};

void run_gizmo_preview_submit_worker(std::shared_ptr<GizmoSubmitQueues> q) {
  WorkerRunning running(q);
  while (true) {
    GizmoPreviewSubmitRequest request;
    {
      std::unique_lock<std::mutex> lock(q->preview_mutex);
      std::deque<GizmoPreviewSubmitRequest>::iterator chosen;
      while (true) {
        // Tested before looking for work, so closing abandons queued previews instead of draining
        // them.
        if (q->preview_closed) return;
        // Takes the oldest entry that may go now. A terminal patch waits until its session has no
        // send in flight, so an earlier Update cannot still be under way when End goes out. With
        // an Update of A in flight and the queue holding End of A, then Update of B, a free worker
        // takes B; End of A follows once the Update returns.
        chosen = std::find_if(q->pending_previews.begin(), q->pending_previews.end(), [&](const auto& r) {
          const std::string& session = r.patch.session_id;
          if (q->terminal_previews_in_flight.count(session)) return false;
          if (!terminal(r.patch.phase)) return true;
          auto count = q->previews_in_flight.find(session);
          return count == q->previews_in_flight.end() || count->second == 0;
        });
        if (chosen != q->pending_previews.end()) break;
        q->preview_condition.wait(lock);
      }
      request = std::move(*chosen);
      q->pending_previews.erase(chosen);
      // Recorded under the same lock as the choice, so another worker cannot pick a conflicting
      // patch in between.
      ++q->previews_in_flight[request.patch.session_id];
      if (terminal(request.patch.phase)) q->terminal_previews_in_flight.insert(request.patch.session_id);
    }
    const auto started = std::chrono::steady_clock::now();
    // Sent without the lock, so other workers and submitters carry on. The result is ignored: a
    // failed preview is not retried.
    send_preview(request.authoring_address, request.patch);
    log_timing_if_slow("gizmo-preview-rpc", "duration", std::chrono::steady_clock::now() - started);
    {
      std::lock_guard<std::mutex> lock(q->preview_mutex);
      auto count = q->previews_in_flight.find(request.patch.session_id);
      if (count != q->previews_in_flight.end() && --count->second <= 0) q->previews_in_flight.erase(count);
      if (terminal(request.patch.phase)) q->terminal_previews_in_flight.erase(request.patch.session_id);
    }
    // Wakes all workers, because finishing this send may have freed a terminal patch, or one held
    // behind a terminal patch, that they had passed over.
    q->preview_condition.notify_all();
  }
}

// Sends a CANCEL for the edit's preview session and puts its entities back to their
// authored pose.
void cancel_failed_commit(RuntimeAppState& s, const GizmoSubmitRequest& request, std::uint64_t last_revision) {
  AuthoringPreviewPatch cancel;
  cancel.session_id = request.preview_session_id;
  cancel.source_client_id = request.source_client_id;
  cancel.scene_uri = request.scene_path;
  cancel.workspace = request.workspace;
  // Uses the revision from the failed commit if the service gave one, otherwise the revision the
  // edit was made against.
  cancel.base_revision = last_revision != 0 ? last_revision : request.base_revision;
  cancel.sequence = 0;
  cancel.phase = AuthoringPreviewPhase::Cancel;
  send_preview(request.authoring_address, cancel);
  // Taken after the network call, so a slow service does not hold up users of the state.
  TimedStateLock lock("gizmo-cancel-preview", s.mutex);
  // Deferred patches go in first, so the refresh at the end shows the newest authored pose and not
  // the one from before the drag.
  apply_deferred_active_drag_patches_locked(s);
  for (auto it = s.active_previews.begin(); it != s.active_previews.end();) {
    it = it->second.session_id == request.preview_session_id ? s.active_previews.erase(it) : std::next(it);
  }
  s.held_preview_sessions.erase(request.preview_session_id);
  clear_preview_physics_suspension_locked(s, request.preview_session_id);
  refresh_runtime_transforms_locked(s);
}

// One thread sends all commits, so each batch starts from the revision the previous one left
// behind.
void run_gizmo_commit_submit_worker(std::shared_ptr<GizmoSubmitQueues> q, std::shared_ptr<RuntimeAppState> state) {
  WorkerRunning running(q);
  while (true) {
    std::vector<GizmoSubmitRequest> batch;
    std::uint64_t base = 0;
    {
      std::unique_lock<std::mutex> lock(q->commit_mutex);
      // Closing does not discard commits: the worker returns only once it is closed and the queue
      // is empty, so edits already queued are still sent.
      q->commit_condition.wait(lock, [&] { return !q->pending_commits.empty() || q->commit_closed; });
      if (q->pending_commits.empty()) return;
      // The known revision wins over the one in the request. Edits made at revision 7 while the
      // service has since reported 9 are sent against 9.
      base = q->known_revision != 0 ? q->known_revision : q->pending_commits.front().base_revision;
      // Takes everything queued at once, so edits that piled up during the previous call go out as
      // one request.
      batch.assign(std::make_move_iterator(q->pending_commits.begin()), std::make_move_iterator(q->pending_commits.end()));
      q->pending_commits.clear();
    }
    // The first request supplies the address, client, workspace and scope for the whole batch.
    const GizmoSubmitRequest& first = batch.front();
    transport::AuthoringScope scope{first.scene_path, first.source_client_id, "", ""};
    std::vector<transport::ComponentEditOperation> operations;
    for (const GizmoSubmitRequest& request : batch) {
      transport::ComponentEditOperation op;
      op.kind = 3;
      op.entity_path = request.entity_path;
      op.component_type = "Transform";
      op.property_name = request.property_name;
      op.number_values = {request.values.x, request.values.y, request.values.z};
      operations.push_back(std::move(op));
    }
    transport::SubmitEditResult result;
    // Up to three tries, with pauses of 80 and 160 ms. A rejection that reports a revision rebases
    // the next try: sent against 10 and rejected with 12, the batch is sent again against 12.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (attempt == 2) std::this_thread::sleep_for(std::chrono::milliseconds(80));
      if (attempt == 3) std::this_thread::sleep_for(std::chrono::milliseconds(160));
      const auto started = std::chrono::steady_clock::now();
      if (transport::LiveUpdateClient* client = live_updates()) {
        result = client->submit_component_operations(first.authoring_address, base, operations, first.source_client_id,
                                                     first.workspace, scope);
      } else {
        // A missing client counts as a rejection, so it goes through the same retries and ends in
        // the same cancel.
        result = transport::SubmitEditResult{false, 0, "the live-update client is not available", {}};
      }
      log_timing_if_slow("gizmo-final-commit-batch-rpc", "duration", std::chrono::steady_clock::now() - started);
      if (result.accepted) break;
      if (result.revision != 0) base = result.revision;
    }
    // Stored after a rejection as well, so the next batch starts from the service's revision.
    if (result.revision != 0) {
      std::lock_guard<std::mutex> lock(q->commit_mutex);
      q->known_revision = result.revision;
    }
    if (!result.accepted) {
      for (const GizmoSubmitRequest& request : batch) {
        // Without this the entities would stay at the dragged pose although the service refused
        // the edit.
        if (request.final && !request.preview_session_id.empty()) cancel_failed_commit(*state, request, result.revision);
      }
    }
  }
}

}  // namespace

// Puts all entries in one patch, with entity_paths and replace_components in the same order, so
// index i of both means the same entity.
AuthoringPreviewPatch make_gizmo_preview_patch_locked(const RuntimeAppState& s, const std::string& session_id,
                                                      std::uint64_t base_revision, std::uint64_t sequence,
                                                      AuthoringPreviewPhase phase,
                                                      const std::vector<GizmoPreviewEntry>& entries) {
  AuthoringPreviewPatch patch;
  patch.session_id = session_id;
  patch.source_client_id = s.client_id;
  patch.scene_uri = s.scene_path;
  patch.workspace = s.workspace;
  patch.base_revision = base_revision;
  patch.sequence = sequence;
  patch.phase = phase;
  static const StableComponentTypeId transform_type = make_component_type_id("Transform");
  for (const GizmoPreviewEntry& entry : entries) {
    patch.entity_paths.push_back(entry.path);
    patch.replace_components.push_back(
        ComponentReplacement{entry.entity, ComponentRecord{transform_type, encode_transform_payload(entry.transform)}});
  }
  return patch;
}

AuthoringPreviewPatch make_gizmo_preview_patch_locked(const RuntimeAppState& s, const std::string& session_id,
                                                      std::uint64_t base_revision, std::uint64_t sequence,
                                                      AuthoringPreviewPhase phase, const std::string& path,
                                                      StableEntityId entity, const Transform& transform) {
  return make_gizmo_preview_patch_locked(s, session_id, base_revision, sequence, phase,
                                         std::vector<GizmoPreviewEntry>{{path, entity, transform}});
}

// Copies everything delivery needs while the lock is held, so deliver_gizmo_submission works
// without touching the state.
void prepare_gizmo_submission_locked(const RuntimeAppState& s, GizmoSubmission& submission) {
  submission.authoring_address = s.authoring_address;
  submission.on_gizmo_preview = s.callbacks.on_gizmo_preview;
  submission.on_gizmo_transform = s.callbacks.on_gizmo_transform;
  submission.commits_suppressed = s.gizmo_commits_suppressed;
}

void deliver_gizmo_submission(const GizmoSubmission& submission) {
  if (submission.preview) {
    submit_gizmo_preview(*submission.preview, submission.authoring_address, submission.on_gizmo_preview);
  }
  std::vector<GizmoSubmitRequest> finals;
  // The transform callback gets interim and final edits alike, while the commit queue gets final
  // ones only. Suppressing commits leaves the callbacks running.
  for (const GizmoSubmitRequest& edit : submission.edits) {
    if (edit.entity_path.empty()) continue;
    if (submission.on_gizmo_transform) {
      submission.on_gizmo_transform(edit.entity_path, edit.property_name, to_array(edit.values), edit.preview_session_id,
                                    edit.final, edit.duplicate_requested);
    }
    if (edit.final) finals.push_back(edit);
  }
  // Passed on in one call, so the edits of a drag enter the queue under one lock and the worker
  // cannot split them. Two entities with two changed properties each make four operations in one
  // batch.
  if (!submission.commits_suppressed && !finals.empty()) enqueue_gizmo_commits(finals);
}

// A host callback replaces the network queue altogether. Its span points into a local buffer, so
// the host must copy the bytes if it needs them after returning.
void submit_gizmo_preview(const AuthoringPreviewPatch& patch, const std::string& authoring_address,
                          const std::function<void(std::span<const std::uint8_t>, bool)>& on_gizmo_preview) {
  if (on_gizmo_preview) {
    const Bytes bytes = encode_authoring_preview(patch);
    on_gizmo_preview(std::span<const std::uint8_t>(bytes.data(), bytes.size()), terminal(patch.phase));
    return;
  }
  GizmoSubmitQueues& q = *submitters().queues;
  {
    std::lock_guard<std::mutex> lock(q.preview_mutex);
    auto queued = std::find_if(q.pending_previews.begin(), q.pending_previews.end(),
                               [&](const auto& r) { return r.patch.session_id == patch.session_id; });
    if (queued == q.pending_previews.end()) {
      q.pending_previews.push_back(GizmoPreviewSubmitRequest{authoring_address, patch});
    } else if (!(terminal(queued->patch.phase) && !terminal(patch.phase))) {
      queued->authoring_address = authoring_address;
      queued->patch = patch;
    }
  }
  q.preview_condition.notify_one();
}

void enqueue_gizmo_commits(const std::vector<GizmoSubmitRequest>& requests) {
  GizmoSubmitQueues& q = *submitters().queues;
  {
    std::lock_guard<std::mutex> lock(q.commit_mutex);
    for (const GizmoSubmitRequest& request : requests) {
      // A newer value for the same session, entity and property replaces the queued one in its
      // place. Edits from different sessions are kept side by side in order, so a later drag of
      // the same entity is applied last.
      auto same = std::find_if(q.pending_commits.begin(), q.pending_commits.end(), [&](const GizmoSubmitRequest& r) {
        return r.preview_session_id == request.preview_session_id && r.entity_path == request.entity_path &&
               r.property_name == request.property_name;
      });
      if (same != q.pending_commits.end()) {
        *same = request;
      } else {
        q.pending_commits.push_back(request);
      }
    }
  }
  q.commit_condition.notify_one();
}

// Drops commits still waiting; a batch the worker has already taken is not recalled. Passing 0
// makes the next batch rely on its own base revision.
void reset_gizmo_commit_submit_state(std::uint64_t known_revision) {
  GizmoSubmitQueues& q = *submitters().queues;
  std::lock_guard<std::mutex> lock(q.commit_mutex);
  q.pending_commits.clear();
  q.known_revision = known_revision;
}

void set_gizmo_commit_known_revision(std::uint64_t revision) {
  GizmoSubmitQueues& q = *submitters().queues;
  std::lock_guard<std::mutex> lock(q.commit_mutex);
  q.known_revision = revision;
}

std::uint64_t gizmo_commit_known_revision() {
  GizmoSubmitQueues& q = *submitters().queues;
  std::lock_guard<std::mutex> lock(q.commit_mutex);
  return q.known_revision;
}

// May be called repeatedly: a slot that is still joinable is skipped. Slots become free in
// join_gizmo_submit_workers, so a restart after closing has to follow that call.
void start_gizmo_submit_workers() {
  GizmoSubmitters& g = submitters();
  std::lock_guard<std::mutex> threads_lock(g.threads_mutex);
  std::shared_ptr<GizmoSubmitQueues> q = g.queues;
  auto launch = [&](std::thread& slot, auto body) {
    {
      std::lock_guard<std::mutex> lock(q->running_mutex);
      ++q->running_workers;
    }
    slot = std::thread(std::move(body));
  };
  {
    // The closed flag is cleared before any launch, otherwise a new worker would return at once.
    std::lock_guard<std::mutex> lock(q->preview_mutex);
    q->preview_closed = false;
  }
  for (std::thread& thread : g.preview_threads) {
    if (thread.joinable()) continue;
    launch(thread, [q] { run_gizmo_preview_submit_worker(q); });
  }
  if (!g.commit_thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(q->commit_mutex);
      q->commit_closed = false;
    }
    // The commit worker shares ownership of the application state, because cancel_failed_commit
    // may need it late.
    launch(g.commit_thread, [q, state = app_state_handle()] { run_gizmo_commit_submit_worker(q, state); });
  }
}

// Only signals the workers and returns without waiting. Queued previews are dropped, queued
// commits are kept for the worker to drain.
void close_gizmo_submit_workers() {
  GizmoSubmitQueues& q = *submitters().queues;
  {
    std::lock_guard<std::mutex> lock(q.preview_mutex);
    q.preview_closed = true;
    q.pending_previews.clear();
  }
  q.preview_condition.notify_all();
  {
    std::lock_guard<std::mutex> lock(q.commit_mutex);
    q.commit_closed = true;
  }
  q.commit_condition.notify_all();
}

// Waits up to the limit for all workers to return, holding threads_mutex so that no start can
// interleave. One late worker, for example in a slow network call, makes the result false, and all
// threads are then detached.
bool join_gizmo_submit_workers(std::chrono::milliseconds limit) {
  GizmoSubmitters& g = submitters();
  std::lock_guard<std::mutex> threads_lock(g.threads_mutex);
  GizmoSubmitQueues& q = *g.queues;
  bool all_done;
  {
    std::unique_lock<std::mutex> lock(q.running_mutex);
    all_done = q.running_condition.wait_for(lock, limit, [&] { return q.running_workers == 0; });
  }
  auto finish = [&](std::thread& thread) {
    if (!thread.joinable()) return;
    if (all_done) {
      // Does not block for long, since the count has reached zero and the threads are past their
      // work.
      thread.join();
    } else {
      thread.detach();
    }
  };
  for (std::thread& thread : g.preview_threads) finish(thread);
  finish(g.commit_thread);
  if (!all_done) {
    // Workers still running keep the old queues; later starts get fresh ones.
    g.queues = std::make_shared<GizmoSubmitQueues>();
  }
  return all_done;
}

// Counts waiting patches only; those a worker has already taken are not included. The commit count
// below works the same way.
std::size_t pending_gizmo_preview_count() {
  GizmoSubmitQueues& q = *submitters().queues;
  std::lock_guard<std::mutex> lock(q.preview_mutex);
  return q.pending_previews.size();
}

std::size_t pending_gizmo_commit_count() {
  GizmoSubmitQueues& q = *submitters().queues;
  std::lock_guard<std::mutex> lock(q.commit_mutex);
  return q.pending_commits.size();
}

}  // namespace nalvo::runtime
