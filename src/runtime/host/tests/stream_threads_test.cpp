// The runtime and tool stream threads against a scripted online client: what each way an
// attempt ends shows and reports, the reconnect delays, stale streams after a replacement,
// and the tool stream's stage changes.

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "nalvo/host/runtime_control.h"

namespace nalvo::runtime::testing {
namespace {

using Session = FakeLiveUpdates::Session;

CookedSceneSnapshot small_scene(std::uint64_t revision) {
  return SceneBuilder()
      .revision(revision)
      .entity("Box", std::nullopt, {transform_record(0, 0, 0), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1})})
      .build();
}

// A session that sends `snapshots` and then ends as `failure` says (clean when empty).
Session session(std::vector<CookedSceneSnapshot> snapshots, std::optional<transport::StreamFailure> failure = {}) {
  Session s;
  s.run = [snapshots, failure](const auto& on_snapshot, const auto&, const auto&, const auto& on_failure, const auto&,
                               const auto&) {
    for (const auto& snapshot : snapshots) on_snapshot(snapshot);
    if (!failure) return true;
    on_failure(*failure);
    return false;
  };
  return s;
}

// A session that blocks until released, so the test can look at the state in between. The
// fixture owns every gate and opens them all before the tear-down stops and joins the stream
// threads: a test that ends early on a failed assertion (a wait that timed out on a loaded
// machine) leaves no thread blocked in a gate, and a session that only reaches its gate after
// the test body ended finds it open instead of waiting on a gone object.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
};

class StreamThreads : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    with_lock([this](RuntimeAppState& s) {
      s.client_id = "player-1";
      s.runtime_instance_id = "player-1-77";
      s.auth_token = "token-abc";
      s.callbacks.on_stream_failure = [this](const std::string& code, const std::string& message) {
        std::lock_guard<std::mutex> lock(reports_mutex);
        failures.push_back(code + "|" + message);
      };
      s.callbacks.on_scene_loaded = [this](const std::string& address, const std::string& scene, const std::string&,
                                           const std::string&) {
        std::lock_guard<std::mutex> lock(reports_mutex);
        loaded.push_back(address + "|" + scene);
      };
      return 0;
    });
  }
  void TearDown() override {
    for (Gate& gate : gates) gate.release();
    HostTest::TearDown();
  }
  // A gate that stays until the stream threads are joined, opened on every way out of the test.
  Gate& new_gate() { return gates.emplace_back(); }

  std::vector<std::string> failure_reports() {
    std::lock_guard<std::mutex> lock(reports_mutex);
    return failures;
  }
  std::vector<std::string> loaded_reports() {
    std::lock_guard<std::mutex> lock(reports_mutex);
    return loaded;
  }
  std::string scene_word() {
    return with_lock([](RuntimeAppState& s) { return s.scene_status_text; });
  }

  std::deque<Gate> gates;
  std::mutex reports_mutex;
  std::vector<std::string> failures;
  std::vector<std::string> loaded;
};

TEST_F(StreamThreads, RetryDelaysFollowHowTheAttemptEnded) {
  struct Case {
    const char* code;
    bool clean;
    int attempts;
    int ms;
  };
  for (const Case& c : {Case{"revision_gap", false, 3, 0}, Case{"", true, 1, 3000}, Case{"", false, 1, 750},
                        Case{"unavailable", false, 2, 1000}, Case{"", false, 5, 1750}, Case{"", false, 6, 2000},
                        Case{"", false, 40, 2000}}) {
    EXPECT_EQ(runtime_stream_retry_delay(transport::StreamFailure{0, c.code, ""}, c.clean, c.attempts).count(), c.ms)
        << c.code << " clean=" << c.clean << " attempts=" << c.attempts;
  }
}

