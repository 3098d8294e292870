// The client against the local demo service on loopback: the runtime update stream with its
// snapshot, live edits, previews and control requests, the faults the service can inject,
// and the authoring and tool calls.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "demo_service.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/transport/grpc_client.h"

namespace nalvo::transport {
namespace {

using namespace std::chrono_literals;

// The scene every service in these tests starts from: revision 1 and two entities with a default
// Transform. The expected revisions below count from here, so the first accepted edit gives 2.
CookedSceneSnapshot small_scene() {
  CookedSceneSnapshot scene;
  scene.revision = 1;
  for (const char* path : {"/World/Crate", "/World/Ball"}) {
    CookedEntity entity;
    entity.entity_path = path;
    entity.entity_id = make_stable_entity_id(path);
    entity.components.push_back({make_component_type_id("Transform"), encode_transform_payload(Transform{})});
    scene.entities.push_back(entity);
  }
  return scene;
}

// Runs a demo service on small_scene for the scope of a test. config is static because the
// constructor needs it before the service member exists, and because some tests take the
// configuration alone and alter it.
struct Service {
  vesk::demo::DemoService service;
  explicit Service(std::string token = "") : service(config(std::move(token))) {}
  static vesk::demo::DemoServiceConfig config(std::string token) {
    vesk::demo::DemoServiceConfig c;
    c.snapshot = small_scene();
    c.http_port = -1;
    c.required_token = std::move(token);
    return c;
  }
  const std::string& address() const { return service.grpc_address(); }
};

// Builds one edit that sets an entity's translation to (x, 0, 0). The path is not checked here, so
// a test can also name an entity that the scene lacks.
ComponentEditOperation move_to(const std::string& path, double x) {
  ComponentEditOperation op;
  op.kind = 3;
  op.entity_path = path;
  op.component_type = "Transform";
  op.property_name = "translation";
  op.number_values = {x, 0, 0};
  return op;
}

// What one stream attempt saw.
struct Seen {
  // The stream's callbacks write these fields while the test thread reads them, so both sides hold
  // this mutex as long as the attempt runs.
  std::mutex mutex;
  std::vector<std::uint64_t> snapshots;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edits;  // base, revision
  std::vector<std::string> previews;
  std::vector<StreamFailure> failures;
  // Where the receiver stands: set by a snapshot and moved on by each edit it accepts. The next
  // edit must name this revision as its base.
  std::uint64_t revision = 0;
};

// Runs one attempt on a thread, applying edits only in order as the runtime host does.
struct Attempt {
  Seen seen;
  // Shared with the stream call, so raising it from the test thread ends the attempt.
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Set after result is written, so a thread that has seen true here may read result without a
  // lock.
  std::atomic<bool> finished{false};
  bool result = false;
  // Started in the constructor's body, after all the members that its lambda uses have been
  // constructed.
  std::thread thread;

