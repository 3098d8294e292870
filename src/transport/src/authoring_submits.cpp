/*
 * Turns engine edit records into AuthoringService messages, sends each with one blocking unary
 * call and hands back a SubmitEditResult. Edits that travel as a diff take one path: make_diff
 * fills the common fields, an append step adds the operations, and send_diff_on authorises the
 * call and picks the result from the ack or the failed status. ComponentEditSession keeps a
 * channel and stub for repeated calls, while the free functions either build a temporary session
 * or ask for a channel and stub for their single call. Opening a scene, undo or redo, and the
 * dependency refresh use their own request messages in place of a diff. RPC failures come back as
 * a result built from the status, so callers look at the returned record.
 */
#include <cstdio>
#include <sstream>

#include "channels.h"

namespace nalvo::transport {
namespace {

namespace v1 = nalvo::protocol::v1;

// Writes the fields that every diff shares, before any operation is appended. Author and base
// revision are written whatever their value, including revision 0; an empty workspace, scene,
// client id or layer is skipped and stays at the message's default. The scope's token is not part
// of the message: callers pass it on separately for the call's authorisation.
v1::UsdOperationDiff make_diff(std::uint64_t base_revision, const std::string& author, const std::string& workspace,
                               const AuthoringScope& scope) {
  v1::UsdOperationDiff diff;
  diff.set_author(author);
  diff.set_base_revision(base_revision);
  if (!workspace.empty()) diff.set_workspace(workspace);
  if (!scope.scene_uri.empty()) diff.set_scene_uri(scope.scene_uri);
  if (!scope.source_client_id.empty()) diff.set_source_client_id(scope.source_client_id);
  if (!scope.edit_layer_identifier.empty()) diff.set_edit_layer_identifier(scope.edit_layer_identifier);
  return diff;
}

// Appends one entry to the diff, so calling it in list order keeps that order on the wire. All
// value fields are copied whatever the kind; the kind alone tells which of them matter.
void append_component_operation(v1::UsdOperationDiff& diff, const ComponentEditOperation& op) {
  v1::ComponentOperation* out = diff.add_component_operations();
  // Wire numbers lie one above the engine's: 0 (add) goes out as 1 and 5 (reorder) as 6. A kind of
  // 6 or more has no counterpart and becomes SET_PROPERTY, so a new engine kind needs this bound
  // raised along with the wire enumeration.
  out->set_kind(op.kind <= 5 ? static_cast<v1::ComponentOperation_Kind>(op.kind + 1) : v1::ComponentOperation::SET_PROPERTY);
  out->set_entity_path(op.entity_path);
  out->set_component_type(op.component_type);
  out->set_property_name(op.property_name);
  for (double v : op.number_values) out->add_number_values(v);
  out->set_string_value(op.string_value);
  out->set_bool_value(op.bool_value);
}

void append_property_operation(v1::UsdOperationDiff& diff, const UsdPropertyEditOperation& op) {
  v1::UsdPropertyOperation* out = diff.add_usd_property_operations();
  // Only kind 1 sets a value. Every other number, 0 included, goes out as a reset, so a caller
  // that means to write a value must fill in the kind.
  out->set_kind(op.kind == 1 ? v1::UsdPropertyOperation::SET : v1::UsdPropertyOperation::RESET);
  out->set_prim_path(op.prim_path);
  out->set_property_name(op.property_name);
  for (double v : op.number_values) out->add_number_values(v);
  out->set_string_value(op.string_value);
  out->set_bool_value(op.bool_value);
}

}  // namespace

// Stands outside the unnamed namespace, unlike the other append helpers, and so has external
// linkage. It copies every string as it is, including the record's defaults such as parent
// "/World" and primitive "cube", even for kinds that do not use them.
void append_prim_operation(v1::UsdOperationDiff& diff, const PrimEditOperation& op) {
  v1::PrimOperation* out = diff.add_prim_operations();
  // Same shift by one as for components: 3 (delete) goes out as 4 and 7 (set instanceable) as 8.
  // Kind 0 and anything above 7 take the ADD branch, so an unknown number adds a prim.
  out->set_kind(op.kind >= 1 && op.kind <= 7 ? static_cast<v1::PrimOperation_Kind>(op.kind + 1) : v1::PrimOperation::ADD);
  out->set_parent_path(op.parent_path);
  out->set_prim_name(op.prim_name);
  out->set_primitive_kind(op.primitive_kind);
  out->set_reference_uri(op.reference_uri);
  out->set_reference_prim_path(op.reference_prim_path);
  out->set_instanceable(op.instanceable);
  out->set_payload_uri(op.payload_uri);
  out->set_asset_name(op.asset_name);
  out->set_source_path(op.source_path);
  // An absent vector leaves the repeated field empty, while a present one adds exactly three
  // values. The length therefore separates "not given" (0 entries) from an explicit 0,0,0 (3
  // entries). Widening float to double loses nothing.
  const auto add = [](google::protobuf::RepeatedField<double>* field, const std::optional<std::array<float, 3>>& v) {
    if (!v) return;
    for (float x : *v) field->Add(static_cast<double>(x));
  };
  add(out->mutable_initial_translation(), op.initial_translation);
  add(out->mutable_initial_rotation(), op.initial_rotation);
  add(out->mutable_initial_scale(), op.initial_scale);
}

namespace {

// The common end of every diff submit, for sessions and one-off calls alike. It blocks until the
// RPC finishes. The context is local because gRPC allows a ClientContext to serve only one call,
// and the authorisation must be applied before the call starts.
SubmitEditResult send_diff_on(v1::AuthoringService::Stub& stub, const std::string& endpoint,
                              const v1::UsdOperationDiff& diff, const std::string& token) {
  grpc::ClientContext context;
  apply_authorization(context, token, endpoint);
  v1::RuntimeAck ack;
  const grpc::Status status = stub.SubmitUsdDiff(&context, diff, &ack);
  // The ack is read only under an OK status; otherwise the result comes from the status and the
  // RPC's name.
  return status.ok() ? submit_result_from_ack(ack) : failed_submit(status, "SubmitUsdDiff");
}

// One-off variant without a session. The stub is a local, which is enough because send_diff_on
// returns only after the call has ended.
SubmitEditResult send_diff(const std::string& endpoint, const v1::UsdOperationDiff& diff, const std::string& token) {
  auto stub = v1::AuthoringService::NewStub(make_channel(endpoint));
  return send_diff_on(*stub, endpoint, diff, token);
}

}  // namespace

// What a session keeps between calls. The endpoint text stays next to the channel because
// apply_authorization needs it again for each call.
struct ComponentEditSession::Impl {
  std::string endpoint;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::AuthoringService::Stub> stub;

