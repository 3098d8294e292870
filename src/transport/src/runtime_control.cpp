/*
 * Makes two blocking client calls to the runtime update service: one forwards a control request
 * and hands back the answer, the other fetches the runtimes matching a scene and workspace. Each
 * call builds its own stub and ClientContext and attaches the authorization before the RPC starts.
 * Transport errors do not surface as a status: the control call folds them into the response
 * message, the listing into an empty result.
 */
#include "channels.h"

namespace nalvo::transport {

namespace v1 = nalvo::protocol::v1;

// Copies the request field by field into the wire type, sends it and waits for the answer. When
// the RPC fails, only the identity fields and the message are filled in, so accepted, revision,
// tick, json and capsule keep the defaults of RuntimeControlResponse.
RuntimeControlResponse send_runtime_control(const std::string& endpoint, const RuntimeControlRequest& request,
                                            const std::string& token) {
  auto stub = v1::RuntimeUpdateService::NewStub(make_channel(endpoint));
  v1::RuntimeControlRequest out;
  out.set_request_id(request.request_id);
  out.set_runtime_id(request.runtime_id);
  out.set_runtime_instance_id(request.runtime_instance_id);
  out.set_project_id(request.project_id);
  out.set_scene_uri(request.scene_uri);
  out.set_workspace(request.workspace);
  // The kind travels as a plain integer on the caller's side, so its values have to match the
  // numbers of the wire enum.
  out.set_kind(static_cast<v1::RuntimeControlKind>(request.kind));
  for (std::uint64_t id : request.entity_ids) out.add_entity_ids()->set_value(id);
  out.set_path_prefix(request.path_prefix);
  for (const std::string& c : request.require_components) out.add_require_components(c);
  out.set_include_disabled(request.include_disabled);
  out.set_max_entities(request.max_entities);
  out.set_step_count(request.step_count);
  out.set_fixed_delta_seconds(request.fixed_delta_seconds);
  // The range constructor keeps zero bytes inside the capsule, which a conversion through a C
  // string would cut off.
  if (!request.capsule.empty()) out.set_capsule(std::string(request.capsule.begin(), request.capsule.end()));
  out.set_tick(request.tick);
  out.set_observation_mode(request.observation_mode);
  out.set_settle_frames(request.settle_frames);
  out.set_wait_for_assets(request.wait_for_assets);
  out.set_asset_timeout_ms(request.asset_timeout_ms);
  out.set_minimum_revision(request.minimum_revision);
  out.set_profile_max_events(request.profile_max_events);
  for (const std::string& c : request.profile_categories) out.add_profile_categories(c);
  out.set_profile_label(request.profile_label);

  grpc::ClientContext context;
  apply_authorization(context, token, endpoint);
  v1::RuntimeControlResponse in;
  const grpc::Status status = stub->SendRuntimeControl(&context, out, &in);
  RuntimeControlResponse response;
  // An OK status only means that an answer arrived; whether the request was taken up is told by
  // accepted and message.
  if (status.ok()) {
    response.request_id = in.request_id();
    response.runtime_id = in.runtime_id();
    response.runtime_instance_id = in.runtime_instance_id();
    response.scene_uri = in.scene_uri();
    response.workspace = in.workspace();
    response.accepted = in.accepted();
    response.message = in.message();
    response.revision = in.revision();
    response.tick = in.tick();
    response.json = in.json();
    response.capsule.assign(in.capsule().begin(), in.capsule().end());
    return response;
  }
  // The request's own ids are echoed back so that the caller can still match a failed call to what
  // it sent.
  response.request_id = request.request_id;
  response.runtime_id = request.runtime_id;
  response.runtime_instance_id = request.runtime_instance_id;
  response.scene_uri = request.scene_uri;
  response.workspace = request.workspace;
  response.message = status.error_message().empty() ? "runtime control request failed" : status.error_message();
  return response;
}

// An empty result can mean that nothing matched or that the call failed; the caller cannot tell
// the two apart.
std::vector<RuntimeDescriptor> list_runtimes(const std::string& endpoint, const std::string& scene_uri,
                                             const std::string& workspace, const std::string& token) {
  auto stub = v1::RuntimeUpdateService::NewStub(make_channel(endpoint));
  v1::ListRuntimesRequest request;
  request.set_scene_uri(scene_uri);
  request.set_workspace(workspace);
  grpc::ClientContext context;
  apply_authorization(context, token, endpoint);
  v1::ListRuntimesResponse response;
  std::vector<RuntimeDescriptor> out;
  if (!stub->ListRuntimes(&context, request, &response).ok()) return out;
  for (const v1::RuntimeDescriptor& d : response.runtimes()) {
    // The braces fill RuntimeDescriptor by position, so this order must follow the order its
    // initialization expects.
    out.push_back({d.runtime_id(), d.runtime_instance_id(), d.scene_uri(), d.workspace()});
  }
  return out;
}

}  // namespace nalvo::transport