  Attempt(const std::string& address, RuntimeStreamOptions options = {}) {
    // The address and options are captured by copy: they may be temporaries, such as a string made
    // from a literal, that are gone before the thread reads them.
    thread = std::thread([this, address, options] {
      result = stream_runtime_updates(
          address, "Scenes/Main.usda",
          [this](const CookedSceneSnapshot& s) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.snapshots.push_back(s.revision);
            seen.revision = s.revision;
          },
          [this](const LiveEditPatch& p) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            // Returning false tells the stream that the edit was not applied, and nothing is
            // recorded. At revision 2 a patch from 2 to 3 is taken, while one from 3 to 4 is
            // refused and leaves the revision at 2.
            if (p.base_revision != seen.revision) return false;
            seen.edits.emplace_back(p.base_revision, p.revision);
            seen.revision = p.revision;
            return true;
          },
          [this](const AuthoringPreviewPatch& p) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.previews.push_back(p.session_id);
          },
          stop, false,
          [this](const StreamFailure& f) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.failures.push_back(f);
          },
          "main", options);
      finished = true;
    });
  }
  ~Attempt() {
    // The stop comes before the join, so a test that leaves early through a failed ASSERT does not
    // wait on a stream that is still open. Destroying a thread that was not joined would end the
    // process.
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
  // Polls the condition every 5 ms and gives false once the limit has passed. The condition runs
  // with seen.mutex held, so it must not lock that mutex itself, nor may the caller hold it.
  template <typename Condition>
  bool wait(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        // Released before the sleep, so the callbacks can record something between two checks.
        std::lock_guard<std::mutex> lock(seen.mutex);
        if (condition(seen)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Uses wait for its time limit. A true result means the stream call has returned; the thread
  // itself is joined only by the destructor.
  bool wait_finished(std::chrono::milliseconds limit = 20s) {
    return wait([this](Seen&) { return finished.load(); }, limit);
  }
};

// A service started on a port another service already holds must fail, not share it: with a
// shared port the kernel hands each connection to either one, so a player and an editor can
// meet different services and the player never sees the edits the other one applied.
TEST(LiveService, ASecondServiceOnATakenPortIsRefused) {
  vesk::demo::DemoServiceConfig first_config = Service::config("");
  // With port 0 the system picks a free port, and the check below makes sure that the service
  // reports the real one.
  first_config.http_port = 0;
  vesk::demo::DemoService first(first_config);
  ASSERT_GT(first.http_port(), 0);

  vesk::demo::DemoServiceConfig same_grpc = Service::config("");
  same_grpc.grpc_address = first.grpc_address();
  EXPECT_THROW(vesk::demo::DemoService second(same_grpc), std::runtime_error);

  // Here only the HTTP port is taken from the first service, so this start fails on a different
  // listener than the one before.
  vesk::demo::DemoServiceConfig same_http = Service::config("");
  same_http.http_port = first.http_port();
  EXPECT_THROW(vesk::demo::DemoService second(same_http), std::runtime_error);

  // The first service still answers: a submit lands on it and its stream carries the edit.
  Attempt attempt(first.grpc_address());
  ASSERT_TRUE(attempt.wait([](Seen& seen) { return !seen.snapshots.empty(); }));
  const SubmitEditResult ack =
      submit_component_operations(first.grpc_address(), 0, {move_to("/World/Ball", 2)}, "editor", "", {});
  ASSERT_TRUE(ack.accepted) << ack.message;
  // The revision waited for comes from the submit's answer, so the stream and the submit must have
  // reached the same service.
  EXPECT_TRUE(attempt.wait([&](Seen& seen) { return seen.revision == ack.revision; }));
}

TEST(LiveService, SnapshotThenEditsInOrderAndAStopEndsCleanly) {
  Service service;
  Attempt attempt(service.address());
  // The snapshot has to come first: an edit accepted before it would already be part of the
  // snapshot and not arrive as an edit.
  ASSERT_TRUE(attempt.wait([](Seen& s) { return !s.snapshots.empty(); }));
  for (int i = 1; i <= 5; ++i) {
    const SubmitEditResult ack =
        submit_component_operations(service.address(), 0, {move_to("/World/Crate", i)}, "test", "", {});
    ASSERT_TRUE(ack.accepted) << ack.message;
    // The snapshot is revision 1 and each accepted edit adds one, so the first submit gives 2 and
    // the fifth gives 6.
    EXPECT_EQ(ack.revision, 1u + i);
  }
  // An ack does not prove that the stream has delivered the edit, so the test waits for all five
  // before it raises the stop.
  ASSERT_TRUE(attempt.wait([](Seen& s) { return s.edits.size() == 5; }));
  attempt.stop->store(true);
  ASSERT_TRUE(attempt.wait_finished());
  EXPECT_TRUE(attempt.result);
  std::lock_guard<std::mutex> lock(attempt.seen.mutex);
  // The expected pairs of base and revision run from (1, 2) to (5, 6), each base being the
  // revision before it.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(attempt.seen.edits[i], std::make_pair(1 + i, 2 + i));
  EXPECT_TRUE(attempt.seen.failures.empty());
}

// Each fault ends the attempt with its diagnostic; the next attempt starts from a snapshot
// that already holds every accepted edit, so nothing is applied twice or lost.
TEST(LiveService, FaultsEndTheAttemptWithTheirDiagnostic) {
  struct Case {
    const char* name;
    vesk::demo::DemoFaults faults;
    const char* code;
    const char* message_part;
  };
  // Each of the three carries one fault, set to 1 so that it strikes a single message.
  vesk::demo::DemoFaults damaged, skipped, oversized;
  damaged.damage_next = 1;
  skipped.skip_next = 1;
  oversized.oversize_next = 1;
  // Each row gives a fault, the exact code it must end with and a part of the message, so the rest
  // of the wording may change freely.
  const Case cases[] = {
      {"damaged", damaged, "server_error", "damaged message"},
      {"out of order", skipped, "revision_gap", "revision gap"},
      {"oversized", oversized, "request_failed", "larger than max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case starts again at revision 1, so the same numbers hold in all
    // three.
    Service service;
    Attempt first(service.address());
    ASSERT_TRUE(first.wait([](Seen& s) { return !s.snapshots.empty(); }));
    // A good edit first takes the receiver to revision 2, which lets the checks below show that
    // the fault left it there.
    ASSERT_TRUE(submit_component_operations(service.address(), 0, {move_to("/World/Ball", 1)}, "t", "", {}).accepted);
    ASSERT_TRUE(first.wait([](Seen& s) { return s.edits.size() == 1; }));
    // Set only after the first edit has arrived, so that the fault strikes the next one.
    service.service.set_faults(c.faults);
    // The service still accepts this edit as revision 3; the fault harms only its delivery on the
    // stream.
    ASSERT_TRUE(submit_component_operations(service.address(), 0, {move_to("/World/Ball", 2)}, "t", "", {}).accepted);
    ASSERT_TRUE(first.wait_finished());
    EXPECT_FALSE(first.result);
    {
      std::lock_guard<std::mutex> lock(first.seen.mutex);
      ASSERT_EQ(first.seen.failures.size(), 1u);
      EXPECT_EQ(first.seen.failures[0].code, c.code);
      EXPECT_NE(first.seen.failures[0].message.find(c.message_part), std::string::npos) << first.seen.failures[0].message;
      EXPECT_EQ(first.seen.edits.size(), 1u) << "the faulty message was not applied";
      EXPECT_EQ(first.seen.revision, 2u);
    }
    Attempt second(service.address());
    ASSERT_TRUE(second.wait([](Seen& s) { return !s.snapshots.empty(); }));
    std::lock_guard<std::mutex> lock(second.seen.mutex);
    // Revision 1 is the scene, 2 the good edit and 3 the edit whose delivery failed in the first
    // attempt.
    EXPECT_EQ(second.seen.snapshots.front(), 3u) << "the fresh snapshot holds the edit";
  }
}

// Walks through the ways an attempt can fail before or after its snapshot. The attempts sit in
// scopes of their own, so each thread is joined before the next attempt starts.
TEST(LiveService, DroppedStreamsLateScenesAndRefusedTokens) {
  Service service;
  {
    Attempt attempt(service.address());
    ASSERT_TRUE(attempt.wait([](Seen& s) { return !s.snapshots.empty(); }));
    service.service.drop_streams();
    ASSERT_TRUE(attempt.wait_finished());
    EXPECT_FALSE(attempt.result);
    ASSERT_EQ(attempt.seen.failures.size(), 1u);
    EXPECT_EQ(attempt.seen.failures[0].code, "network_unavailable");
    // 14 is the gRPC status UNAVAILABLE.
    EXPECT_EQ(attempt.seen.failures[0].status_code, 14);
  }
  {
    vesk::demo::DemoFaults faults;
    faults.withhold_snapshot = true;
    service.service.set_faults(faults);
    RuntimeStreamOptions options;
    // The expected message speaks of whole seconds, so a limit of 300 ms appears there as 1.
    options.scene_timeout_ms = 300;
    Attempt attempt(service.address(), options);
    ASSERT_TRUE(attempt.wait_finished());
    EXPECT_FALSE(attempt.result);
    ASSERT_EQ(attempt.seen.failures.size(), 1u);
    EXPECT_EQ(attempt.seen.failures[0].code, "scene_load_timeout");
    EXPECT_EQ(attempt.seen.failures[0].message,
              "Vesk connected, but the server did not send the scene within 1 seconds. Retrying from a fresh stream.");
    service.service.set_faults({});
  }
  // The connect wait's message keeps its words and then says what failed at the address.
  const struct {
    const char* address;
    const char* reason;
  } unreachable[] = {
      {"127.0.0.1:1", "127.0.0.1:1 refused the connection: nothing listens there."},
      {"grpc://nowhere.invalid:50051", "The host nowhere.invalid was not found."},
  };
  for (const auto& c : unreachable) {
    SCOPED_TRACE(c.address);
    RuntimeStreamOptions options;
    // A limit of zero keeps the test short; the message still names 1 second.
    options.connect_timeout_ms = 0;
    Attempt attempt(c.address, options);
    ASSERT_TRUE(attempt.wait_finished());
    ASSERT_EQ(attempt.seen.failures.size(), 1u);
    EXPECT_EQ(attempt.seen.failures[0].code, "network_unavailable");
    EXPECT_EQ(attempt.seen.failures[0].message,
              std::string("Vesk could not establish its secure realtime connection within 1 seconds. Retrying with a "
                          "fresh connection. ") +
                  c.reason);
  }
  // An address where a connection opens but no service speaks is not given a reason.
  {
    // A bare listening socket: the kernel completes the TCP connection without any accept, but
    // nothing answers on it. There is then neither a refusal nor a missing host to report, and the
    // message ends without a reason.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t size = sizeof local;
    // The port was left at 0 for the system to choose, so the real one is read back here. It is in
    // network byte order, hence the ntohs below.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size), 0);
    RuntimeStreamOptions options;
    options.connect_timeout_ms = 0;
    Attempt attempt("127.0.0.1:" + std::to_string(ntohs(local.sin_port)), options);
    // The listener stays open until the attempt has ended; closed earlier, the address would
    // refuse connections and the message would gain a reason.
    ASSERT_TRUE(attempt.wait_finished());
    ::close(listener);
    ASSERT_EQ(attempt.seen.failures.size(), 1u);
    EXPECT_EQ(attempt.seen.failures[0].message,
              "Vesk could not establish its secure realtime connection within 1 seconds. Retrying with a fresh "
              "connection.");
  }
  // This service asks for a token: the attempt without one ends with login_required, and the
  // attempt with the same token in its options receives the snapshot.
  Service guarded("secret");
  {
    Attempt attempt(guarded.address());
    ASSERT_TRUE(attempt.wait_finished());
    ASSERT_EQ(attempt.seen.failures.size(), 1u);
    EXPECT_EQ(attempt.seen.failures[0].code, "login_required");
  }
  {
    RuntimeStreamOptions options;
    options.auth_token = "secret";
    Attempt attempt(guarded.address(), options);
    ASSERT_TRUE(attempt.wait([](Seen& s) { return !s.snapshots.empty(); }));
  }
  // The flag is already raised when the call starts, so the call must report success without
  // reaching a handler. Each handler given adds to calls, and the count has to stay at 0.
  StopFlag stopped = std::make_shared<std::atomic<bool>>(true);
  int calls = 0;
  EXPECT_TRUE(stream_runtime_updates(
      guarded.address(), "Scenes/Main.usda", [&](const CookedSceneSnapshot&) { ++calls; },
      [&](const LiveEditPatch&) { return ++calls > 0; }, nullptr, stopped, true, [&](const StreamFailure&) { ++calls; },
      "main", {}));
  EXPECT_EQ(calls, 0);
}

TEST(LiveService, ControlRequestsPreviewsAndToolEvents) {
  Service service;
  RuntimeStreamOptions options;
  options.runtime_id = "player-1";
  options.runtime_instance_id = "instance-1";
  // Answers control requests that reach this stream. The echoed max_entities shows that the
  // request's fields arrived, and the throw for kind 7 shows what the sender sees when a handler
  // fails.
  options.control_handler = [](const RuntimeControlRequest& request) {
    RuntimeControlResponse response;
    if (request.kind == 7) throw std::runtime_error("cannot step now");
    response.accepted = true;
    response.json = "{\"entities\":" + std::to_string(request.max_entities) + "}";
    response.scene_uri = "handler-scene";
    return response;
  };
  Attempt attempt(service.address(), options);
  // The snapshot proves that the stream is open, and the runtime list and the control requests
  // below depend on that stream.
  ASSERT_TRUE(attempt.wait([](Seen& s) { return !s.snapshots.empty(); }));

  const auto runtimes = list_runtimes(service.address(), "Scenes/Main.usda", "main", "");
  ASSERT_EQ(runtimes.size(), 1u);
  // The ids come from the options, the scene and workspace from the stream call that Attempt
  // makes.
  EXPECT_EQ(runtimes[0], (RuntimeDescriptor{"player-1", "instance-1", "Scenes/Main.usda", "main"}));

  RuntimeControlRequest query;
  query.request_id = "q1";
  query.runtime_id = "player-1";
  query.max_entities = 7;
  RuntimeControlResponse answer = send_runtime_control(service.address(), query, "");
  EXPECT_TRUE(answer.accepted);
  EXPECT_EQ(answer.json, "{\"entities\":7}");
  EXPECT_EQ(answer.scene_uri, "Scenes/Main.usda") << "the stream's scene, not the handler's";
  EXPECT_EQ(answer.runtime_instance_id, "instance-1");
  query.request_id = "q2";
  query.kind = 7;
  answer = send_runtime_control(service.address(), query, "");
  EXPECT_FALSE(answer.accepted);
  // The exception does not end the stream: its text comes back behind a fixed prefix in a refused
  // answer, and the preview below still arrives on the same attempt.
  EXPECT_EQ(answer.message, "runtime control failed: cannot step now");
  // Only the runtime id changes, so the request keeps its id q2. The refused answer carries both
  // ids, which lets a caller match it to its request even though no such runtime exists.
  query.runtime_id = "nobody";
  answer = send_runtime_control(service.address(), query, "");
  EXPECT_FALSE(answer.accepted);
  EXPECT_EQ(answer.request_id, "q2");
  EXPECT_EQ(answer.runtime_id, "nobody");

  AuthoringPreviewPatch preview;
  preview.session_id = "drag-1";
  EXPECT_TRUE(submit_authoring_preview(service.address(), preview).accepted);
  ASSERT_TRUE(attempt.wait([](Seen& s) { return s.previews.size() == 1; }));
  // A service that cannot be reached gives an empty list, not an exception.
  EXPECT_TRUE(list_runtimes("127.0.0.1:1", "", "", "").empty());

  // Tool state: a selection and a project change reach the tool stream, in order.
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Guards selections and changes, which the handlers fill while the test thread looks at them.
  std::mutex mutex;
  std::vector<ToolSelection> selections;
  std::vector<ToolProjectChanged> changes;
  bool tool_result = false;
  // stream_tool_state blocks until it is stopped, so it needs a thread of its own. Its result is
  // read only after the join.
  std::thread tools([&] {
    tool_result = stream_tool_state(
        service.address(), "viewer",
        [&](const ToolSelection& s) {
          std::lock_guard<std::mutex> lock(mutex);
          selections.push_back(s);
        },
        [](const ToolStageChanged&) {},
        [&](const ToolProjectChanged& c) {
          std::lock_guard<std::mutex> lock(mutex);
          changes.push_back(c);
        },
        stop, "", "");
  });
  // The tool stream is open once a submitted selection comes back.
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool arrived = false;
  // A selection sent before the stream is open may not come back, so the same one is sent again
  // until one arrives. Several may arrive in the end, and the checks below therefore look only at
  // the first.
  while (!arrived && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(submit_tool_selection(service.address(), "editor", std::vector<std::string>{"", "/World/Ball", ""}, 4,
                                      "Editor", "#ff0000", "Scenes/Main.usda", "", "")
                    .accepted);
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> lock(mutex);
    arrived = !selections.empty();
  }
  ASSERT_TRUE(arrived);
  // The stream is known to be open by now, so this is sent once and exactly one change is
  // expected. The empty domain name is dropped before sending.
  ASSERT_TRUE(submit_tool_project_changed(service.address(), "editor", 5, {"", "assets"}, "Scenes/Main.usda", "main").accepted);
  const auto until_change = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until_change) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!changes.empty()) break;
  }
  // The stop has to precede the join, since the stream would otherwise stay open. A stopped stream
  // returns true, which the next check relies on.
  stop->store(true);
  tools.join();
  EXPECT_TRUE(tool_result);
  ASSERT_FALSE(selections.empty());
  EXPECT_EQ(selections[0].entity_path, "/World/Ball");
  // The two empty strings around the path were dropped by the submit, so the list holds one path
  // and the id is made from it.
  EXPECT_EQ(selections[0].entity_paths, std::vector<std::string>{"/World/Ball"});
  EXPECT_EQ(selections[0].entity_id, make_stable_entity_id("/World/Ball").value);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].domains, std::vector<std::string>{"assets"});
}

