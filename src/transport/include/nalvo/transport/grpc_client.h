/*
 * Declares the calls and plain value types with which tools and the runtime host reach the
 * service, as free functions and in part behind the LiveUpdateClient interface. Authoring calls
 * take the revision the edit is based on along with author, workspace and scope, and report
 * through SubmitEditResult. ComponentEditSession fixes the endpoint at construction, so its
 * methods leave it out. Token, trusted hosts and channels are shared by the whole process, so a
 * host that needs the token must be added before the call that relies on it.
 */
#pragma once

// The online client over gRPC: one cached channel per service endpoint, the bearer token as
// call metadata, the runtime update and tool state streams (each blocking on its calling
// thread with a watchdog thread that turns a stop flag into a cancellation), runtime control
// and listing calls, authoring submits with the component edit session, and the tool event
// and preview submits. Calls return failures as values and print one line on standard error;
// none retries.
//
// The bearer token is sent only to loopback endpoints and to trusted service hosts reached
// over TLS; a call to any other endpoint goes out without it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nalvo/transport/live_update_client.h"

namespace nalvo::transport {

// ---- Process-wide state -------------------------------------------------------------------

void set_authorization_bearer_token(std::string token);
// Drops every cached channel and clears the token; the client still works afterwards.
void shutdown_live_update_client();
// Hosts (compared without regard to ASCII case) that may receive the token over TLS. The
// hosted service's host is trusted from the start.
void add_trusted_service_host(std::string host);
// Whether a call to this endpoint may carry the bearer token.
bool endpoint_may_carry_token(const std::string& endpoint);
// The normalised endpoint: "host:port" and whether it is reached over TLS.
struct NormalizedEndpoint {
  // Holds no scheme. Whether TLS is used is told by the flag beside it, so the two must be passed
  // on together.
  std::string target;
  bool tls = false;
};
// Endpoints written in different ways can be compared and cached by their normalised form, and the
// tls flag matters for whether the token may be sent.
NormalizedEndpoint normalize_endpoint(const std::string& endpoint);
// NALVO_RUNTIME_LOGS: off when unset, empty, "0", "false" or "FALSE".
bool runtime_stream_logs();
// Takes the raw value, so the rule can be checked without changing the environment. A pointer can
// tell an unset variable (null from getenv) from an empty one. By the list above, other spellings
// such as "no" count as on.
bool runtime_logs_value_enabled(const char* value);

// ---- Streams ------------------------------------------------------------------------------

bool stream_runtime_updates(const std::string& endpoint, const std::string& scene_uri,
                            const std::function<void(const CookedSceneSnapshot&)>& on_snapshot,
                            const std::function<bool(const LiveEditPatch&)>& on_live_edit,
                            const std::function<void(const AuthoringPreviewPatch&)>& on_preview, StopFlag stop,
                            bool log_failures, const std::function<void(const StreamFailure&)>& on_failure,
                            const std::string& workspace, RuntimeStreamOptions options);

// Blocks until the stream ends, so it needs a thread of its own. The callbacks are taken by
// reference and must stay alive until it returns; a lambda written in the call itself does. There
// is no failure callback as in the runtime stream, so the bool is what tells the caller how it
// ended.
bool stream_tool_state(const std::string& endpoint, const std::string& client_id,
                       const std::function<void(const ToolSelection&)>& on_selection,
                       const std::function<void(const ToolStageChanged&)>& on_stage_changed,
                       const std::function<void(const ToolProjectChanged&)>& on_project_changed, StopFlag stop,
                       const std::string& scene_uri, const std::string& workspace);

// ---- Runtime control and listing ----------------------------------------------------------

struct RuntimeDescriptor {
  std::string runtime_id;
  std::string runtime_instance_id;
  std::string scene_uri;
  std::string workspace;
  // Compares all four strings, so two entries that differ just in runtime_instance_id are unequal.
  // Whole lists can be compared with == to see whether anything changed.
  friend bool operator==(const RuntimeDescriptor&, const RuntimeDescriptor&) = default;
};

// The token is an argument here and in the listing call, separate from the one kept for the
// process by set_authorization_bearer_token().
RuntimeControlResponse send_runtime_control(const std::string& endpoint, const RuntimeControlRequest& request,
                                            const std::string& token);
// The return type has no place for an error, so an empty list by itself doesn't tell a failed call
// from a scene without runtimes.
std::vector<RuntimeDescriptor> list_runtimes(const std::string& endpoint, const std::string& scene_uri,
                                             const std::string& workspace, const std::string& token);

// ---- Authoring submits --------------------------------------------------------------------

struct UsdPropertyEditOperation {
  // A default-built operation is a set, so a reset has to be asked for explicitly.
  std::uint32_t kind = 1;  // 1 set, anything else reset
  std::string prim_path;
  std::string property_name;
  // Numbers are kept as a list so that a scalar and a tuple fit the same field: one entry for a
  // size, three for a colour. The struct has no tag that says which of the three value fields was
  // filled in.
  std::vector<double> number_values;
  std::string string_value;
  bool bool_value = false;
};

struct AssetEditOperation {
  // The numbers are particular to each operation type: 1 removes here but sets in
  // UsdPropertyEditOperation. The default is replace.
  std::uint32_t kind = 0;  // 1 remove, anything else replace
  std::string name;
  std::string asset_kind;
  std::string source_uri;
  std::string store_uri;
};

// 0 add, 1 remove, 2 move, 3 mute, 4 set active, 5 clear, 6 merge down, 7 import.
struct LayerEditOperation {
  // The default is set active, not add, so code that builds any other operation must assign the
  // kind.
  std::uint32_t kind = 4;
  std::string identifier;
  std::string name;
  std::string direction;
  bool muted = false;
  std::string contents;
  // Off by default, so moving the root content has to be requested on purpose.
  bool move_root_content_to_base_layer = false;
};

struct PropertyEditRequest {
  std::string name;
  // No field is optional. One that is left out goes in as zero and can't be told from a zero that
  // was meant, so a caller who wants to change the colour should fill in the position and size
  // too.
  std::array<float, 3> translate{0, 0, 0};
  std::array<float, 3> color{0, 0, 0};
  float size = 0;
};

class ComponentEditSession {
 public:
  // Explicit, so a plain string isn't turned into a session by accident. The string is taken by
  // value and can be moved in.
  explicit ComponentEditSession(std::string endpoint);
  // Must be defined where Impl is complete, because unique_ptr needs the full type to delete it.
  // Defaulting it here in the header would break code that includes the header and destroys a
  // session.
  ~ComponentEditSession();
  // Moving hands the session state over to a new owner, and noexcept lets a std::vector move
  // sessions when it grows. Copying is ruled out below, so one state has one owner.
  ComponentEditSession(ComponentEditSession&&) noexcept;
  ComponentEditSession& operator=(ComponentEditSession&&) noexcept;
  ComponentEditSession(const ComponentEditSession&) = delete;
  ComponentEditSession& operator=(const ComponentEditSession&) = delete;

