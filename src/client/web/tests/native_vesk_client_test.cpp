/*
 * Tests the native client's web calls: how answers turn into issues, how a runtime address is
 * resolved, what the requests contain and when the token is held back. Tests that need a service
 * start a WebPeer, give it an answer for a path, make a call whose callback fills an Outcome, wait
 * in get(), and then compare the requests the peer kept in order of arrival. Refusals made before
 * sending are caught with a plain flag, since they answer inside the call. The last test checks
 * web_url_may_carry_token directly.
 */
#include "nalvo/client/native_vesk_client.h"

#include <gtest/gtest.h>
#include "web_peer.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nalvo/client/connection_state.h"
#include "nalvo/client/service_settings.h"

namespace nalvo::runtime {
namespace {

using nalvo::testing::WebPeer;

using nlohmann::json;
// An upper limit, not a delay: wait_for returns as soon as the callback has run.
constexpr auto kWait = std::chrono::seconds(30);

// Waits for the one callback of a call; `synchronous` tells whether it ran before the call returned.
template <typename... Args>
struct Outcome {
  // Good for one call: a second callback would make set_value throw, and a second get() would make
  // get_future throw. Make a new Outcome for each request.
  std::promise<std::tuple<Args...>> promise;
  // Taken where the Outcome is built, so build it on the thread that makes the call.
  std::thread::id caller = std::this_thread::get_id();
  bool synchronous = false;
  std::function<void(Args...)> callback() {
    // Holds a pointer to this Outcome, which therefore has to stay in place until the callback has
    // run.
    return [this](Args... args) {
      // Written before set_value, so the thread that comes back from get() sees the final flag
      // without a lock.
      synchronous = std::this_thread::get_id() == caller;
      promise.set_value(std::tuple<Args...>(std::move(args)...));
    };
  }
  std::tuple<Args...> get() {
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    return future.get();
  }
};

// The rows fix an order of precedence: a network failure beats body and status, a known code in
// the body beats the status, then the status decides, and what remains becomes kind 9. So
// project_not_found gives 5 with status 400, but 6 when the network flag is set.
TEST(NativeVeskIssueTest, AnswersBecomeTheIssueOfTheirKind) {
  struct Case {
    const char* name;
    std::string body;
    long status;
    bool network;
    std::uint32_t kind;
    std::string title;
    std::uint32_t primary;
    std::string primary_label;
    std::string secondary_label;
  };
  const std::string pending = "Your access request is pending. Choose another project while you wait for the owner to approve it.";
  const std::vector<Case> cases = {
      {"denied and pending",
       R"({"code":"project_access_denied","project":{"id":"p1","name":"Harbor","requestStatus":"pending"}})", 403,
       false, 4, "Harbor needs permission", 0, "Access Requested", "Choose Another Project"},
      {"denied, not requested", R"({"code":"project_access_denied","project":{"id":"p1","name":"Harbor"}})", 403,
       false, 4, "Harbor needs permission", 3, "Request Access", "Choose Another Project"},
      {"401 without body", "", 401, false, 3, "Sign in to Vesk", 1, "Sign in", ""},
      {"no answer at all", "", 0, false, 9, "Vesk could not complete that request", 2, "Retry", ""},
      {"network failure whatever the status", R"({"code":"project_not_found"})", 404, true, 6,
       "Vesk could not connect", 2, "Retry", ""},
      {"code wins over status", R"({"code":"project_not_found"})", 400, false, 5, "That project is unavailable", 4,
       "Choose Another Project", ""},
      {"not JSON", "<html>", 502, false, 7, "Vesk hit a server problem", 2, "Retry", ""},
      {"JSON that is no object", "[1,2]", 200, false, 9, "Vesk could not complete that request", 2, "Retry", ""},
      {"code of the wrong type", R"({"code":7})", 403, false, 4, "You need access to this project", 3,
       "Request Access", "Choose Another Project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NativeVeskIssue issue = native_vesk_issue(c.body, c.status, c.network);
    EXPECT_EQ(issue.kind, c.kind);
    EXPECT_EQ(issue.title, c.title);
    EXPECT_EQ(issue.primary_action, c.primary);
    EXPECT_EQ(issue.primary_label, c.primary_label);
    EXPECT_EQ(issue.secondary_label, c.secondary_label);
    // Compares two booleans: the pending text has to appear in the row labelled "Access Requested"
    // and must not turn up in another one.
    EXPECT_EQ(issue.message == pending, c.primary_label == "Access Requested");
  }
  // Relies on the pending row staying first in the table.
  const NativeVeskIssue denied = native_vesk_issue(cases[0].body, 403, false);
  EXPECT_EQ(denied.project_id, "p1");
  EXPECT_TRUE(denied.access_requested);
  EXPECT_EQ(denied.secondary_action, 4u);
}

TEST(NativeVeskIssueTest, KindsOutsideTheTableAreRequestFailed) {
  // A number without an entry, such as 12, still yields a filled issue, that of kind 9.
  EXPECT_EQ(native_vesk_issue_for_kind(12).kind, 9u);
  EXPECT_EQ(native_vesk_issue_for_kind(12).key, "request_failed");
  const NativeVeskIssue link = native_vesk_issue_for_kind(8);
  EXPECT_EQ(link.key, "invalid_link");
  EXPECT_EQ(link.primary_action, 0u);
  EXPECT_TRUE(link.blocking);
}

TEST(NativeVeskResolveTest, AnsweredAddressesFollowTheService) {
  struct Case {
    std::string answered, service, address, refused_host;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:50051", "https://studio.vesk.app", "grpcs://studio.vesk.app:443", ""},
      {"0.0.0.0:50051", "http://edit.example.com:8080", "grpc://edit.example.com:8080", ""},
      {"localhost:50051", "https://[2001:db8::1]:9443/x", "grpcs://[2001:db8::1]:9443", ""},
      {"0.0.0.0:50051", "http://127.0.0.1:8080", "0.0.0.0:50051", ""},
      {"grpc://[::1]:7000", "http://localhost:8080", "grpc://[::1]:7000", ""},
      {"grpcs://studio.vesk.app:443", "https://studio.vesk.app", "grpcs://studio.vesk.app:443", ""},
      {"evil.example.net:50051", "https://studio.vesk.app", "", "evil.example.net"},
      {"", "https://studio.vesk.app", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered + " from " + c.service);
    const RuntimeAddressAnswer a = resolved_runtime_address(c.answered, c.service);
    EXPECT_EQ(a.address, c.address);
    // An empty address alone is not a refusal: the last row, with nothing answered, expects both
    // strings to be empty.
    EXPECT_EQ(a.refusal.empty(), c.refused_host.empty());
    if (!c.refused_host.empty()) {
      EXPECT_NE(a.refusal.find(c.refused_host), std::string::npos) << a.refusal;
    }
  }
  for (const char* host : {"localhost", "LOCALHOST", "0.0.0.0", "::", "::1", "127.9.9.9"}) {
    EXPECT_TRUE(is_loopback_or_bind_host(host)) << host;
  }
  for (const char* host : {"", "128.0.0.1", "localhost.example.com", "::2", "127.evil.example", "127.0.0.1.example"}) {
    EXPECT_FALSE(is_loopback_or_bind_host(host)) << host;
  }
}

// Only a JSON true in "accepted" fills the target. A missing member or the text "true" gives kind
// 9, while a known code keeps its own kind, as 5 does for project_not_found.
TEST(NativeVeskResolveTest, AcceptedAnswersFillTheTargetAndOthersFail) {
  WebPeer peer;
  struct Case {
    const char* name;
    WebPeer::Answer answer;
    bool ok;
    std::uint32_t kind;
  };
  const std::vector<Case> cases = {
      {"accepted", {200, R"({"accepted":true,"address":"127.0.0.1:50999","scene":"Scenes/B.usda","project":"Boats"})"},
       true, 0},
      {"no accepted member", {200, R"({"address":"127.0.0.1:50999"})"}, false, 9},
      {"accepted false", {200, R"({"accepted":false,"code":"project_not_found"})"}, false, 5},
      {"accepted as text", {200, R"({"accepted":"true"})"}, false, 9},
      {"forbidden", {403, R"({"code":"project_access_denied"})"}, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply of the previous row, as the one peer serves the whole table; its list of
    // requests keeps growing.
    peer.answer("/api/deep-link", c.answer);
    nalvo::client::ClientTarget target;
    target.server_url = peer.url();
    target.project_id = "boat yard";
    target.workspace = "w1";
    target.scene = "old.usda";
    Outcome<NativeVeskIssue, std::optional<nalvo::client::ClientTarget>> outcome;
    native_vesk_resolve_deep_link(target, "", outcome.callback());
    auto [issue, resolved] = outcome.get();
    // Once a request has gone out, the callback runs on another thread, for refused answers too.
    EXPECT_FALSE(outcome.synchronous);
    EXPECT_EQ(issue.kind, c.kind);
    // Has to stop the test on a mismatch, because the optional is dereferenced below.
    ASSERT_EQ(resolved.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(resolved->address, "127.0.0.1:50999");
      // Taken from the end of the answered address, as the answer has no port member.
      EXPECT_EQ(resolved->port, 50999);
      EXPECT_EQ(resolved->scene, "Scenes/B.usda");
      EXPECT_EQ(resolved->workspace, "");  // missing in the answer: cleared
      EXPECT_EQ(resolved->project_name, "Boats");
      // Stays as requested, unlike the workspace: the answer's "project" is a name and goes to
      // project_name.
      EXPECT_EQ(resolved->project_id, "boat yard");
    }
  }
  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].method, "GET");
  // Compared after decoding, so the space in "boat yard" shows that the value was encoded
  // properly. Comparing the whole multimap also rules out extra parameters.
  EXPECT_EQ(seen[0].query, (std::multimap<std::string, std::string>{{"p", "boat yard"}, {"s", "old.usda"}, {"w", "w1"}}));
  EXPECT_EQ(seen[0].authorization, "");
}

TEST(NativeVeskClientTest, ListsAreReadCleanedAndCarryTheToken) {
  WebPeer peer;
  // Five entries shrink to two: the one without an id and the bare 7 are dropped, and the second
  // "b" loses to the first. The entry without a name takes its id as name, and "a" comes out ahead
  // of "b" although it was answered later.
  peer.answer("/api/projects",
              {200, R"({"projects":[{"id":"b","name":"beta","scene":"S.usda","role":"viewer"},{"name":"no id"},)"
                    R"({"id":"a","current":true},{"id":"b","name":"again"},7]})"});
  peer.answer("/api/workspaces", {200, R"({"accepted":true,"workspaces":[{"id":"w2","name":"Feature","parentId":"main"}]})"});
  Outcome<NativeVeskIssue, std::vector<nalvo::client::ProjectSummary>> projects;
  // The path and query of the given URL must not reach the service; the checks on seen[0] expect
  // the bare API path and no parameters.
  native_vesk_fetch_projects(peer.url() + "/ignored/path?q=1", "tok-1", projects.callback());
  auto [issue, list] = projects.get();
  EXPECT_EQ(issue.kind, 0u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].name, "a");
  EXPECT_TRUE(list[0].current);
  EXPECT_EQ(list[1], (nalvo::client::ProjectSummary{"b", "beta", "S.usda", "viewer", false}));

