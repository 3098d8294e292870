/*
 * Sends selections, project changes and authoring previews to the tool state service, and forwards
 * the client class's methods to the free functions of this namespace. Each submit fills a message,
 * makes a stub on the endpoint's channel, adds authorization to a fresh context and makes one
 * blocking call. The server's answer and a failed call both come back as a SubmitEditResult, so
 * callers look at the result to tell them apart.
 */
#include "channels.h"
#include "nalvo/transport/protocol_conversions.h"

namespace nalvo::transport {
namespace {

namespace v1 = nalvo::protocol::v1;

// The deadline is a point in time, not a duration, so it is computed anew for each call; a stored
// value would already have passed for later calls.
std::chrono::system_clock::time_point ten_seconds_from_now() {
  return std::chrono::system_clock::now() + std::chrono::seconds(10);
}

}  // namespace

// Single-path form of the overload below. An empty path gives an empty list, and the selection is
// still sent, with no paths and entity id 0.
SubmitEditResult submit_tool_selection(const std::string& endpoint, const std::string& client_id,
                                       const std::string& entity_path, std::uint64_t revision,
                                       const std::string& display_name, const std::string& color,
                                       const std::string& scene_uri, const std::string& workspace,
                                       const std::string& active_layer) {
  std::vector<std::string> paths;
  if (!entity_path.empty()) paths.push_back(entity_path);
  // The vector argument picks the list overload, so this call does not recurse.
  return submit_tool_selection(endpoint, client_id, paths, revision, display_name, color, scene_uri, workspace,
                               active_layer);
}

SubmitEditResult submit_tool_selection(const std::string& endpoint, const std::string& client_id,
                                       const std::vector<std::string>& entity_paths, std::uint64_t revision,
                                       const std::string& display_name, const std::string& color,
                                       const std::string& scene_uri, const std::string& workspace,
                                       const std::string& active_layer) {
  v1::ToolEvent event;
  event.set_client_id(client_id);
  if (!scene_uri.empty()) event.set_scene_uri(scene_uri);
  if (!workspace.empty()) event.set_workspace(workspace);
  v1::ToolSelection* selection = event.mutable_selection();
  for (const std::string& path : entity_paths) {
    // Empty paths are dropped, while order and duplicates are kept.
    if (!path.empty()) selection->add_entity_paths(path);
  }
  // The first path that was kept also fills the single-path fields. Reading it from the message
  // rather than from entity_paths skips leading empty strings: {"", "/World/Ball", ""} gives
  // /World/Ball here.
  const std::string first = selection->entity_paths_size() > 0 ? selection->entity_paths(0) : std::string();
  selection->set_entity_path(first);
  // With nothing selected the id is 0, not an id made from the empty string.
  selection->mutable_entity_id()->set_value(first.empty() ? 0 : make_stable_entity_id(first).value);
  selection->set_revision(revision);
  selection->set_source_client_id(client_id);
  selection->set_display_name(display_name);
  selection->set_color(color);
  // The event already carries the scene and workspace, but selection_from_wire reads them from the
  // selection itself, so a receiver would find them empty without this copy.
  if (!scene_uri.empty()) selection->set_scene_uri(scene_uri);
  if (!workspace.empty()) selection->set_workspace(workspace);
  if (!active_layer.empty()) selection->set_active_layer(active_layer);

  auto stub = v1::ToolStateService::NewStub(make_channel(endpoint));
  grpc::ClientContext context;
  apply_authorization(context, "", endpoint);
  v1::RuntimeAck ack;
  const grpc::Status status = stub->SubmitToolEvent(&context, event, &ack);
  // The ack is read only after a successful call; otherwise the result is made from the status and
  // the name of the call.
  return status.ok() ? submit_result_from_ack(ack) : failed_submit(status, "SubmitToolEvent");
}

// Announces that the named project domains changed. Empty names are dropped, and the event is sent
// even when no name is left. The revision is passed on as given.
SubmitEditResult submit_tool_project_changed(const std::string& endpoint, const std::string& client_id,
                                             std::uint64_t revision, const std::vector<std::string>& domains,
                                             const std::string& scene_uri, const std::string& workspace) {
  v1::ToolEvent event;
  event.set_client_id(client_id);
  event.set_scene_uri(scene_uri);
  event.set_workspace(workspace);
  v1::ToolProjectChanged* change = event.mutable_project_changed();
  change->set_revision(revision);
  change->set_source_client_id(client_id);
  for (const std::string& domain : domains) {
    if (!domain.empty()) change->add_domains(domain);
  }
  auto stub = v1::ToolStateService::NewStub(make_channel(endpoint));
  grpc::ClientContext context;
  // The deadline covers the whole call, connecting included, so an endpoint that never answers
  // gives a failed result after about ten seconds instead of holding the caller.
  context.set_deadline(ten_seconds_from_now());
  apply_authorization(context, "", endpoint);
  v1::RuntimeAck ack;
  const grpc::Status status = stub->SubmitToolEvent(&context, event, &ack);
  return status.ok() ? submit_result_from_ack(ack) : failed_submit(status, "SubmitToolEvent project invalidation");
}

// Previews have a call of their own and do not travel as a ToolEvent; the whole record is
// converted by to_proto before the channel is made.
SubmitEditResult submit_authoring_preview(const std::string& endpoint, const AuthoringPreviewPatch& preview) {
  const v1::AuthoringPreviewPatch message = to_proto(preview);
  auto stub = v1::ToolStateService::NewStub(make_channel(endpoint));
  grpc::ClientContext context;
  context.set_deadline(ten_seconds_from_now());
  apply_authorization(context, "", endpoint);
  v1::RuntimeAck ack;
  const grpc::Status status = stub->SubmitAuthoringPreview(&context, message, &ack);
  return status.ok() ? submit_result_from_ack(ack) : failed_submit(status, "SubmitAuthoringPreview");
}

bool GrpcLiveUpdateClient::stream_runtime_updates(
    const std::string& endpoint, const std::string& scene_uri,
    const std::function<void(const CookedSceneSnapshot&)>& on_snapshot,
    const std::function<bool(const LiveEditPatch&)>& on_live_edit,
    const std::function<void(const AuthoringPreviewPatch&)>& on_preview, StopFlag stop, bool log_failures,
    const std::function<void(const StreamFailure&)>& on_failure, const std::string& workspace,
    RuntimeStreamOptions options) {
  // The transport:: qualifier is needed here and in the methods below: an unqualified name would
  // find the member itself first. The by-value arguments are moved since this method has no
  // further use for them.
  return transport::stream_runtime_updates(endpoint, scene_uri, on_snapshot, on_live_edit, on_preview, std::move(stop),
                                           log_failures, on_failure, workspace, std::move(options));
}

bool GrpcLiveUpdateClient::stream_tool_state(const std::string& endpoint, const std::string& client_id,
                                             const std::function<void(const ToolSelection&)>& on_selection,
                                             const std::function<void(const ToolStageChanged&)>& on_stage_changed,
                                             const std::function<void(const ToolProjectChanged&)>& on_project_changed,
                                             StopFlag stop, const std::string& scene_uri, const std::string& workspace) {
  return transport::stream_tool_state(endpoint, client_id, on_selection, on_stage_changed, on_project_changed,
                                      std::move(stop), scene_uri, workspace);
}

void GrpcLiveUpdateClient::set_authorization_bearer_token(std::string token) {
  // The token goes straight to the free function and this method stores nothing in the client
  // object.
  transport::set_authorization_bearer_token(std::move(token));
}

SubmitEditResult GrpcLiveUpdateClient::submit_authoring_preview(const std::string& endpoint,
                                                                const AuthoringPreviewPatch& preview) {
  return transport::submit_authoring_preview(endpoint, preview);
}

SubmitEditResult GrpcLiveUpdateClient::submit_component_operations(
    const std::string& endpoint, std::uint64_t base_revision, const std::vector<ComponentEditOperation>& operations,
    const std::string& author, const std::string& workspace, const AuthoringScope& scope) {
  return transport::submit_component_operations(endpoint, base_revision, operations, author, workspace, scope);
}

}  // namespace nalvo::transport
