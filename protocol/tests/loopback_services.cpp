#include "loopback_services.h"

#include "nalvo/protocol/limits.h"

#include <chrono>
#include <stdexcept>

namespace nalvo::protocol::testing {
namespace {

using grpc::ServerContext;
using grpc::Status;

class RuntimeUpdateHandler final : public v1::RuntimeUpdateService::Service {
 public:
  std::atomic<int> control_calls{0};

  Status StreamUpdates(ServerContext* context, const v1::LoadSceneRequest* request,
                       grpc::ServerWriter<v1::RuntimeCommand>* writer) override {
    v1::RuntimeCommand snapshot;
    auto* scene = snapshot.mutable_load_snapshot();
    scene->set_revision(7);
    auto* entity = scene->add_entities();
    entity->mutable_entity_id()->set_value(3);
    entity->set_entity_path(request->scene_uri() + "/Root");
    scene->add_assets()->set_name(request->workspace());

    v1::RuntimeCommand patch;
    patch.mutable_live_edit()->set_base_revision(7);
    patch.mutable_live_edit()->set_revision(8);
    patch.mutable_live_edit()->add_delete_entities()->set_value(3);

    v1::RuntimeCommand preview;
    preview.mutable_authoring_preview()->set_session_id("drag-1");
    preview.mutable_authoring_preview()->set_phase(v1::AuthoringPreviewPatch::UPDATE);
    preview.mutable_authoring_preview()->set_sequence(2);

    v1::RuntimeCommand control;
    auto* control_request = control.mutable_runtime_control();
    control_request->set_request_id("req-1");
    control_request->set_runtime_id(request->runtime_id());
    control_request->set_runtime_instance_id(request->runtime_instance_id());
    control_request->set_kind(v1::RUNTIME_CONTROL_PAUSE);

    for (const auto* command : {&snapshot, &patch, &preview, &control}) {
      if (context->IsCancelled() || !writer->Write(*command)) {
        return Status(grpc::StatusCode::CANCELLED, "client went away");
      }
    }
    return Status::OK;
  }

  Status SubmitRuntimeEvent(ServerContext*, const v1::RuntimeEvent* event,
                            v1::RuntimeAck* ack) override {
    ack->set_accepted(true);
    ack->set_message("event from " + event->runtime_id() + ": " + event->message());
    ack->set_revision(event->revision());
    return Status::OK;
  }

  Status SubmitRuntimeControlResponse(ServerContext*, const v1::RuntimeControlResponse* response,
                                      v1::RuntimeAck* ack) override {
    ack->set_accepted(response->accepted());
    ack->set_message("answer to " + response->request_id() + " with " +
                     std::to_string(response->capsule().size()) + " capsule bytes");
    ack->set_revision(response->revision());
    return Status::OK;
  }

  // Echoes the request's identity, tick and capsule.
  Status SendRuntimeControl(ServerContext*, const v1::RuntimeControlRequest* request,
                            v1::RuntimeControlResponse* response) override {
    ++control_calls;
    if (request->kind() == answer_of_size_kind) return answer_of_size(request->tick(), response);
    response->set_request_id(request->request_id());
    response->set_runtime_id(request->runtime_id());
    response->set_scene_uri(request->scene_uri());
    response->set_workspace(request->workspace());
    response->set_tick(request->tick());
    response->set_capsule(request->capsule());
    if (request->kind() != v1::RUNTIME_CONTROL_UNSPECIFIED) {
      response->set_accepted(true);
      response->set_message(v1::RuntimeControlKind_Name(request->kind()));
    }
    return Status::OK;
  }

  Status ListRuntimes(ServerContext*, const v1::ListRuntimesRequest* request,
                      v1::ListRuntimesResponse* response) override {
    for (const char* id : {"rt-a", "rt-b"}) {
      auto* runtime = response->add_runtimes();
      runtime->set_runtime_id(id);
      runtime->set_runtime_instance_id(std::string(id) + "-1");
      runtime->set_scene_uri(request->scene_uri());
      runtime->set_workspace(request->workspace());
    }
    return Status::OK;
  }

 private:
  static size_t varint_size(uint64_t value) {
    size_t size = 1;
    while (value >= 0x80) {
      value >>= 7;
      ++size;
    }
    return size;
  }

  static Status answer_of_size(uint64_t target, v1::RuntimeControlResponse* response) {
    response->set_accepted(true);  // two bytes
    const uint64_t fixed = 2 + 1;  // accepted, and the capsule's one-byte tag
    uint64_t length = target > fixed ? target - fixed : 0;
    while (length > 0 && fixed + varint_size(length) + length > target) --length;
    response->mutable_capsule()->assign(length, '\x5a');
    if (response->ByteSizeLong() != target) {
      return Status(grpc::StatusCode::INVALID_ARGUMENT, "cannot build an answer of that size");
    }
    return Status::OK;
  }
};

class AuthoringHandler final : public v1::AuthoringService::Service {
 public:
  Status SubmitUsdDiff(ServerContext*, const v1::UsdOperationDiff* diff, v1::RuntimeAck* ack) override {
    ack->set_accepted(diff->component_operations_size() + diff->prim_operations_size() > 0);
    ack->set_revision(diff->base_revision() + 1);
    ack->set_message("by " + diff->author());
    uint64_t next_id = 100;
    for (const auto& op : diff->prim_operations()) {
      if (op.kind() != v1::PrimOperation::ADD) continue;
      auto* created = ack->add_created_prims();
      created->set_entity_path(op.parent_path() + "/" + op.prim_name());
      created->set_entity_id(next_id++);
    }
    return Status::OK;
  }

