/*
 * Runs the host against an in-memory client, so tests need no network and can script what a server
 * would send or answer. Each test starts by stopping leftover threads, replacing the runtime state
 * and installing the fake client. Host threads then call the fake, which records requests and
 * plays back queued sessions and answers under its own mutex. Tests drive the host through encoded
 * bytes and read its state under the state lock. Threads must be joined before the state or the
 * fake goes away, because they use both.
 */
#pragma once

// A fresh runtime state for every test, the scene builders of the world's tests, and fakes of
// the online client and the asset streaming that write down what the host asked of them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gizmo_submission.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/host/host_services.h"
#include "nalvo/host/renderer_control.h"
#include "nalvo/host/runtime_app_state.h"
#include "stream_threads.h"
#include "world_fixture.h"

namespace nalvo::runtime::testing {

using nalvo::test::at;
using nalvo::test::id_of;
using nalvo::test::record;
using nalvo::test::render_shape_record;
using nalvo::test::SceneBuilder;
using nalvo::test::transform_record;

// The online client: streams run scripted sessions, submits are recorded and answered.
class FakeLiveUpdates final : public transport::LiveUpdateClient {
 public:
  // One scripted connection. It gets the callbacks for snapshots, live edits, previews and
  // failures, then the stop flag and the options; what it returns becomes the stream's result. An
  // empty function means there is no script.
  struct Session {
    std::function<bool(const std::function<void(const CookedSceneSnapshot&)>&,
                       const std::function<bool(const LiveEditPatch&)>&,
                       const std::function<void(const AuthoringPreviewPatch&)>&,
                       const std::function<void(const transport::StreamFailure&)>&, const transport::StopFlag&,
                       const transport::RuntimeStreamOptions&)>
        run;
  };

  // Sessions run in order, one per call; without one a call waits until stopped and ends
  // cleanly.
  void add_session(Session session) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.push_back(std::move(session));
  }

  bool stream_runtime_updates(const std::string& endpoint, const std::string&,
                              const std::function<void(const CookedSceneSnapshot&)>& on_snapshot,
                              const std::function<bool(const LiveEditPatch&)>& on_live_edit,
                              const std::function<void(const AuthoringPreviewPatch&)>& on_preview,
                              transport::StopFlag stop, bool,
                              const std::function<void(const transport::StreamFailure&)>& on_failure,
                              const std::string&, transport::RuntimeStreamOptions options) override {
    // Taken out of the queue under the mutex but run after its release. A session may last until
    // it is stopped, and holding the mutex that long would block submits and locked().
    Session session;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++stream_calls;
      endpoints.push_back(endpoint);
      last_options = options;
      if (!sessions_.empty()) {
        session = std::move(sessions_.front());
        sessions_.pop_front();
      }
    }
    if (session.run) return session.run(on_snapshot, on_live_edit, on_preview, on_failure, stop, options);
    while (stop && !stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Reached once the stop flag is set, or at once when there is no flag.
    return true;
  }

  // Replays the listed stage changes on each connection and then waits for the stop flag. The
  // selection and project callbacks are not used.
  bool stream_tool_state(const std::string&, const std::string&,
                         const std::function<void(const transport::ToolSelection&)>&,
                         const std::function<void(const transport::ToolStageChanged&)>& on_stage_changed,
                         const std::function<void(const transport::ToolProjectChanged&)>&, transport::StopFlag stop,
                         const std::string&, const std::string&) override {
    // A copy, so that the callbacks run without the mutex held.
    std::vector<transport::ToolStageChanged> changes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++tool_stream_calls;
      changes = tool_changes;
    }
    for (const auto& change : changes) on_stage_changed(change);
    while (stop && !stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  }