  Outcome<NativeVeskIssue, std::vector<nalvo::client::WorkspaceSummary>> workspaces;
  // The empty fourth argument is left out of the query, which carries just p.
  native_vesk_fetch_workspaces(peer.url(), "tok-1", "a", "", workspaces.callback());
  auto [wissue, wlist] = workspaces.get();
  EXPECT_EQ(wissue.kind, 0u);
  ASSERT_EQ(wlist.size(), 2u);  // "main" is always there; sorted by name
  EXPECT_EQ(wlist[0], (nalvo::client::WorkspaceSummary{"w2", "Feature", false, "main"}));
  EXPECT_EQ(wlist[1].id, "main");

  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/projects");
  EXPECT_TRUE(seen[0].query.empty());
  EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[1].query, (std::multimap<std::string, std::string>{{"p", "a"}}));
}

TEST(NativeVeskClientTest, FailedListsComeWithAnIssueAndNothingElse) {
  WebPeer peer;
  peer.answer("/api/projects", {200, "not json"});
  // A usable entry and still a failure: the workspace list needs "accepted" to be true, whereas
  // the project list above was read without that member.
  peer.answer("/api/workspaces", {200, R"({"workspaces":[{"id":"x"}]})"});
  Outcome<NativeVeskIssue, std::vector<nalvo::client::ProjectSummary>> projects;
  native_vesk_fetch_projects(peer.url(), "", projects.callback());
  auto [issue, list] = projects.get();
  EXPECT_EQ(issue.kind, 9u);
  EXPECT_TRUE(list.empty());
  Outcome<NativeVeskIssue, std::vector<nalvo::client::WorkspaceSummary>> workspaces;
  native_vesk_fetch_workspaces(peer.url(), "", "p", "", workspaces.callback());
  auto [wissue, wlist] = workspaces.get();
  EXPECT_EQ(wissue.kind, 9u);
  EXPECT_TRUE(wlist.empty());
}