TEST_F(StreamThreads, SnapshotConnectsAndSceneLoadedFiresOncePerAttempt) {
  Gate& gate = new_gate();
  Session first;
  first.run = [&](const auto& on_snapshot, const auto&, const auto&, const auto&, const auto& stop, const auto& options) {
    on_snapshot(small_scene(5));
    on_snapshot(small_scene(6));
    // Control requests reach the host while the stream runs.
    transport::RuntimeControlRequest pause;
    pause.kind = kRuntimeControlPause;
    const transport::RuntimeControlResponse answer = options.control_handler(pause);
    EXPECT_TRUE(answer.accepted);
    EXPECT_EQ(answer.message, "runtime paused");
    EXPECT_EQ(answer.revision, 6u);
    EXPECT_TRUE(answer.request_id.empty());
    gate.wait();
    return stop->load() || true;
  };
  live_updates.add_session(first);
  start_runtime_stream("127.0.0.1:50051", "demo/scene.usda", "");
  // The pause request follows the second snapshot on the stream thread: wait for both.
  ASSERT_TRUE(eventually(
      [&] { return with_lock([](RuntimeAppState& s) { return s.known_revision == 6 && s.runtime_paused; }); }));
  EXPECT_EQ(status(), "Connected");
  EXPECT_EQ(loaded_reports(), std::vector<std::string>{"127.0.0.1:50051|demo/scene.usda"});
  live_updates.locked([&] {
    EXPECT_EQ(live_updates.last_options.runtime_id, "player-1");
    EXPECT_EQ(live_updates.last_options.runtime_instance_id, "player-1-77");
    EXPECT_EQ(live_updates.last_options.auth_token, "token-abc");
    EXPECT_EQ(live_updates.last_options.connect_timeout_ms, 5000);
    EXPECT_EQ(live_updates.last_options.scene_timeout_ms, 15000);
    EXPECT_FALSE(live_updates.last_options.updates_only);
    return 0;
  });
  with_lock([](RuntimeAppState& s) {
    EXPECT_TRUE(s.runtime_paused);
    EXPECT_TRUE(s.world.runtime_paused());
    return 0;
  });
  gate.release();
}

TEST_F(StreamThreads, FailureBeforeAnySnapshotIsReportedAndRetriedWithBackOff) {
  live_updates.add_session(session({}, transport::StreamFailure{14, "", "connection refused"}));
  Gate& gate = new_gate();
  Session second;
  second.run = [&](const auto&, const auto&, const auto&, const auto&, const auto&, const auto&) {
    gate.wait();
    return true;
  };
  live_updates.add_session(second);
  const auto started = std::chrono::steady_clock::now();
  start_runtime_stream("10.0.0.9:50051", "demo/scene.usda", "");
  ASSERT_TRUE(eventually([&] { return !failure_reports().empty(); }));
  EXPECT_EQ(failure_reports(), std::vector<std::string>{"request_failed|connection refused"});
  EXPECT_TRUE(eventually([&] { return status() == "Connection failed: connection refused"; }, std::chrono::milliseconds(500)));
  EXPECT_EQ(scene_word(), "searching");
  ASSERT_TRUE(eventually([&] { return live_updates.locked([&] { return live_updates.stream_calls; }) == 2; }));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(700));
  EXPECT_EQ(status(), "Connecting to 10.0.0.9:50051");
  EXPECT_EQ(scene_word(), "connecting");
  gate.release();
}