TEST(LiveService, AuthoringSubmitsAnswerAsValues) {
  Service service;
  // An empty list is answered without a call: the base revision 41 comes back unchanged, although
  // the service stands at 1.
  const SubmitEditResult empty = submit_component_operations(service.address(), 41, {}, "t", "", {});
  EXPECT_FALSE(empty.accepted);
  EXPECT_EQ(empty.revision, 41u);
  EXPECT_EQ(empty.message, "no component operations");
  EXPECT_EQ(service.service.revision(), 1u) << "nothing was sent";

  ComponentEditSession session(service.address());
  EXPECT_TRUE(session.wait_until_ready(5000));
  EXPECT_TRUE(session.open_scene("Scenes/Main.usda", "c", "main", false, false, "").accepted);
  // The service's refusal arrives as a value with its reason in the message, and the session stays
  // usable for the next request.
  const SubmitEditResult refused = session.submit(1, move_to("/World/Nothing", 1), "t", "", {});
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.message, "no entity /World/Nothing");
  // The only edit submitted so far was refused, so no accepted edit precedes this history request.
  EXPECT_FALSE(session.submit_history(1, false, "t", "", {}).accepted);

  const SubmitEditResult unreachable = submit_component_operation("127.0.0.1:1", 3, move_to("/World/Ball", 1), "t", "", {});
  EXPECT_FALSE(unreachable.accepted);
  // A call that fails gives revision 0 and not the base of 3 that was passed in, unlike the empty
  // list above.
  EXPECT_EQ(unreachable.revision, 0u);
  EXPECT_FALSE(unreachable.message.empty());

  // Numbers are written without trailing zeros: 1.0 gives 1, 2.5 stays as it is and a third is
  // rounded to 0.333333.
  EXPECT_EQ(float3_string({1.0f, 2.5f, 1.0f / 3.0f}), "1,2.5,0.333333");
  EXPECT_EQ(float3_string({0, 0, 0}), "0,0,0");
}

}  // namespace
}  // namespace nalvo::transport
