#pragma once

// What the runtime host needs of the online client: the two long-lived streams (runtime
// updates, tool state), the unary submits of gizmo edits and the process-wide bearer token,
// with the engine-side records that cross. The gRPC client implements LiveUpdateClient;
// tests put fakes in its place. Every call may run on any thread; the stream calls block on
// the calling thread and call their callbacks there, one at a time, in stream order.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/world/cooked_scene.h"

namespace nalvo {

// Who asks: the items of scoped service requests ("p", "s", "w", "clientId").
struct VeskRequestScope {
  std::string project;
  std::string scene;
  std::string workspace;
  std::string client_id;
  friend bool operator==(const VeskRequestScope&, const VeskRequestScope&) = default;
};

}  // namespace nalvo

namespace nalvo::transport {

// How one runtime update stream attempt ended; `code` is a connection-state key
// ("revision_gap" when the stream's revisions do not follow on).
struct StreamFailure {
  std::int32_t status_code = 0;
  std::string code;
  std::string message;
};

// A runtime control request as received on the stream, and the answer sent back.
struct RuntimeControlRequest {
  std::string request_id;
  std::string runtime_id;
  std::string runtime_instance_id;
  std::string project_id;
  std::string scene_uri;
  std::string workspace;
  std::uint32_t kind = 2;
  std::vector<std::uint64_t> entity_ids;
  std::string path_prefix;
  std::vector<std::string> require_components;
  bool include_disabled = false;
  std::uint32_t max_entities = 1024;
  std::uint32_t step_count = 1;
  double fixed_delta_seconds = 1.0 / 60.0;
  std::vector<std::uint8_t> capsule;
  std::uint64_t tick = 0;
  std::uint32_t observation_mode = 0;
  std::uint32_t settle_frames = 2;
  bool wait_for_assets = true;
  std::uint32_t asset_timeout_ms = 5000;
  std::uint64_t minimum_revision = 0;
  std::uint32_t profile_max_events = 120000;
  std::vector<std::string> profile_categories;
  std::string profile_label;
};

struct RuntimeControlResponse {
  std::string request_id;
  std::string runtime_id;
  std::string runtime_instance_id;
  std::string scene_uri;
  std::string workspace;
  bool accepted = false;
  std::string message;
  std::uint64_t revision = 0;
  std::uint64_t tick = 0;
  std::string json;
  std::vector<std::uint8_t> capsule;
};

struct RuntimeStreamOptions {
  std::int64_t connect_timeout_ms = 5000;
  std::int64_t scene_timeout_ms = 15000;
  std::string runtime_id;
  std::string runtime_instance_id;
  bool updates_only = false;
  std::string auth_token;  // empty: the process-wide token
  std::function<RuntimeControlResponse(const RuntimeControlRequest&)> control_handler;
};

// One prim operation of a stage change: 0 add, 1 add reference, 2 add payload, 3 delete,
// 4 duplicate, 5 reparent, 6 reset, 7 set instanceable.
struct PrimEditOperation {
  std::uint32_t kind = 0;
  std::string parent_path = "/World";
  std::string prim_name;
  std::string primitive_kind = "cube";
  std::string reference_uri;
  std::string reference_prim_path;
  bool instanceable = false;
  std::string payload_uri;
  std::string asset_name;
  std::string source_path;
  std::optional<std::array<float, 3>> initial_translation;
  std::optional<std::array<float, 3>> initial_rotation;
  std::optional<std::array<float, 3>> initial_scale;
};

struct ToolSelection {
  std::string entity_path;
  std::uint64_t entity_id = 0;
  std::uint64_t revision = 0;
  std::string source_client_id;
  std::vector<std::string> entity_paths;
  std::string display_name;
  std::string color;
  std::string scene_uri;
  std::string workspace;
  std::string active_layer;
};

struct ToolStageChanged {
  std::uint64_t revision = 0;
  std::vector<std::string> entity_paths;
  std::string source_client_id;
  std::vector<PrimEditOperation> prim_operations;
};

struct ToolProjectChanged {
  std::uint64_t revision = 0;
  std::string source_client_id;
  std::vector<std::string> domains;
};

// One component operation of an authoring submit: 0 add, 1 remove, 2 set enabled, 3 set
// property, 4 reset property, 5 reorder.
struct ComponentEditOperation {
  std::uint32_t kind = 3;
  std::string entity_path;
  std::string component_type;
  std::string property_name;
  std::vector<double> number_values;
  std::string string_value;
  bool bool_value = false;
};

struct AuthoringScope {
  std::string scene_uri;
  std::string source_client_id;
  std::string edit_layer_identifier;
  std::string auth_token;  // empty: the process-wide token
};

struct CreatedPrimIdentity {
  std::string entity_path;
  std::uint64_t entity_id = 0;
};

// The service's answer to a submit; a failed call gives accepted false, revision 0 and the
// failure text.
struct SubmitEditResult {
  bool accepted = false;
  std::uint64_t revision = 0;
  std::string message;
  std::vector<CreatedPrimIdentity> created_prims;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

class LiveUpdateClient {
 public:
  virtual ~LiveUpdateClient() = default;

  // Opens the runtime update stream of the scene and workspace and blocks until it ends:
  // true when it ended without error, false after calling `on_failure` (at most once).
  // `on_live_edit` answers false when the patch cannot be applied in order, which ends the
  // stream as a revision gap. Control requests go to the options' handler.
  virtual bool stream_runtime_updates(const std::string& endpoint, const std::string& scene_uri,
                                      const std::function<void(const CookedSceneSnapshot&)>& on_snapshot,
                                      const std::function<bool(const LiveEditPatch&)>& on_live_edit,
                                      const std::function<void(const AuthoringPreviewPatch&)>& on_preview,
                                      StopFlag stop, bool log_failures,
                                      const std::function<void(const StreamFailure&)>& on_failure,
                                      const std::string& workspace, RuntimeStreamOptions options) = 0;

  // Opens the tool state stream and blocks until it ends; true when it ended cleanly or was
  // stopped.
  virtual bool stream_tool_state(const std::string& endpoint, const std::string& client_id,
                                 const std::function<void(const ToolSelection&)>& on_selection,
                                 const std::function<void(const ToolStageChanged&)>& on_stage_changed,
                                 const std::function<void(const ToolProjectChanged&)>& on_project_changed,
                                 StopFlag stop, const std::string& scene_uri, const std::string& workspace) = 0;

  virtual void set_authorization_bearer_token(std::string token) = 0;

  virtual SubmitEditResult submit_authoring_preview(const std::string& endpoint,
                                                    const AuthoringPreviewPatch& preview) = 0;

  // All operations travel as one operation diff; an empty list is refused with
  // "no component operations".
  virtual SubmitEditResult submit_component_operations(const std::string& endpoint, std::uint64_t base_revision,
                                                       const std::vector<ComponentEditOperation>& operations,
                                                       const std::string& author, const std::string& workspace,
                                                       const AuthoringScope& scope) = 0;
};

}  // namespace nalvo::transport