TEST_F(StreamThreads, RevisionGapResynchronizesAtOnceWithoutAReport) {
  live_updates.add_session(session({small_scene(1)}, transport::StreamFailure{0, "revision_gap", "patch 4 missing"}));
  Gate& gate = new_gate();
  Session second;
  second.run = [&](const auto& on_snapshot, const auto&, const auto&, const auto&, const auto&, const auto&) {
    on_snapshot(small_scene(9));
    gate.wait();
    return true;
  };
  live_updates.add_session(second);
  const auto started = std::chrono::steady_clock::now();
  start_runtime_stream("127.0.0.1:50051", "demo/scene.usda", "");
  ASSERT_TRUE(eventually([&] { return with_lock([](RuntimeAppState& s) { return s.known_revision == 9; }); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
  EXPECT_TRUE(failure_reports().empty());
  // Once per attempt; the second report may follow the revision by a moment.
  EXPECT_TRUE(eventually([&] { return loaded_reports().size() == 2u; }));
  EXPECT_EQ(loaded_reports().size(), 2u);
  gate.release();
}

TEST_F(StreamThreads, CleanEndShowsDisconnectedAndFailureAfterSnapshotIsNotReported) {
  live_updates.add_session(session({}));  // ends cleanly at once
  start_runtime_stream("127.0.0.1:50051", "demo/scene.usda", "");
  ASSERT_TRUE(eventually([&] { return status() == "Disconnected"; }));
  EXPECT_EQ(scene_word(), "disconnected");
  stop_streams();
  join_streams();

  live_updates.add_session(session({small_scene(2)}, transport::StreamFailure{13, "internal", ""}));
  start_runtime_stream("127.0.0.1:50051", "demo/scene.usda", "");
  ASSERT_TRUE(eventually([&] { return status() == "Connection failed"; }));
  EXPECT_TRUE(failure_reports().empty());
}

TEST_F(StreamThreads, ReplacedStreamGoesStaleAndLeavesTheNewOneRunning) {
  Gate& late = new_gate();
  std::atomic<bool> old_returned{false};
  Session old_session;
  old_session.run = [&](const auto& on_snapshot, const auto&, const auto&, const auto&, const auto&, const auto&) {
    late.wait();
    on_snapshot(small_scene(100));  // arrives after the replacement
    old_returned = true;
    return true;
  };
  live_updates.add_session(old_session);
  start_runtime_stream("old:1", "demo/old.usda", "");
  ASSERT_TRUE(eventually([&] { return live_updates.locked([&] { return live_updates.stream_calls; }) == 1; }));

  live_updates.add_session(session({small_scene(3)}, transport::StreamFailure{0, "", "x"}));
  start_runtime_stream("new:2", "demo/new.usda", "");
  ASSERT_TRUE(eventually([&] { return with_lock([](RuntimeAppState& s) { return s.known_revision == 3; }); }));
  late.release();
  ASSERT_TRUE(eventually([&] { return old_returned.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  with_lock([](RuntimeAppState& s) {
    EXPECT_EQ(s.known_revision, 3u) << "a stale stream's snapshot was applied";
    EXPECT_EQ(s.scene_path, "demo/new.usda");
    return 0;
  });
  EXPECT_TRUE(state().runtime_stream_running.load());
}

TEST_F(StreamThreads, PatchesAndPreviewsGoThroughTheHostAndPreviewsCanBeOff) {
  Gate& gate = new_gate();
  std::vector<bool> patch_results;
  std::atomic<bool> delivered{false};  // everything above has been handed to the host
  Session s;
  s.run = [&](const auto& on_snapshot, const auto& on_patch, const auto& on_preview, const auto&, const auto&,
              const auto&) {
    on_snapshot(small_scene(1));
    LiveEditPatch good;
    good.base_revision = 1;
    good.revision = 2;
    good.replace_components.push_back({id_of("Box"), transform_record(1, 0, 0)});
    LiveEditPatch gap = good;
    gap.base_revision = 5;
    gap.revision = 6;
    patch_results = {on_patch(good), on_patch(gap)};
    AuthoringPreviewPatch preview;
    preview.session_id = "remote";
    preview.source_client_id = "other";
    preview.base_revision = 2;
    preview.sequence = 1;
    preview.replace_components.push_back({id_of("Box"), transform_record(4, 0, 0)});
    on_preview(preview);
    delivered = true;
    gate.wait();
    return true;
  };
  live_updates.add_session(s);
  with_lock([](RuntimeAppState& st) {
    st.authoring_previews_enabled = false;
    return 0;
  });
  start_runtime_stream("127.0.0.1:50051", "demo/scene.usda", "");
  ASSERT_TRUE(eventually([&] { return delivered.load(); }, std::chrono::seconds(30)));
  EXPECT_EQ(status(), "Out of sync");
  EXPECT_EQ(patch_results, (std::vector<bool>{true, false}));
  with_lock([](RuntimeAppState& st) {
    EXPECT_TRUE(st.active_previews.empty());
    EXPECT_EQ(st.known_revision, 2u);
    return 0;
  });
  gate.release();
}

TEST_F(StreamThreads, FailureWhileApplyingEndsTheAttemptAndReleasesTheLock) {
  Session broken;
  broken.run = [&](const auto& on_snapshot, const auto& on_patch, const auto&, const auto&, const auto&, const auto&) {
    on_snapshot(SceneBuilder()
                    .revision(1)
                    .entity("Body", std::nullopt,
                            {transform_record(0, 0, 0), render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1}),
                             nalvo::test::box_body_record(1)})
                    .build());
    LiveEditPatch patch;
    patch.base_revision = 1;
    patch.revision = 2;
    patch.replace_components.push_back({id_of("Body"), record("RenderShape", Bytes{9})});
    on_patch(patch);  // throws out of the client, as a real client's callback would
    return true;
  };
  live_updates.add_session(broken);
  Gate& gate = new_gate();
  Session next;
  next.run = [&](const auto& on_snapshot, const auto&, const auto&, const auto&, const auto&, const auto&) {
    on_snapshot(small_scene(7));
    gate.wait();
    return true;
  };
  live_updates.add_session(next);
  start_runtime_stream("127.0.0.1:50051", "demo/scene.usda", "");
  ASSERT_TRUE(eventually([&] { return status().rfind("Connection failed: applying a live edit failed: ", 0) == 0; }));
  // The lock is free and the next attempt brings a fresh snapshot.
  ASSERT_TRUE(eventually([&] { return with_lock([](RuntimeAppState& s) { return s.known_revision == 7; }); }));
  EXPECT_TRUE(failure_reports().empty()) << "a snapshot had arrived in the failed attempt";
  gate.release();
}

TEST_F(StreamThreads, ToolStreamEditsInstancedPathsOnlyInToolMode) {
  transport::ToolStageChanged change;
  auto op = [](std::uint32_t kind, std::string path, bool instanceable = false) {
    transport::PrimEditOperation o;
    o.kind = kind;
    o.source_path = std::move(path);
    o.instanceable = instanceable;
    return o;
  };
  change.prim_operations = {op(7, "/World/Car", true), op(7, "/World/Tree", true), op(3, "/World/Lamp"),
                            op(0, "/World/New"), op(7, "/World/Tree", false)};
  live_updates.tool_changes = {change};
  with_lock([](RuntimeAppState& s) {
    s.instanced_prim_paths = {"/World/Lamp", "/World/Lamp/Bulb", "/World/Lamppost"};
    return 0;
  });

  start_tool_stream_if_needed(false);  // player mode: nothing starts
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(live_updates.locked([&] { return live_updates.tool_stream_calls; }), 0);

  with_lock([](RuntimeAppState& s) {
    s.tool_mode = true;
    return 0;
  });
  start_tool_stream_if_needed(false);
  start_tool_stream_if_needed(false);  // one is running already
  ASSERT_TRUE(eventually([&] {
    return with_lock([](RuntimeAppState& s) { return s.instanced_prim_paths.count("/World/Car") == 1; });
  }));
  EXPECT_EQ(live_updates.locked([&] { return live_updates.tool_stream_calls; }), 1);
  with_lock([](RuntimeAppState& s) {
    EXPECT_EQ(s.instanced_prim_paths, (std::unordered_set<std::string>{"/World/Car", "/World/Lamppost"}));
    return 0;
  });
}

TEST_F(StreamThreads, NewSceneOrWorkspaceDropsInstancedPathsButANewAddressDoesNot) {
  with_lock([](RuntimeAppState& s) {
    s.scene_path = "demo/a.usda";
    s.instanced_prim_paths = {"/World/Car"};
    return 0;
  });
  start_runtime_stream("other:1", "demo/a.usda", "");
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.instanced_prim_paths.size(); }), 1u);
  start_runtime_stream("other:1", "demo/a.usda", "feature");
  EXPECT_EQ(with_lock([](RuntimeAppState& s) { return s.instanced_prim_paths.size(); }), 0u);
  EXPECT_EQ(status(), "Connecting to other:1");
}

}  // namespace
}  // namespace nalvo::runtime::testing
