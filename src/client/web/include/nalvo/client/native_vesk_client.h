#pragma once

// The player's small JSON client of the service's web interface: it resolves project links
// into a runtime address, lists projects and workspaces for the pickers, asks for access to a
// project, asks the service to capture the runtime state of this player, downloads a captured
// capsule and posts game comments. Every failure becomes one user-facing NativeVeskIssue built
// from the connection-state table.
//
// Every call returns at once. Its callback runs exactly once: on the calling thread before the
// call returns for an early failure (a bad base URL, a missing argument, or a token that would
// go to a host it must not reach), otherwise on the client's HTTP threads, never on the main
// thread. Requests time out after 10 seconds.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nalvo/client/client_target.h"
#include "nalvo/client/destination_lists.h"

namespace nalvo::runtime {

struct NativeVeskIssue {
  std::uint32_t kind = 0;  // a VeskConnectionStateKind; 0, 1 and 2 are no failure
  std::uint32_t primary_action = 0;
  std::uint32_t secondary_action = 0;
  std::string key;
  std::string symbol;
  std::string title;
  std::string message;
  std::string primary_label;
  std::string secondary_label;
  std::string project_id;    // the project the service named in its error answer
  std::string project_name;
  bool access_requested = false;
  bool transient = false;
  bool blocking = false;
  friend bool operator==(const NativeVeskIssue&, const NativeVeskIssue&) = default;
};

struct NativeRuntimeReproCapture {
  bool accepted = false;
  std::string message;
  std::string capsule_key;
  std::string deep_link;
  std::string runtime_id;
  std::string runtime_instance_id;
  std::string build_id;
  std::string platform;
  std::uint64_t revision = 0;
  std::uint64_t tick = 0;
  friend bool operator==(const NativeRuntimeReproCapture&, const NativeRuntimeReproCapture&) = default;
};

struct NativeRuntimeCommentDraft {
  std::string body;
  std::string client_mutation_id;
  std::string anchor_kind;  // "entity" or "world"
  std::string anchor_path;
  std::uint64_t entity_id = 0;  // 0: no entity, not sent
  std::array<float, 3> world_position{};
  std::array<float, 3> local_position{};
  std::array<float, 3> surface_normal{};
  NativeRuntimeReproCapture capture;
};

// The issue of an answer: its HTTP status (0 when there was none), its body and whether the
// request failed below HTTP.
NativeVeskIssue native_vesk_issue(std::string_view body, long http_status, bool network_error);
// The plain issue of a kind; kinds of 12 or more give "request_failed".
NativeVeskIssue native_vesk_issue_for_kind(std::uint32_t kind);
bool is_loopback_or_bind_host(std::string_view host);
// A link of the player's schemes or of the service, parsed with the hosted service as the
// default service; nothing for text that is no such link.
std::optional<nalvo::client::ClientTarget> native_vesk_deep_link(std::string_view url);

using IssueTargetCallback = std::function<void(NativeVeskIssue, std::optional<nalvo::client::ClientTarget>)>;
using IssueProjectsCallback = std::function<void(NativeVeskIssue, std::vector<nalvo::client::ProjectSummary>)>;
using IssueWorkspacesCallback = std::function<void(NativeVeskIssue, std::vector<nalvo::client::WorkspaceSummary>)>;
using IssueMessageCallback = std::function<void(NativeVeskIssue, std::string)>;
using IssueCaptureCallback = std::function<void(NativeVeskIssue, NativeRuntimeReproCapture)>;
using IssueBytesCallback = std::function<void(NativeVeskIssue, std::vector<std::uint8_t>)>;

void native_vesk_resolve_deep_link(nalvo::client::ClientTarget target, const std::string& token,
                                   IssueTargetCallback callback);
void native_vesk_fetch_projects(const std::string& base_url, const std::string& token, IssueProjectsCallback callback);
void native_vesk_fetch_workspaces(const std::string& base_url, const std::string& token, const std::string& project_id,
                                  const std::string& scene, IssueWorkspacesCallback callback);
void native_vesk_request_project_access(const std::string& base_url, const std::string& token,
                                        const std::string& project_id, IssueMessageCallback callback);
void native_vesk_capture_runtime_repro(const std::string& base_url, const std::string& token,
                                       const std::string& project_id, const std::string& scene,
                                       const std::string& workspace, const std::string& runtime_id,
                                       const std::string& path_prefix, IssueCaptureCallback callback);
void native_vesk_fetch_runtime_capsule(const std::string& base_url, const std::string& token,
                                       const std::string& project_id, const std::string& capsule_key,
                                       IssueBytesCallback callback);
void native_vesk_create_runtime_comment(const std::string& base_url, const std::string& token,
                                        const std::string& project_id, const std::string& scene,
                                        const std::string& workspace, const NativeRuntimeCommentDraft& draft,
                                        IssueMessageCallback callback);

// The runtime address a deep-link answer names, as the player uses it: a loopback or bind
// address answered by a service on another host means that service's own host (and its port,
// or 443/80); any other address must be on the service's host, else `refusal` says why.
struct RuntimeAddressAnswer {
  std::string address;
  std::string refusal;
};
RuntimeAddressAnswer resolved_runtime_address(const std::string& answered, const std::string& service_url);

// The body of a comment request, as sent (compact JSON).
std::string runtime_comment_request_body(const NativeRuntimeCommentDraft& draft, const std::string& workspace);

}  // namespace nalvo::runtime