  void set_authorization_bearer_token(std::string token) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens.push_back(std::move(token));
  }

  transport::SubmitEditResult submit_authoring_preview(const std::string&, const AuthoringPreviewPatch& preview) override {
    // Sleeps before taking the mutex, so a slow preview does not hold up other calls. The delay is
    // read without the mutex and has to be set before previews are submitted.
    if (preview_delay.count() > 0) std::this_thread::sleep_for(preview_delay);
    std::lock_guard<std::mutex> lock(mutex_);
    previews.push_back(preview);
    return {true, 0, "", {}};
  }

  // Records the batch first, so rejected batches count too. Queued answers are used in order;
  // without one the edit is accepted and the revision goes up by one, for instance from 5 to 6.
  transport::SubmitEditResult submit_component_operations(const std::string&, std::uint64_t base_revision,
                                                          const std::vector<transport::ComponentEditOperation>& operations,
                                                          const std::string&, const std::string&,
                                                          const transport::AuthoringScope&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    commit_batches.push_back(operations);
    commit_bases.push_back(base_revision);
    transport::SubmitEditResult result;
    if (!commit_answers.empty()) {
      result = commit_answers.front();
      commit_answers.pop_front();
    } else {
      result.accepted = true;
      result.revision = base_revision + 1;
    }
    commits_cv.notify_all();
    return result;
  }

  // Waits until `count` commit batches arrived.
  bool wait_for_commit_batches(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Testing the count also covers batches that came before the wait began. The result is false
    // if the limit passes first.
    return commits_cv.wait_for(lock, limit, [&] { return commit_batches.size() >= count; });
  }

  // Gives tests access to the recorded fields while host threads run. The function must not call a
  // member that takes the mutex, because it is not recursive.
  template <typename F>
  auto locked(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

  // The fields from here to the private section are shared with host threads; except for the
  // delay, the members above use them under the mutex.
  int stream_calls = 0;
  int tool_stream_calls = 0;
  std::vector<std::string> endpoints;
  transport::RuntimeStreamOptions last_options;
  std::vector<std::string> tokens;
  std::vector<transport::ToolStageChanged> tool_changes;
  std::vector<AuthoringPreviewPatch> previews;
  std::vector<std::vector<transport::ComponentEditOperation>> commit_batches;
  std::vector<std::uint64_t> commit_bases;
  std::deque<transport::SubmitEditResult> commit_answers;
  std::chrono::milliseconds preview_delay{0};

 private:
  std::mutex mutex_;
  std::condition_variable commits_cv;
  std::deque<Session> sessions_;
};

// Gives every test a runtime state as at process start and the fake client.
class HostTest : public ::testing::Test {
 protected:
  // Threads left from earlier work must end before the state they use is replaced. Only the live
  // update client is supplied; the other services stay null.
  void SetUp() override {
    shut_down_threads();
    recreate_app_state();
    install_host_services(HostServices{&live_updates, nullptr, nullptr, nullptr});
  }
  // The fake is a member of the fixture and dies with it, so threads are joined before its pointer
  // is withdrawn.
  void TearDown() override {
    shut_down_threads();
    install_host_services(HostServices{});
  }

  // The order matters: the fake's waiting streams end only once the stop flag is set, so stopping
  // comes before joining. The submit workers are likewise closed before the join, and their state
  // is reset last.
  static void shut_down_threads() {
    stop_streams();
    join_streams();
    close_gizmo_submit_workers();
    join_gizmo_submit_workers(std::chrono::seconds(5));
    reset_gizmo_commit_submit_state(0);
  }

  // Hands out the state without locking; use with_lock() while threads may be running.
  static RuntimeAppState& state() { return app_state(); }

  // Returns by value, so callers get a copy that outlives the lock. Helpers that lock again, such
  // as status(), must not be called inside the function.
  template <typename F>
  static auto with_lock(F f) {
    std::lock_guard<std::mutex> lock(app_state().mutex);
    return f(app_state());
  }

  // Encodes the snapshot and goes through the byte entry, so decoding is part of what a test
  // covers.
  static bool load(const CookedSceneSnapshot& snapshot) {
    const Bytes bytes = encode_snapshot(snapshot);
    return sokol_renderer_load_snapshot_bytes(bytes.data(), bytes.size());
  }
  static bool apply(const LiveEditPatch& patch) {
    const Bytes bytes = encode_patch(patch);
    return sokol_renderer_apply_patch_bytes(bytes.data(), bytes.size());
  }
  static bool preview(const AuthoringPreviewPatch& patch) {
    const Bytes bytes = encode_authoring_preview(patch);
    return sokol_renderer_apply_authoring_preview_bytes(bytes.data(), bytes.size());
  }
  // The world's whole state as capsule bytes under a fixed header.
  static Bytes world_bytes() {
    return with_lock([](RuntimeAppState& s) { return nalvo::test::state_bytes(s.world); });
  }
  static std::string status() {
    return with_lock([](RuntimeAppState& s) { return s.connection_status; });
  }

  FakeLiveUpdates live_updates;
};

// Waits up to `limit` for `condition`, polling.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A last look after the deadline catches a condition that came true during the final sleep, and
  // makes a limit of zero still check once.
  return condition();
}

}  // namespace nalvo::runtime::testing