// Bad arguments and withheld tokens end in kind 8 inside the call itself, so a caller must be
// ready for its callback to run before the function returns.
TEST(NativeVeskClientTest, EarlyFailuresAnswerAtOnceAndSendNothing) {
  WebPeer peer;
  const std::string good = peer.url();
  NativeRuntimeCommentDraft empty_body;
  NativeRuntimeCommentDraft draft;
  // A body gets this draft past the empty-body check, so its row fails because of the host and not
  // the text.
  draft.body = "hi";
  struct Case {
    const char* name;
    std::function<void(std::function<void(NativeVeskIssue)>)> call;
    bool token_refusal;
  };
  // Fits a handler that wants just the issue to each callback shape; the trailing pack swallows
  // the list, text or bytes that follow.
  const auto issue_only = [](auto done) { return [done](NativeVeskIssue i, auto&&...) { done(std::move(i)); }; };
  const std::vector<Case> cases = {
      {"projects, no URL", [&](auto done) { native_vesk_fetch_projects("not a url", "", issue_only(done)); }, false},
      {"projects, ftp URL", [&](auto done) { native_vesk_fetch_projects("ftp://h/x", "", issue_only(done)); }, false},
      {"workspaces, no project", [&](auto done) { native_vesk_fetch_workspaces(good, "", "", "s", issue_only(done)); }, false},
      {"access, no project", [&](auto done) { native_vesk_request_project_access(good, "", "", issue_only(done)); }, false},
      {"capture, no runtime id",
       [&](auto done) { native_vesk_capture_runtime_repro(good, "", "p", "", "", "", "", issue_only(done)); }, false},
      {"capsule, unknown key form",
       [&](auto done) { native_vesk_fetch_runtime_capsule(good, "", "p", "blob:1", issue_only(done)); }, false},
      {"capsule, no project",
       [&](auto done) { native_vesk_fetch_runtime_capsule("bad", "", "", "sha256:00", issue_only(done)); }, false},
      {"comment, empty body",
       [&](auto done) { native_vesk_create_runtime_comment(good, "", "p", "", "", empty_body, issue_only(done)); }, false},
      {"resolve, no project",
       [&](auto done) {
         nalvo::client::ClientTarget t;
         t.server_url = good;
         native_vesk_resolve_deep_link(t, "", issue_only(done));
       },
       false},
      {"token to a plain-http host elsewhere",
       [&](auto done) { native_vesk_fetch_projects("http://service.example.com", "secret", issue_only(done)); }, true},
      {"token to an https host that is not the service",
       [&](auto done) { native_vesk_create_runtime_comment("https://other.example.com", "secret", "p", "", "", draft,
                                                           issue_only(done)); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    NativeVeskIssue got;
    // Capturing locals by reference works because the answer comes before the call returns; a late
    // one would write to variables that are gone.
    c.call([&](NativeVeskIssue issue) {
      called = true;
      got = std::move(issue);
    });
    ASSERT_TRUE(called);  // before the call returned
    EXPECT_EQ(got.kind, 8u);
    // Tells the two reasons for kind 8 apart: the sentence about the sign-in belongs to token
    // refusals and must be missing from plain argument errors.
    EXPECT_EQ(got.message.find("will not send your sign-in") != std::string::npos, c.token_refusal) << got.message;
    EXPECT_EQ(got.message.find("secret"), std::string::npos);
  }
  // Speaks for the rows that use the peer's URL. For the other hosts, the immediate kind 8 is the
  // sign that no connection was tried, as a failed one would give kind 6.
  EXPECT_TRUE(peer.seen().empty());
}

// Each call has its own idea of success: the access request passes unless "accepted" is false, the
// capture is parsed even from a failed status, the capsule needs at least one byte, and the
// comment is content with an empty object.
TEST(NativeVeskClientTest, AccessCaptureCapsuleAndCommentFollowTheirAcceptRules) {
  WebPeer peer;
  const std::string url = peer.url();
  peer.answer("/api/projects/request-access", {200, R"({"message":"Owner notified"})"});
  Outcome<NativeVeskIssue, std::string> access;
  native_vesk_request_project_access(url, "t", "p9", access.callback());
  auto [aissue, amessage] = access.get();
  EXPECT_EQ(aissue.kind, 0u);
  EXPECT_EQ(amessage, "Owner notified");

  // Same status 200 as before, so "accepted" alone makes the difference. The service's message
  // still arrives beside the issue.
  peer.answer("/api/projects/request-access", {200, R"({"accepted":false,"message":"No"})"});
  Outcome<NativeVeskIssue, std::string> refused;
  native_vesk_request_project_access(url, "t", "p9", refused.callback());
  auto [rissue, rmessage] = refused.get();
  EXPECT_EQ(rissue.kind, 9u);
  EXPECT_EQ(rmessage, "No");

  peer.answer("/api/runtime-query",
              {500, R"({"accepted":true,"capsuleKey":"sha256:ab","deepLink":"x","tick":42,"revision":-3,)"
                    R"("result":{"buildId":"b1","platform":"linux"}})"});
  Outcome<NativeVeskIssue, NativeRuntimeReproCapture> capture;
  native_vesk_capture_runtime_repro(url, "t", "p9", "S.usda", "", "rt-1", "/World/Ball", capture.callback());
  auto [cissue, cap] = capture.get();
  EXPECT_EQ(cissue.kind, 7u);  // the parsed capture comes with the server_error issue
  EXPECT_TRUE(cap.accepted);
  EXPECT_EQ(cap.capsule_key, "sha256:ab");
  EXPECT_EQ(cap.tick, 42u);
  // The answered -3 does not fit an unsigned field and reads as 0 instead of wrapping round to a
  // huge number.
  EXPECT_EQ(cap.revision, 0u);
  // Build id and platform come from the nested "result" object, the other fields from the top
  // level.
  EXPECT_EQ(cap.build_id, "b1");
  EXPECT_EQ(cap.platform, "linux");

  const std::string key = "sha256:" + std::string(64, 'c');
  // The key's "sha256:" prefix turns into a path segment, followed by the 64 digits. A 200 without
  // content counts as a failure.
  peer.answer("/api/content/sha256/" + std::string(64, 'c'), {200, ""});
  Outcome<NativeVeskIssue, std::vector<std::uint8_t>> empty;
  native_vesk_fetch_runtime_capsule(url, "t", "p9", key, empty.callback());
  auto [eissue, ebytes] = empty.get();
  EXPECT_EQ(eissue.kind, 9u);
  EXPECT_TRUE(ebytes.empty());
  // The length has to be given: built from the bare literal, the string would end at its leading
  // zero byte and repeat the empty case.
  peer.answer("/api/content/sha256/" + std::string(64, 'c'), {200, std::string("\0\x01\x02", 3), "application/octet-stream"});
  Outcome<NativeVeskIssue, std::vector<std::uint8_t>> bytes;
  native_vesk_fetch_runtime_capsule(url, "t", "p9", key, bytes.callback());
  auto [bissue, bbytes] = bytes.get();
  EXPECT_EQ(bissue.kind, 0u);
  EXPECT_EQ(bbytes, (std::vector<std::uint8_t>{0, 1, 2}));

  peer.answer("/api/workspace-comments", {200, "{}"});
  NativeRuntimeCommentDraft draft;
  draft.body = "Look \"here\"";
  draft.client_mutation_id = "linux-player:ABC";
  draft.anchor_kind = "world";
  draft.world_position = {1, 2, 3};
  draft.surface_normal = {0, 1, 0};
  Outcome<NativeVeskIssue, std::string> comment;
  native_vesk_create_runtime_comment(url, "t", "p9", "S.usda", "w", draft, comment.callback());
  auto [missue, mmessage] = comment.get();
  EXPECT_EQ(missue.kind, 0u);
  EXPECT_EQ(mmessage, "");

  const auto seen = peer.seen();
  // Two access requests, one capture, two capsules and one comment, in that order. The indexes
  // below depend on it, so a call added in between shifts them.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "POST");
  // Parsed before comparing, so member order and spacing don't matter.
  EXPECT_EQ(json::parse(seen[0].body), (json{{"projectId", "p9"}}));
  EXPECT_EQ(seen[0].content_type, "application/json");
  const json capture_body = json::parse(seen[2].body);
  EXPECT_EQ(capture_body, (json{{"kind", "capture"}, {"runtimeId", "rt-1"}, {"projectId", "p9"}, {"scene", "S.usda"},
                                {"workspace", ""}, {"pathPrefix", "/World/Ball"}}));
  // An empty workspace is sent here as w without a value, while the workspace list drops its empty
  // parameter.
  EXPECT_EQ(seen[2].query, (std::multimap<std::string, std::string>{{"p", "p9"}, {"s", "S.usda"}, {"w", ""}}));
  EXPECT_EQ(seen[3].query, (std::multimap<std::string, std::string>{{"p", "p9"}}));
  const json comment_body = json::parse(seen[5].body);
  EXPECT_EQ(comment_body["body"], "Look \"here\"");
  EXPECT_EQ(comment_body["workspace"], "w");
  EXPECT_EQ(comment_body["spatialAnchor"]["worldPosition"], json::array({1.0, 2.0, 3.0}));
  // With no entity and no capture in the draft, these members are absent, not sent as 0 or as
  // empty objects.
  EXPECT_FALSE(comment_body["spatialAnchor"].contains("entityId"));
  EXPECT_FALSE(comment_body.contains("runtimeContext"));
}

TEST(NativeVeskClientTest, CommentBodyCarriesTheEntityAndTheCapture) {
  NativeRuntimeCommentDraft draft;
  draft.body = "b";
  draft.anchor_kind = "entity";
  draft.anchor_path = "/World/Ball";
  // The largest 64-bit value. It must travel as text, because a JSON reader that stores numbers as
  // doubles is exact only up to 2^53 and would round it.
  draft.entity_id = 18446744073709551615ull;
  draft.capture.capsule_key = "sha256:aa";
  draft.capture.runtime_id = "r";
  draft.capture.tick = 9;
  draft.capture.revision = 18446744073709551615ull;
  const json body = json::parse(runtime_comment_request_body(draft, "main"));
  EXPECT_EQ(body["spatialAnchor"]["entityId"], "18446744073709551615");
  EXPECT_EQ(body["runtimeContext"]["capsuleKey"], "sha256:aa");
  // Unlike the entity id, the revision travels as a number, so it is read back as unsigned to
  // compare all 64 bits.
  EXPECT_EQ(body["runtimeContext"]["revision"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(body["runtimeContext"]["tick"], 9);
  EXPECT_EQ(body["anchorPath"], "/World/Ball");
}

TEST(NativeVeskClientTest, AnUnreachableServiceIsANetworkIssue) {
  // A port that was free a moment ago and that nothing listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // sin_port is still 0, which asks the kernel for a free port; getsockname then tells which one
  // it chose.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int port = ntohs(address.sin_port);
  ::close(fd);
  Outcome<NativeVeskIssue, std::vector<nalvo::client::ProjectSummary>> outcome;
  // The socket was bound but never put into listening, and is closed by now, so the connection is
  // refused.
  native_vesk_fetch_projects("http://127.0.0.1:" + std::to_string(port), "", outcome.callback());
  auto [issue, list] = outcome.get();
  // Must be 6 and not 9, which an empty answer with status 0 gets when the network flag is not
  // set.
  EXPECT_EQ(issue.kind, 6u);
  EXPECT_EQ(issue.key, "network_unavailable");
}

}  // namespace
}  // namespace nalvo::runtime

namespace {

// "This computer" is an address, not a prefix of a name: a host named "127.something" is
// wherever its name points, and must not receive the session token.
TEST(ServiceSettingsTest, OnlyLoopbackAddressesCountAsThisComputer) {
  // Loopback needs no https, so these pass over plain http, with capitals, a port, user info or an
  // IPv4 address mapped into IPv6.
  for (const char* url : {"http://127.0.0.1:8080/x", "http://127.255.3.4/", "http://localhost/", "http://LocalHost:1/",
                          "http://[::1]:50051/", "http://[::ffff:127.0.0.1]/", "http://user@127.0.0.1/"}) {
    EXPECT_TRUE(nalvo::client::web_url_may_carry_token(url)) << url;
  }
  for (const char* url : {"http://127.evil.example/", "http://127.0.0.1.evil.example/", "http://127.1/",
                          "http://0x7f.0.0.1/", "http://[::2]/", "http://[::ffff:10.0.0.1]/", "http://128.0.0.1/",
                          "http://localhost.evil.example/", "http://127.0.0.1@evil.example/"}) {
    EXPECT_FALSE(nalvo::client::web_url_may_carry_token(url)) << url;
  }
}

}  // namespace