  // The wait is bounded by timeout_ms, and the bool tells whether the session became ready. These
  // methods are const because they don't replace impl_, but const doesn't reach through a
  // unique_ptr, so it promises neither an unchanged session nor safe use from several threads.
  bool wait_until_ready(std::int64_t timeout_ms) const;
  // bind_only and reload_from_disk are neighbouring bools that the compiler won't tell apart if
  // swapped, so check their order at each call. The token is passed here, while the submits below
  // have no parameter for it.
  SubmitEditResult open_scene(const std::string& scene_uri, const std::string& source_client_id,
                              const std::string& workspace, bool bind_only, bool reload_from_disk,
                              const std::string& token) const;
  // The type of the operation picks the overload.
  SubmitEditResult submit(std::uint64_t base_revision, const ComponentEditOperation& operation,
                          const std::string& author, const std::string& workspace, const AuthoringScope& scope) const;
  // The whole list goes against one base revision and gets one result, so the caller need not
  // track a new revision between its operations.
  SubmitEditResult submit(std::uint64_t base_revision, const std::vector<ComponentEditOperation>& operations,
                          const std::string& author, const std::string& workspace, const AuthoringScope& scope) const;
  SubmitEditResult submit(std::uint64_t base_revision, const UsdPropertyEditOperation& operation,
                          const std::string& author, const std::string& workspace, const AuthoringScope& scope) const;
  // Undo and redo share this call: redo = true goes forward, false goes back. It takes a base
  // revision like an edit does.
  SubmitEditResult submit_history(std::uint64_t base_revision, bool redo, const std::string& author,
                                  const std::string& workspace, const AuthoringScope& scope) const;