  Status SubmitUndo(ServerContext*, const v1::UndoRequest* request, v1::RuntimeAck* ack) override {
    ack->set_accepted(true);
    ack->set_message(request->kind() == v1::UndoRequest::REDO ? "redo" : "undo");
    ack->set_revision(request->base_revision() + 1);
    return Status::OK;
  }

  Status OpenScene(ServerContext*, const v1::OpenSceneRequest* request, v1::RuntimeAck* ack) override {
    ack->set_accepted(true);
    ack->set_message("opened " + request->scene_uri() + (request->bind_only() ? " bound" : ""));
    return Status::OK;
  }

  Status RefreshAssetDependencies(ServerContext*, const v1::RefreshAssetDependenciesRequest* request,
                                  v1::RuntimeAck* ack) override {
    ack->set_accepted(request->has_root_asset_id());
    ack->set_message("refreshed " + std::to_string(request->root_asset_id().value()));
    return Status::OK;
  }
};

class ToolStateHandler final : public v1::ToolStateService::Service {
 public:
  Status StreamToolState(ServerContext* context, const v1::ToolEvent* request,
                         grpc::ServerWriter<v1::ToolCommand>* writer) override {
    v1::ToolCommand selection;
    selection.mutable_selection()->set_entity_path("/World/Cube");
    selection.mutable_selection()->set_source_client_id(request->client_id());

    v1::ToolCommand stage;
    auto* op = stage.mutable_stage_changed()->add_prim_operations();
    op->set_kind(v1::PrimOperation::SET_INSTANCEABLE);
    op->set_source_path("/World/Trees");
    op->set_instanceable(true);

    v1::ToolCommand project;
    project.mutable_project_changed()->add_domains("scripts");
    project.mutable_project_changed()->set_source_client_id(request->client_id());

    for (const auto* command : {&selection, &stage, &project}) {
      if (context->IsCancelled() || !writer->Write(*command)) {
        return Status(grpc::StatusCode::CANCELLED, "client went away");
      }
    }
    return Status::OK;
  }

  Status SubmitToolEvent(ServerContext*, const v1::ToolEvent* event, v1::RuntimeAck* ack) override {
    ack->set_accepted(event->has_selection() || event->has_project_changed());
    if (event->has_selection()) ack->set_message("selected " + event->selection().entity_path());
    if (event->has_project_changed()) ack->set_message("changed " + event->project_changed().domains(0));
    return Status::OK;
  }

  Status SubmitAuthoringPreview(ServerContext*, const v1::AuthoringPreviewPatch* patch,
                                v1::RuntimeAck* ack) override {
    ack->set_accepted(true);
    ack->set_message(patch->session_id());
    ack->set_revision(patch->base_revision());
    return Status::OK;
  }
};

// Answers the events that ask for an answer; `close` ends the session.
class ViewportHandler final : public v1::ViewportService::Service {
 public:
  Status StreamViewport(ServerContext*,
                        grpc::ServerReaderWriter<v1::ViewportMessage, v1::ViewportEvent>* stream) override {
    v1::ViewportEvent event;
    while (stream->Read(&event)) {
      v1::ViewportMessage answer;
      switch (event.event_case()) {
        case v1::ViewportEvent::kOpen:
          answer.mutable_status()->set_message("opened " + event.open().scene_uri());
          break;
        case v1::ViewportEvent::kResize:
          *answer.mutable_resize_ack() = event.resize();
          break;
        case v1::ViewportEvent::kFreeCameraQuery:
          answer.mutable_free_camera_state()->set_distance(10.0);
          break;
        case v1::ViewportEvent::kSelection:
          *answer.mutable_selection() = event.selection();
          break;
        case v1::ViewportEvent::kClose:
          return Status::OK;
        default:
          answer.mutable_status()->set_severity(v1::RUNTIME_SEVERITY_WARNING);
          answer.mutable_status()->set_message("unhandled event " + std::to_string(static_cast<int>(event.event_case())));
          break;
      }
      if (!stream->Write(answer)) return Status(grpc::StatusCode::CANCELLED, "client went away");
    }
    return Status::OK;
  }
};

}  // namespace

struct LoopbackServices::Handlers {
  RuntimeUpdateHandler runtime;
  AuthoringHandler authoring;
  ToolStateHandler tools;
  ViewportHandler viewport;
};

LoopbackServices::LoopbackServices() : handlers_(std::make_unique<Handlers>()) {
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(max_message_bytes);
  builder.SetMaxSendMessageSize(max_message_bytes);
  builder.RegisterService(&handlers_->runtime);
  builder.RegisterService(&handlers_->authoring);
  builder.RegisterService(&handlers_->tools);
  builder.RegisterService(&handlers_->viewport);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) throw std::runtime_error("loopback test service did not start");
  address_ = "127.0.0.1:" + std::to_string(port);
}

LoopbackServices::~LoopbackServices() {
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

std::shared_ptr<grpc::Channel> LoopbackServices::channel(int send_limit, int receive_limit) const {
  grpc::ChannelArguments arguments;
  arguments.SetMaxSendMessageSize(send_limit < 0 ? max_message_bytes : send_limit);
  arguments.SetMaxReceiveMessageSize(receive_limit < 0 ? max_message_bytes : receive_limit);
  return grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), arguments);
}

int LoopbackServices::runtime_control_calls() const { return handlers_->runtime.control_calls.load(); }

}  // namespace nalvo::protocol::testing
