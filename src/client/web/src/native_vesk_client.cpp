/*
 * Turns calls about projects, workspaces, captures and comments into HTTP requests, and their
 * answers into typed values or an issue. A call goes through prepare, which checks the base URL
 * and where the token may go, then through send, whose completion handler reads the JSON and runs
 * the callback. Requests share one HttpSession; the handlers own copies of what they need, because
 * the caller's arguments may be gone by then. JSON is read leniently: a member that is missing or
 * of the wrong type becomes an empty value, and each handler decides whether that is a failure.
 * Address resolution, issue building and the comment body are plain functions that send nothing.
 */
#include "nalvo/client/native_vesk_client.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "nalvo/client/connection_state.h"
#include "nalvo/client/deep_links.h"
#include "nalvo/client/service_settings.h"
#include "nalvo/streaming/http_session.h"

namespace nalvo::runtime {
namespace {

using nlohmann::json;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr double kRequestTimeoutSeconds = 10.0;

// Created on the first request and shared by later ones; initialising a function-local static is
// thread-safe. The limit is 128 << 20 = 134217728 bytes.
HttpSession& web_session() {
  // Captured capsules are the largest answers; the runtime protocol's message limit bounds them.
  static HttpSession session(std::uint64_t{128} << 20, 2);
  return session;
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values,
  // which bytes above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "scheme://authority" of an http or https base URL; nothing when it has no host.
std::optional<std::string> origin_of(const std::string& base_url) {
  const auto colon = base_url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = lower(base_url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string authority = base_url.substr(colon + 3, base_url.find_first_of("/?#", colon + 3) - (colon + 3));
  if (authority.empty() || authority.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  // An authority can be non-empty and still have no host, as in ":8080".
  if (nalvo::client::url_host(base_url).empty()) return std::nullopt;
  return scheme + "://" + authority;
}

// Path "/api/deep-link" with p=p1 and w=main ends in "?p=p1&w=main". Pairs with an empty value are
// still written, as "s=", so a caller that wants one left out must not add it.
std::string request_url(const std::string& origin, const std::string& path, const Query& query) {
  std::string url = origin + path;
  char separator = '?';
  for (const auto& [name, value] : query) {
    url += separator + nalvo::client::url_encode(name) + "=" + nalvo::client::url_encode(value);
    separator = '&';
  }
  return url;
}

// Callers can search the result without checking its type: empty, malformed or non-object text
// gives an empty object. The last parse argument turns exceptions off, and a failed parse yields a
// value that is not an object.
json object_of(std::string_view body) {
  if (body.empty()) return json::object();
  json parsed = json::parse(body.begin(), body.end(), nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

std::string text_member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps "absent" apart from "false". Comparing with != true makes the member mandatory, while !=
// false lets an answer without it pass; the handlers below use both forms.
std::optional<bool> bool_member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Anything that is no positive number counts as 0, and fractions are cut off: 12.9 gives 12, -5
// gives 0.
std::uint64_t u64_member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return it->get<std::int64_t>() > 0 ? static_cast<std::uint64_t>(it->get<std::int64_t>()) : 0;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // Converting a double outside the target range is undefined, so the bound sits just below
    // 2^64, about 1.845e19.
    return std::isfinite(v) && v > 0 && v < 1.8e19 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

// A 2xx status does not count when the transfer itself reported an error.
bool http_ok(const HttpResponse& response) {
  return response.transport_error.empty() && response.status >= 200 && response.status <= 299;
}

std::string body_text(const HttpResponse& response) {
  return std::string(response.body.begin(), response.body.end());
}

// Also used for 2xx answers that a handler rejects, for example when "accepted" is missing, so the
// classifier can see status 200.
NativeVeskIssue issue_of(const HttpResponse& response) {
  return native_vesk_issue(body_text(response), response.status, !response.transport_error.empty());
}

// Doubles as the issue for a missing argument, such as an empty project id.
NativeVeskIssue invalid_link() { return native_vesk_issue_for_kind(VESK_CONNECTION_INVALID_LINK); }

// The token never leaves for a host that is neither this machine nor the service over TLS.
NativeVeskIssue token_refused(const std::string& url) {
  // Keeps the kind, title and actions of an invalid link and replaces the message, which names the
  // host and not the whole URL.
  NativeVeskIssue issue = invalid_link();
  issue.message = "Vesk will not send your sign-in to " + nalvo::client::url_host(url) +
                  ": it goes only to the Vesk service over HTTPS or to this computer.";
  return issue;
}

// Either request is set, or it is empty and refusal holds the issue for the callback. Callers test
// request first.
struct Prepared {
  std::optional<HttpRequest> request;
  NativeVeskIssue refusal;
};

// Builds a request without sending it. The body is used for POST and ignored otherwise.
Prepared prepare(const std::string& base_url, const std::string& token, const std::string& method,
                 const std::string& path, const Query& query, std::string body) {
  Prepared p;
  const std::optional<std::string> origin = origin_of(base_url);
  if (!origin) {
    p.refusal = invalid_link();
    return p;
  }
  HttpRequest request;
  request.url = request_url(*origin, path, query);
  request.method = method;
  request.timeout_seconds = kRequestTimeoutSeconds;
  if (!token.empty()) {
    // Checked on the final URL, before the header is added. An empty token skips the check, so a
    // request without sign-in may go to any http or https host.
    if (!nalvo::client::web_url_may_carry_token(request.url)) {
      p.refusal = token_refused(request.url);
      return p;
    }
    request.headers.emplace_back("Authorization", "Bearer " + token);
  }
  if (method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  p.request = std::move(request);
  return p;
}

void send(HttpRequest request, std::function<void(HttpResponse)> done) {
  web_session().start(std::move(request), std::move(done));
}

// An IPv6 host needs brackets before a port can follow: "::1" becomes "[::1]". Names, IPv4
// addresses and bracketed hosts stay as they are.
std::string host_for_address(const std::string& host) {
  return host.find(':') != std::string::npos && (host.empty() || host.front() != '[') ? "[" + host + "]" : host;
}

// The port of a URL's authority, or empty when it names none.
std::string url_port(const std::string& url) {
  // Scheme, path and user info are removed first, so that a colon in "user:x@host" is not taken
  // for the port separator.
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  const auto close = rest.rfind(']');
  const auto colon = rest.rfind(':');
  // A last colon before the closing bracket belongs to the IPv6 address: "[::1]" has no port,
  // "[::1]:8080" has 8080.
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) return {};
  const std::string port = rest.substr(colon + 1);
  return nalvo::client::parse_port(port) ? port : std::string();
}

}  // namespace

// An empty answer stays empty without a refusal. The answered host must equal the service's, with
// two exceptions: a loopback or bind address from a remote service is rewritten, and the hosted
// web service may name the host of the hosted runtime address, which can differ from its own.
RuntimeAddressAnswer resolved_runtime_address(const std::string& answered, const std::string& service) {
  RuntimeAddressAnswer out;
  out.address = answered;
  if (answered.empty()) return out;
  // The added scheme is for finding the host; an accepted address is returned exactly as the
  // service wrote it.
  const std::string parse_text = answered.find("://") == std::string::npos ? "grpc://" + answered : answered;
  const std::string answered_host = nalvo::client::url_host(parse_text);
  const std::string service_host = nalvo::client::url_host(service);
  if (is_loopback_or_bind_host(answered_host)) {
    if (!service_host.empty() && !is_loopback_or_bind_host(service_host)) {
      const std::string scheme = lower(service.substr(0, service.find("://")));
      const bool secure = scheme == "https" || scheme == "grpcs";
      std::string port = url_port(service);
      if (port.empty()) port = secure ? "443" : "80";
      out.address = (secure ? "grpcs://" : "grpc://") + host_for_address(service_host) + ":" + port;
    }
  } else if (answered_host != service_host &&
             !(service_host == nalvo::client::url_host(nalvo::client::hosted_service_base_url()) &&
               answered_host == nalvo::client::url_host(nalvo::client::hosted_service_address()))) {
    // A runtime on a host other than the service's would receive the session token.
    out.address.clear();
    out.refusal = "The service named a runtime on another host (" + answered_host +
                  "). Vesk only connects to the service it asked. Nothing was changed.";
  }
  return out;
}

NativeVeskIssue native_vesk_issue_for_kind(std::uint32_t kind) {
  const VeskConnectionStateDescriptor* d = vesk_connection_descriptor(static_cast<VeskConnectionStateKind>(kind));
  NativeVeskIssue issue;
  // Constructing std::string from a null pointer is undefined, so a null text in the table becomes
  // an empty one.
  const auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
  // Taken from the descriptor and not from the argument, so a kind that falls back reports the
  // kind it fell back to.
  issue.kind = static_cast<std::uint32_t>(d->kind);
  issue.primary_action = static_cast<std::uint32_t>(d->primary_action);
  issue.secondary_action = static_cast<std::uint32_t>(d->secondary_action);
  issue.key = text(d->code);
  issue.symbol = text(d->symbol);
  issue.title = text(d->title);
  issue.message = text(d->message);
  issue.primary_label = text(d->primary_label);
  issue.secondary_label = text(d->secondary_label);
  issue.transient = d->transient != 0;
  issue.blocking = d->blocking != 0;
  return issue;
}

// Classifies the status, the service's "code" and the network flag into a kind, fills in that
// kind's texts, then adjusts them with the project named in the answer. A body that is not JSON
// still gives an issue, from status and flag alone.
NativeVeskIssue native_vesk_issue(std::string_view body, long http_status, bool network_error) {
  const json object = object_of(body);
  const auto code = object.find("code");
  const std::string code_text = code != object.end() && code->is_string() ? code->get<std::string>() : std::string();
  // Lets the classifier tell no code (null) from a code that is an empty string.
  const bool has_code = code != object.end() && code->is_string();
  NativeVeskIssue issue = native_vesk_issue_for_kind(static_cast<std::uint32_t>(
      vesk_connection_classify(static_cast<int>(http_status), has_code ? code_text.c_str() : nullptr, network_error)));
  if (const auto project = object.find("project"); project != object.end() && project->is_object()) {
    issue.project_id = text_member(*project, "id");
    issue.project_name = text_member(*project, "name");
    issue.access_requested = text_member(*project, "requestStatus") == "pending";
  }
  if (issue.kind == VESK_CONNECTION_PROJECT_ACCESS_DENIED && !issue.project_name.empty()) {
    issue.title = issue.project_name + " needs permission";
  }
  // Runs after the title change, so both can apply: project "Demo" with requestStatus "pending"
  // gives "Demo needs permission" and the label "Access Requested". For other kinds the flag is
  // set but the texts stay.
  if (issue.access_requested && issue.kind == VESK_CONNECTION_PROJECT_ACCESS_DENIED) {
    issue.primary_action = 0;
    issue.primary_label = "Access Requested";
    issue.message = "Your access request is pending. Choose another project while you wait for the owner to approve it.";
  }
  return issue;
}

bool is_loopback_or_bind_host(std::string_view host) {
  const std::string h = lower(std::string(host));
  return h == "0.0.0.0" || h == "::" || nalvo::client::is_loopback_host(h);
}

std::optional<nalvo::client::ClientTarget> native_vesk_deep_link(std::string_view url) {
  return nalvo::client::parse_deep_link(url, nalvo::client::hosted_service_base_url());
}

void native_vesk_resolve_deep_link(nalvo::client::ClientTarget target, const std::string& token,
                                   IssueTargetCallback callback) {
  // An empty server URL means the hosted service. The same string is used for the request and,
  // later, to judge the answered address.
  const std::string service = target.server_url.empty() ? nalvo::client::hosted_service_base_url() : target.server_url;
  // Checked before prepare, so a missing project is reported ahead of a bad base URL. The callback
  // runs before this function returns.
  if (target.project_id.empty()) {
    callback(invalid_link(), std::nullopt);
    return;
  }
  Query query;
  if (!target.project_id.empty()) query.emplace_back("p", target.project_id);
  if (!target.scene.empty()) query.emplace_back("s", target.scene);
  if (!target.workspace.empty()) query.emplace_back("w", target.workspace);
  Prepared p = prepare(service, token, "GET", "/api/deep-link", query, {});
  if (!p.request) {
    callback(p.refusal, std::nullopt);
    return;
  }
  // The handler owns the target, the service URL and the callback, since it runs after this
  // function has returned.
  send(std::move(*p.request), [target = std::move(target), service, callback = std::move(callback)](HttpResponse r) {
    const json object = object_of(body_text(r));
    // "accepted" must be present and true; a 200 answer without it is a failure.
    if (!http_ok(r) || bool_member(object, "accepted") != true) {
      callback(issue_of(r), std::nullopt);
      return;
    }
    nalvo::client::ClientTarget resolved = target;
    const RuntimeAddressAnswer answer = resolved_runtime_address(text_member(object, "address"), service);
    // A refused address drops the whole result, so the caller gets no half-resolved target.
    if (!answer.refusal.empty()) {
      NativeVeskIssue refused = native_vesk_issue_for_kind(VESK_CONNECTION_REQUEST_FAILED);
      refused.message = answer.refusal;
      callback(refused, std::nullopt);
      return;
    }
    const std::string& address = answer.address;
    nalvo::client::set_target_address(resolved, address);
    // Scene, workspace and project name are replaced even when the answer leaves them out, so they
    // can become empty. The project id and server URL of the link are kept.
    resolved.scene = text_member(object, "scene");
    resolved.workspace = text_member(object, "workspace");
    resolved.project_name = text_member(object, "project");
    callback(NativeVeskIssue{}, std::move(resolved));
  });
}

void native_vesk_fetch_projects(const std::string& base_url, const std::string& token, IssueProjectsCallback callback) {
  Prepared p = prepare(base_url, token, "GET", "/api/projects", {}, {});
  if (!p.request) {
    callback(p.refusal, {});
    return;
  }
  send(std::move(*p.request), [callback = std::move(callback)](HttpResponse r) {
    const std::string body = body_text(r);
    // Parsed directly and not through object_of, because here a body that is no object must fail
    // instead of passing as an empty one.
    const json parsed = json::parse(body, nullptr, false);
    if (!http_ok(r) || !parsed.is_object()) {
      callback(issue_of(r), {});
      return;
    }
    std::vector<nalvo::client::ProjectSummary> projects;
    // An object without a "projects" array is a success with no projects. Entries that are no
    // objects or have no id are skipped.
    if (const auto list = parsed.find("projects"); list != parsed.end() && list->is_array()) {
      for (const json& element : *list) {
        if (!element.is_object()) continue;
        nalvo::client::ProjectSummary s{text_member(element, "id"), text_member(element, "name"),
                                        text_member(element, "scene"), text_member(element, "role"),
                                        bool_member(element, "current").value_or(false)};
        if (!s.id.empty()) projects.push_back(std::move(s));
      }
    }
    callback(NativeVeskIssue{}, nalvo::client::normalize_projects(std::move(projects)));
  });
}

void native_vesk_fetch_workspaces(const std::string& base_url, const std::string& token, const std::string& project_id,
                                  const std::string& scene, IssueWorkspacesCallback callback) {
  Query query;
  if (!project_id.empty()) query.emplace_back("p", project_id);
  if (!scene.empty()) query.emplace_back("s", scene);
  Prepared p = prepare(base_url, token, "GET", "/api/workspaces", query, {});
  // Tested after prepare and only if it succeeded, so a bad base URL or a refused token keeps its
  // own issue. Nothing has been sent yet.
  if (project_id.empty() && p.request) p = {std::nullopt, invalid_link()};
  if (!p.request) {
    callback(p.refusal, {});
    return;
  }
  send(std::move(*p.request), [callback = std::move(callback)](HttpResponse r) {
    const json object = object_of(body_text(r));
    if (!http_ok(r) || bool_member(object, "accepted") != true) {
      callback(issue_of(r), {});
      return;
    }
    std::vector<nalvo::client::WorkspaceSummary> workspaces;
    // As with projects, a missing list means success with no workspaces, and entries without an id
    // are dropped.
    if (const auto list = object.find("workspaces"); list != object.end() && list->is_array()) {
      for (const json& element : *list) {
        if (!element.is_object()) continue;
        nalvo::client::WorkspaceSummary s{text_member(element, "id"), text_member(element, "name"),
                                          bool_member(element, "current").value_or(false),
                                          text_member(element, "parentId")};
        if (!s.id.empty()) workspaces.push_back(std::move(s));
      }
    }
    callback(NativeVeskIssue{}, nalvo::client::normalize_workspaces(std::move(workspaces)));
  });
}

void native_vesk_request_project_access(const std::string& base_url, const std::string& token,
                                        const std::string& project_id, IssueMessageCallback callback) {
  Prepared p = prepare(base_url, token, "POST", "/api/projects/request-access", {},
                       json{{"projectId", project_id}}.dump());
  if (project_id.empty() && p.request) p = {std::nullopt, invalid_link()};
  if (!p.request) {
    callback(p.refusal, {});
    return;
  }
  send(std::move(*p.request), [callback = std::move(callback)](HttpResponse r) {
    const json object = object_of(body_text(r));
    const std::string message = text_member(object, "message");
    // An answer without "accepted" counts as success; an explicit false fails even with a 2xx
    // status. The service's message reaches the callback either way.
    if (http_ok(r) && bool_member(object, "accepted") != false) {
      callback(NativeVeskIssue{}, message);
    } else {
      callback(issue_of(r), message);
    }
  });
}

void native_vesk_capture_runtime_repro(const std::string& base_url, const std::string& token,
                                       const std::string& project_id, const std::string& scene,
                                       const std::string& workspace, const std::string& runtime_id,
                                       const std::string& path_prefix, IssueCaptureCallback callback) {
  // Project, scene and workspace go into both the body and the query. pathPrefix is left out when
  // empty, not sent as an empty string.
  json body{{"kind", "capture"}, {"runtimeId", runtime_id}, {"projectId", project_id}, {"scene", scene},
            {"workspace", workspace}};
  if (!path_prefix.empty()) body["pathPrefix"] = path_prefix;
  Prepared p = prepare(base_url, token, "POST", "/api/runtime-query",
                       {{"p", project_id}, {"s", scene}, {"w", workspace}}, body.dump());
  if ((project_id.empty() || runtime_id.empty()) && p.request) p = {std::nullopt, invalid_link()};
  if (!p.request) {
    callback(p.refusal, {});
    return;
  }
  send(std::move(*p.request), [callback = std::move(callback)](HttpResponse r) {
    const std::string text = body_text(r);
    // Empty, malformed or non-object text leaves the capture at its defaults, with accepted false.
    const json parsed = text.empty() ? json() : json::parse(text, nullptr, false);
    NativeRuntimeReproCapture capture;
    if (parsed.is_object() && !parsed.empty()) {
      capture.accepted = bool_member(parsed, "accepted").value_or(false);
      capture.message = text_member(parsed, "message");
      capture.capsule_key = text_member(parsed, "capsuleKey");
      capture.deep_link = text_member(parsed, "deepLink");
      capture.runtime_id = text_member(parsed, "runtimeId");
      capture.runtime_instance_id = text_member(parsed, "runtimeInstanceId");
      capture.revision = u64_member(parsed, "revision");
      capture.tick = u64_member(parsed, "tick");
      if (const auto result = parsed.find("result"); result != parsed.end() && result->is_object()) {
        capture.build_id = text_member(*result, "buildId");
        capture.platform = text_member(*result, "platform");
      }
    }
    // The issue reflects the HTTP result alone. A 2xx answer with "accepted" false arrives with an
    // empty issue, so callers must also look at capture.accepted. A failed request still delivers
    // whatever capture fields the body had.
    callback(http_ok(r) ? NativeVeskIssue{} : issue_of(r), std::move(capture));
  });
}

void native_vesk_fetch_runtime_capsule(const std::string& base_url, const std::string& token,
                                       const std::string& project_id, const std::string& capsule_key,
                                       IssueBytesCallback callback) {
  // The key is turned into a path first; a key that yields none ends here, before any request is
  // built.
  const std::optional<std::string> path = nalvo::client::runtime_capsule_content_path(capsule_key);
  if (!path || project_id.empty()) {
    callback(invalid_link(), {});
    return;
  }
  Prepared p = prepare(base_url, token, "GET", *path, {{"p", project_id}}, {});
  if (!p.request) {
    callback(p.refusal, {});
    return;
  }
  send(std::move(*p.request), [callback = std::move(callback)](HttpResponse r) {
    // An empty capsule is a failure even with status 200.
    if (!http_ok(r) || r.body.empty()) {
      callback(issue_of(r), {});
      return;
    }
    callback(NativeVeskIssue{}, std::move(r.body));
  });
}

// Kept apart from the sending call so the JSON can be built without a request. Floats widen to
// double, so 0.1f is written as 0.10000000149011612.
std::string runtime_comment_request_body(const NativeRuntimeCommentDraft& draft, const std::string& workspace) {
  const auto vector3 = [](const std::array<float, 3>& v) { return json::array({v[0], v[1], v[2]}); };
  json anchor{{"worldPosition", vector3(draft.world_position)},
              {"localPosition", vector3(draft.local_position)},
              {"surfaceNormal", vector3(draft.surface_normal)}};
  // Sent as text because many JSON readers hold numbers as doubles, which are exact only up to
  // 2^53: 9007199254740993 would turn into 9007199254740992.
  if (draft.entity_id != 0) anchor["entityId"] = std::to_string(draft.entity_id);
  json body{{"body", draft.body},
            {"clientMutationId", draft.client_mutation_id},
            {"anchorKind", draft.anchor_kind},
            {"anchorPath", draft.anchor_path},
            {"workspace", workspace},
            {"spatialAnchor", std::move(anchor)}};
  // The capsule key decides whether a capture is attached; without it the other capture fields are
  // not sent.
  if (!draft.capture.capsule_key.empty()) {
    body["runtimeContext"] = json{{"capsuleKey", draft.capture.capsule_key},
                                  {"runtimeId", draft.capture.runtime_id},
                                  {"runtimeInstanceId", draft.capture.runtime_instance_id},
                                  {"buildId", draft.capture.build_id},
                                  {"platform", draft.capture.platform},
                                  {"revision", draft.capture.revision},
                                  {"tick", draft.capture.tick}};
  }
  return body.dump();
}

void native_vesk_create_runtime_comment(const std::string& base_url, const std::string& token,
                                        const std::string& project_id, const std::string& scene,
                                        const std::string& workspace, const NativeRuntimeCommentDraft& draft,
                                        IssueMessageCallback callback) {
  // The draft is serialised here, before the call returns, so the reference need not outlive it.
  Prepared p = prepare(base_url, token, "POST", "/api/workspace-comments",
                       {{"p", project_id}, {"s", scene}, {"w", workspace}},
                       runtime_comment_request_body(draft, workspace));
  // A comment without text is refused like a missing project, after the base URL and token checks.
  if ((project_id.empty() || draft.body.empty()) && p.request) p = {std::nullopt, invalid_link()};
  if (!p.request) {
    callback(p.refusal, {});
    return;
  }
  send(std::move(*p.request), [callback = std::move(callback)](HttpResponse r) {
    const json object = object_of(body_text(r));
    const std::string message = text_member(object, "message");
    // Same rule as for access requests: a missing "accepted" passes, and the service's message is
    // handed on in both cases.
    if (http_ok(r) && bool_member(object, "accepted") != false) {
      callback(NativeVeskIssue{}, message);
    } else {
      callback(issue_of(r), message);
    }
  });
}

}  // namespace nalvo::runtime