  SubmitEditResult send_diff(const v1::UsdOperationDiff& diff, const std::string& token) const {
    return send_diff_on(*stub, endpoint, diff, token);
  }
};

// The endpoint is moved into the Impl last, since make_channel still has to read it; moving it
// first would open the channel with a moved-from string.
ComponentEditSession::ComponentEditSession(std::string endpoint) : impl_(std::make_unique<Impl>()) {
  impl_->channel = make_channel(endpoint);
  impl_->stub = v1::AuthoringService::NewStub(impl_->channel);
  impl_->endpoint = std::move(endpoint);
}
// The destructor and moves are defaulted here, after Impl is complete, because a unique_ptr cannot
// destroy an incomplete type. A moved-from session has a null impl_: it may be destroyed, assigned
// to or asked wait_until_ready, but the submit and open calls that reach the service dereference
// impl_ and need a live session.
ComponentEditSession::~ComponentEditSession() = default;
ComponentEditSession::ComponentEditSession(ComponentEditSession&&) noexcept = default;
ComponentEditSession& ComponentEditSession::operator=(ComponentEditSession&&) noexcept = default;

// A moved-from session answers false at once, without waiting; otherwise the result is that of
// wait_for_ready on the session's channel.
bool ComponentEditSession::wait_until_ready(std::int64_t timeout_ms) const {
  return impl_ && wait_for_ready(*impl_->channel, timeout_ms);
}

// Sends its own request rather than a diff, so there is no base revision or author. The strings
// are set as given, empty ones included.
SubmitEditResult ComponentEditSession::open_scene(const std::string& scene_uri, const std::string& source_client_id,
                                                  const std::string& workspace, bool bind_only, bool reload_from_disk,
                                                  const std::string& token) const {
  v1::OpenSceneRequest request;
  request.set_scene_uri(scene_uri);
  request.set_source_client_id(source_client_id);
  request.set_workspace(workspace);
  request.set_bind_only(bind_only);
  request.set_reload_from_disk(reload_from_disk);
  grpc::ClientContext context;
  apply_authorization(context, token, impl_->endpoint);
  v1::RuntimeAck ack;
  const grpc::Status status = impl_->stub->OpenScene(&context, request, &ack);
  return status.ok() ? submit_result_from_ack(ack) : failed_submit(status, "OpenScene");
}

// Wraps the operation in a one-element list so that single and multiple submits build their diff
// in the same place.
SubmitEditResult ComponentEditSession::submit(std::uint64_t base_revision, const ComponentEditOperation& operation,
                                              const std::string& author, const std::string& workspace,
                                              const AuthoringScope& scope) const {
  return submit(base_revision, std::vector<ComponentEditOperation>{operation}, author, workspace, scope);
}

SubmitEditResult ComponentEditSession::submit(std::uint64_t base_revision,
                                              const std::vector<ComponentEditOperation>& operations,
                                              const std::string& author, const std::string& workspace,
                                              const AuthoringScope& scope) const {
  // An empty list is refused locally, with no RPC. The result repeats the caller's base revision:
  // base 12 gives accepted false and revision 12, whereas a failed call gives revision 0.
  if (operations.empty()) return SubmitEditResult{false, base_revision, "no component operations", {}};
  v1::UsdOperationDiff diff = make_diff(base_revision, author, workspace, scope);
  // The whole list goes into one diff under one base revision, so there is a single ack for all
  // operations rather than one for each.
  for (const ComponentEditOperation& op : operations) append_component_operation(diff, op);
  return impl_->send_diff(diff, scope.auth_token);
}

SubmitEditResult ComponentEditSession::submit(std::uint64_t base_revision, const UsdPropertyEditOperation& operation,
                                              const std::string& author, const std::string& workspace,
                                              const AuthoringScope& scope) const {
  v1::UsdOperationDiff diff = make_diff(base_revision, author, workspace, scope);
  append_property_operation(diff, operation);
  return impl_->send_diff(diff, scope.auth_token);
}

// Undo and redo share one RPC, and the flag picks the kind. The scope's fields are copied without
// the empty checks of make_diff; only an empty workspace is skipped.
SubmitEditResult ComponentEditSession::submit_history(std::uint64_t base_revision, bool redo, const std::string& author,
                                                      const std::string& workspace, const AuthoringScope& scope) const {
  v1::UndoRequest request;
  request.set_author(author);
  request.set_base_revision(base_revision);
  request.set_kind(redo ? v1::UndoRequest::REDO : v1::UndoRequest::UNDO);
  if (!workspace.empty()) request.set_workspace(workspace);
  request.set_scene_uri(scope.scene_uri);
  request.set_source_client_id(scope.source_client_id);
  request.set_edit_layer_identifier(scope.edit_layer_identifier);
  grpc::ClientContext context;
  apply_authorization(context, scope.auth_token, impl_->endpoint);
  v1::RuntimeAck ack;
  const grpc::Status status = impl_->stub->SubmitUndo(&context, request, &ack);
  return status.ok() ? submit_result_from_ack(ack) : failed_submit(status, "SubmitUndo");
}

SubmitEditResult open_authoring_scene(const std::string& endpoint, const std::string& scene_uri,
                                      const std::string& source_client_id, const std::string& workspace,
                                      bool bind_only, bool reload_from_disk, const std::string& token) {
  // The temporary session lives until the end of the full expression, so its channel and stub
  // outlast the blocking call.
  return ComponentEditSession(endpoint).open_scene(scene_uri, source_client_id, workspace, bind_only, reload_from_disk,
                                                   token);
}

SubmitEditResult refresh_authoring_asset_dependencies(const std::string& endpoint, const std::string& scene_uri,
                                                      StableAssetId root_asset_id, const std::string& source_client_id,
                                                      const std::string& workspace, const std::string& token) {
  auto stub = v1::AuthoringService::NewStub(make_channel(endpoint));
  v1::RefreshAssetDependenciesRequest request;
  request.set_scene_uri(scene_uri);
  request.set_source_client_id(source_client_id);
  request.set_workspace(workspace);
  // The id travels as a nested message, which mutable_root_asset_id creates; it is therefore
  // present even when the id is 0.
  request.mutable_root_asset_id()->set_value(root_asset_id.value);
  grpc::ClientContext context;
  apply_authorization(context, token, endpoint);
  v1::RuntimeAck ack;
  const grpc::Status status = stub->RefreshAssetDependencies(&context, request, &ack);
  // Passes no RPC name for the failure, unlike the other calls here.
  return status.ok() ? submit_result_from_ack(ack) : failed_submit(status, nullptr);
}

SubmitEditResult submit_authoring_history(const std::string& endpoint, std::uint64_t base_revision, bool redo,
                                          const std::string& author, const std::string& workspace,
                                          const AuthoringScope& scope) {
  return ComponentEditSession(endpoint).submit_history(base_revision, redo, author, workspace, scope);
}

SubmitEditResult submit_component_operation(const std::string& endpoint, std::uint64_t base_revision,
                                            const ComponentEditOperation& operation, const std::string& author,
                                            const std::string& workspace, const AuthoringScope& scope) {
  return ComponentEditSession(endpoint).submit(base_revision, operation, author, workspace, scope);
}

SubmitEditResult submit_component_operations(const std::string& endpoint, std::uint64_t base_revision,
                                             const std::vector<ComponentEditOperation>& operations,
                                             const std::string& author, const std::string& workspace,
                                             const AuthoringScope& scope) {
  // The session's submit makes the same check, but doing it here first avoids creating a channel
  // and stub for a call that would not be sent.
  if (operations.empty()) return SubmitEditResult{false, base_revision, "no component operations", {}};
  return ComponentEditSession(endpoint).submit(base_revision, operations, author, workspace, scope);
}

SubmitEditResult submit_usd_property_operation(const std::string& endpoint, std::uint64_t base_revision,
                                               const UsdPropertyEditOperation& operation, const std::string& author,
                                               const std::string& workspace, const AuthoringScope& scope) {
  return ComponentEditSession(endpoint).submit(base_revision, operation, author, workspace, scope);
}

SubmitEditResult submit_asset_operation(const std::string& endpoint, std::uint64_t base_revision,
                                        const AssetEditOperation& operation, const std::string& author,
                                        const std::string& workspace, const AuthoringScope& scope) {
  v1::UsdOperationDiff diff = make_diff(base_revision, author, workspace, scope);
  v1::AssetOperation* out = diff.add_asset_operations();
  // Only kind 1 removes; every other number is sent as a replace.
  out->set_kind(operation.kind == 1 ? v1::AssetOperation::REMOVE : v1::AssetOperation::REPLACE);
  out->set_name(operation.name);
  out->set_asset_kind(operation.asset_kind);
  out->set_source_uri(operation.source_uri);
  out->set_store_uri(operation.store_uri);
  return send_diff(endpoint, diff, scope.auth_token);
}

SubmitEditResult submit_prim_operation(const std::string& endpoint, std::uint64_t base_revision,
                                       const PrimEditOperation& operation, const std::string& author,
                                       const std::string& workspace, const AuthoringScope& scope) {
  // The braces make a one-element vector, so the list version below does the work.
  return submit_prim_operations(endpoint, base_revision, {operation}, author, workspace, scope);
}

// All operations share one diff, in list order. Unlike the component version, an empty list is not
// refused here: a diff without prim operations is sent and the service's answer returned.
SubmitEditResult submit_prim_operations(const std::string& endpoint, std::uint64_t base_revision,
                                        const std::vector<PrimEditOperation>& operations, const std::string& author,
                                        const std::string& workspace, const AuthoringScope& scope) {
  v1::UsdOperationDiff diff = make_diff(base_revision, author, workspace, scope);
  for (const PrimEditOperation& op : operations) append_prim_operation(diff, op);
  return send_diff(endpoint, diff, scope.auth_token);
}

SubmitEditResult submit_layer_operation(const std::string& endpoint, std::uint64_t base_revision,
                                        const LayerEditOperation& operation, const std::string& author,
                                        const std::string& workspace, const AuthoringScope& scope) {
  v1::UsdOperationDiff diff = make_diff(base_revision, author, workspace, scope);
  v1::LayerOperation* out = diff.add_layer_operations();
  // Kinds 0 to 7 go out as 1 to 8; 8 or more falls back to SET_ACTIVE.
  out->set_kind(operation.kind <= 7 ? static_cast<v1::LayerOperation_Kind>(operation.kind + 1)
                                    : v1::LayerOperation::SET_ACTIVE);
  out->set_identifier(operation.identifier);
  out->set_name(operation.name);
  out->set_direction(operation.direction);
  out->set_muted(operation.muted);
  out->set_contents(operation.contents);
  out->set_move_root_content_to_base_layer(operation.move_root_content_to_base_layer);
  return send_diff(endpoint, diff, scope.auth_token);
}

// Sends plain text entries in place of typed operations, in the order given.
SubmitEditResult submit_operation_trace(const std::string& endpoint, std::uint64_t base_revision,
                                        const std::vector<std::string>& trace, const std::string& author,
                                        const std::string& workspace, const AuthoringScope& scope) {
  v1::UsdOperationDiff diff = make_diff(base_revision, author, workspace, scope);
  for (const std::string& entry : trace) diff.add_operation_trace(entry);
  return send_diff(endpoint, diff, scope.auth_token);
}

// Uses the stream's default format of six significant digits without trailing zeros: {1, 0.5,
// 0.25} gives "1,0.5,0.25", and 1234567 is written as 1.23457e+06.
std::string float3_string(const std::array<float, 3>& value) {
  std::ostringstream out;
  out << value[0] << ',' << value[1] << ',' << value[2];
  return out.str();
}

// Expresses the request as four trace entries of the form key=value, in the order name, translate,
// color, size.
SubmitEditResult submit_property_edit_result(const std::string& endpoint, std::uint64_t base_revision,
                                             const PropertyEditRequest& request, const std::string& author,
                                             const std::string& workspace, const AuthoringScope& scope) {
  // "%f" writes six decimals, so 2.5 becomes "2.500000". The largest finite float needs 39 digits
  // before the point, hence 48 bytes with sign, point, decimals and terminator, which fits in 64.
  char size[64];
  std::snprintf(size, sizeof(size), "%f", static_cast<double>(request.size));
  return submit_operation_trace(endpoint, base_revision,
                                {"name=" + request.name, "translate=" + float3_string(request.translate),
                                 "color=" + float3_string(request.color), std::string("size=") + size},
                                author, workspace, scope);
}

// Shortcut that keeps only the accepted flag and drops the revision. The empty workspace and
// default scope leave those fields out of the diff, and the empty token selects the process-wide
// one.
bool submit_property_edit(const std::string& endpoint, std::uint64_t base_revision, const PropertyEditRequest& request) {
  const SubmitEditResult result =
      submit_property_edit_result(endpoint, base_revision, request, "nalvo_edit_client", "", AuthoringScope{});
  // Printed to standard output for accepted and refused edits alike.
  std::printf("%s\n", result.message.c_str());
  return result.accepted;
}

}  // namespace nalvo::transport