 private:
  // Defined out of sight of this header, so code that includes it needs no gRPC headers and isn't
  // rebuilt when the session's internals change.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Mirrors ComponentEditSession::open_scene() with the endpoint as an argument. The channel is
// cached per endpoint, so repeated calls of this form need not build a new one.
SubmitEditResult open_authoring_scene(const std::string& endpoint, const std::string& scene_uri,
                                      const std::string& source_client_id, const std::string& workspace,
                                      bool bind_only, bool reload_from_disk, const std::string& token);
// Names one root asset and takes no base revision, unlike the edit calls below.
SubmitEditResult refresh_authoring_asset_dependencies(const std::string& endpoint, const std::string& scene_uri,
                                                      StableAssetId root_asset_id, const std::string& source_client_id,
                                                      const std::string& workspace, const std::string& token);
SubmitEditResult submit_authoring_history(const std::string& endpoint, std::uint64_t base_revision, bool redo,
                                          const std::string& author, const std::string& workspace,
                                          const AuthoringScope& scope);
SubmitEditResult submit_component_operation(const std::string& endpoint, std::uint64_t base_revision,
                                            const ComponentEditOperation& operation, const std::string& author,
                                            const std::string& workspace, const AuthoringScope& scope);
// Related edits belong in one call of this form. Sent one by one, each needs a base revision that
// takes the previous edit into account.
SubmitEditResult submit_component_operations(const std::string& endpoint, std::uint64_t base_revision,
                                             const std::vector<ComponentEditOperation>& operations,
                                             const std::string& author, const std::string& workspace,
                                             const AuthoringScope& scope);
SubmitEditResult submit_usd_property_operation(const std::string& endpoint, std::uint64_t base_revision,
                                               const UsdPropertyEditOperation& operation, const std::string& author,
                                               const std::string& workspace, const AuthoringScope& scope);
SubmitEditResult submit_asset_operation(const std::string& endpoint, std::uint64_t base_revision,
                                        const AssetEditOperation& operation, const std::string& author,
                                        const std::string& workspace, const AuthoringScope& scope);
SubmitEditResult submit_prim_operation(const std::string& endpoint, std::uint64_t base_revision,
                                       const PrimEditOperation& operation, const std::string& author,
                                       const std::string& workspace, const AuthoringScope& scope);
// As with component operations, the list shares one base revision and yields one result.
SubmitEditResult submit_prim_operations(const std::string& endpoint, std::uint64_t base_revision,
                                        const std::vector<PrimEditOperation>& operations, const std::string& author,
                                        const std::string& workspace, const AuthoringScope& scope);
SubmitEditResult submit_layer_operation(const std::string& endpoint, std::uint64_t base_revision,
                                        const LayerEditOperation& operation, const std::string& author,
                                        const std::string& workspace, const AuthoringScope& scope);
// The trace is a list of strings, so the compiler can't check its contents as it does for the
// typed operations.
SubmitEditResult submit_operation_trace(const std::string& endpoint, std::uint64_t base_revision,
                                        const std::vector<std::string>& trace, const std::string& author,
                                        const std::string& workspace, const AuthoringScope& scope);
SubmitEditResult submit_property_edit_result(const std::string& endpoint, std::uint64_t base_revision,
                                             const PropertyEditRequest& request, const std::string& author,
                                             const std::string& workspace, const AuthoringScope& scope);
// The short form returns a bare bool and has no parameters for author, workspace or scope. Use
// submit_property_edit_result() when the caller must set these or needs the details of a failure.
bool submit_property_edit(const std::string& endpoint, std::uint64_t base_revision, const PropertyEditRequest& request);
// The text of a float triple: default stream formatting, joined by ",".
std::string float3_string(const std::array<float, 3>& value);

// ---- Tool events and previews -------------------------------------------------------------

SubmitEditResult submit_tool_selection(const std::string& endpoint, const std::string& client_id,
                                       const std::string& entity_path, std::uint64_t revision,
                                       const std::string& display_name, const std::string& color,
                                       const std::string& scene_uri, const std::string& workspace,
                                       const std::string& active_layer);
// Reports several selected paths in one event. Sending them singly through the overload above
// would make separate events instead of one selection.
SubmitEditResult submit_tool_selection(const std::string& endpoint, const std::string& client_id,
                                       const std::vector<std::string>& entity_paths, std::uint64_t revision,
                                       const std::string& display_name, const std::string& color,
                                       const std::string& scene_uri, const std::string& workspace,
                                       const std::string& active_layer);
// Tells other tools which domains changed; the changed data itself isn't among the arguments.
SubmitEditResult submit_tool_project_changed(const std::string& endpoint, const std::string& client_id,
                                             std::uint64_t revision, const std::vector<std::string>& domains,
                                             const std::string& scene_uri, const std::string& workspace);
// Takes no base revision or author as separate arguments: whatever identifies the preview has to
// be in the patch.
SubmitEditResult submit_authoring_preview(const std::string& endpoint, const AuthoringPreviewPatch& preview);

// ---- The runtime host's view of the client --------------------------------------------------

class GrpcLiveUpdateClient final : public LiveUpdateClient {
 public:
  // The methods of this class have the same names as the free functions and hide them inside the
  // class. A definition that means the free function must write nalvo::transport:: before the
  // name, or it calls itself without end.
  bool stream_runtime_updates(const std::string& endpoint, const std::string& scene_uri,
                              const std::function<void(const CookedSceneSnapshot&)>& on_snapshot,
                              const std::function<bool(const LiveEditPatch&)>& on_live_edit,
                              const std::function<void(const AuthoringPreviewPatch&)>& on_preview, StopFlag stop,
                              bool log_failures, const std::function<void(const StreamFailure&)>& on_failure,
                              const std::string& workspace, RuntimeStreamOptions options) override;
  bool stream_tool_state(const std::string& endpoint, const std::string& client_id,
                         const std::function<void(const ToolSelection&)>& on_selection,
                         const std::function<void(const ToolStageChanged&)>& on_stage_changed,
                         const std::function<void(const ToolProjectChanged&)>& on_project_changed, StopFlag stop,
                         const std::string& scene_uri, const std::string& workspace) override;
  // The class has no data members, so the token isn't kept per object: setting it through one
  // client affects the others too.
  void set_authorization_bearer_token(std::string token) override;
  SubmitEditResult submit_authoring_preview(const std::string& endpoint, const AuthoringPreviewPatch& preview) override;
  // Of the component submits, the list form is the one offered here; a single edit is passed as a
  // list of one.
  SubmitEditResult submit_component_operations(const std::string& endpoint, std::uint64_t base_revision,
                                               const std::vector<ComponentEditOperation>& operations,
                                               const std::string& author, const std::string& workspace,
                                               const AuthoringScope& scope) override;
};

}  // namespace nalvo::transport
