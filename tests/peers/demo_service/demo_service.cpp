/*
 * Serves one scene held in memory to players and editors, over gRPC and, when configured, over
 * HTTP. An accepted edit is applied to the scene and queued for each open runtime stream under one
 * mutex; the handler thread of each stream then takes messages from its own queue and writes them
 * without holding that mutex. Control requests use the same queues, and their answers come back
 * through a separate call matched by request id. One condition variable announces every kind of
 * change, so waiters test their own condition after waking. The constructor starts the servers and
 * stop() ends them in a fixed order.
 */
#include "demo_service.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "nalvo/content/content_key.h"
#include "nalvo/content/drav_mirror_content_store.h"
#include "nalvo/content/local_content_store.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/project/package_scene.h"
#include "nalvo/project/project.h"
#include "nalvo/transport/protocol_conversions.h"
#include "nalvo/world/authored_components.h"
#include "nalvo_runtime.grpc.pb.h"
#include "shared_port.h"

namespace vesk::demo {

namespace v1 = nalvo::protocol::v1;
using namespace std::chrono_literals;

namespace {

// One open stream: the messages waiting to be written, in order.
template <typename Message>
struct Subscriber {
  // Guarded by the mutex of the service state, as is the flag below. Other handlers append here,
  // and only the stream's own handler takes messages out.
  std::deque<Message> queue;
  // Set by drop_streams and never cleared. It makes the stream's handler end the call, and a
  // client that comes back gets a new subscriber.
  bool dropped = false;
  // This and the fields below are copied from the request that opened a runtime stream. Tool
  // streams leave them empty.
  std::string runtime_id;
  std::string runtime_instance_id;
  std::string scene_uri;
  std::string workspace;
};

using RuntimeSubscriber = Subscriber<v1::RuntimeCommand>;
using ToolSubscriber = Subscriber<v1::ToolCommand>;

// Percent-encodes everything but letters, digits and four marks, byte by byte, so "a b/c" becomes
// "a%20b%2Fc". A character of several UTF-8 bytes yields one group for each byte.
std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values, and because
  // the shift below must give an index from 0 to 15.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string json_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast in the next test keeps bytes above 0x7f from counting as negative, and so as
      // control characters, where char is signed.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Six characters and the terminating zero need seven bytes.
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// What the RPC handlers, the web routes and the public methods share. The handlers keep a
// reference to it, so it must outlive both servers. Members are destroyed in reverse order, which
// takes the shared port down before the gRPC server it feeds, and that server before its handlers.
struct DemoService::State {
  DemoServiceConfig config;
  mutable std::mutex mutex;
  // Waited on by stream handlers, by control() and by wait_for_runtime_streams. As they wait for
  // different things, it is signalled with notify_all: a single wake-up could reach a thread that
  // has no use for it.
  mutable std::condition_variable changed;
  nalvo::CookedSceneSnapshot scene;  // the current scene, every accepted edit applied
  // The counts go down as edits are broadcast. The delay and the withheld snapshot stay in force
  // until set_faults replaces them.
  DemoFaults faults;
  // In order of opening, since new streams are appended and erasing keeps the order; control()
  // relies on this. Ownership is shared with the handler that serves the stream.
  std::vector<std::shared_ptr<RuntimeSubscriber>> runtime_streams;
  std::vector<std::shared_ptr<ToolSubscriber>> tool_streams;
  // Counts openings and never goes down, so a reconnect can be seen even after the earlier stream
  // has gone.
  int runtime_streams_opened = 0;
  // Keyed by request id. SubmitRuntimeControlResponse puts answers in and control() takes them
  // out.
  std::map<std::string, v1::RuntimeControlResponse> control_answers;
  std::uint64_t next_request = 0;
  // Set once by stop() and never cleared. Streams and control requests watch it so that their
  // calls can end.
  bool stopping = false;
  std::map<std::string, std::vector<std::uint8_t>> captures;  // captured capsules by content key
  std::vector<std::string> comments;                          // the bodies of posted comment requests
  std::vector<std::string> web_requests;                      // the paths asked of the web side

  // The pointer is to void because the handlers' type is defined further down. A shared pointer
  // still destroys the right type, as it remembers the deleter it was created with.
  std::shared_ptr<void> services;  // the service handlers, kept as long as the server
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<SharedPort> shared_port;  // the service address: gRPC and the web paths
  std::string grpc_address;
  httplib::Server http;
  std::thread http_thread;
  // Tells stop() that the listening call has already returned, in which case waiting for the
  // server to start running would never end.
  std::atomic<bool> http_returned{false};
  // Stays at -1 when no web side is configured, and the shared port is given that same value.
  int http_port = -1;

  // An empty required token admits every caller. Otherwise the header must equal "Bearer " and the
  // token exactly. The configuration is not changed after construction, so no lock is taken.
  grpc::Status check_token(grpc::ServerContext* context) const {
    if (config.required_token.empty()) return grpc::Status::OK;
    const auto& metadata = context->client_metadata();
    auto it = metadata.find("authorization");
    // Metadata values are not zero-terminated, so the string is built from pointer and size.
    if (it == metadata.end() || std::string(it->second.data(), it->second.size()) != "Bearer " + config.required_token) {
      return {grpc::UNAUTHENTICATED, "sign in to open this project"};
    }
    return grpc::Status::OK;
  }

  // Waits for the next message of a subscriber; false when the stream is to end.
  template <typename Message>
  bool next(grpc::ServerContext* context, Subscriber<Message>& subscriber, Message& out, grpc::Status& ending) {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      // Here the caller's status stays as it was, OK in both stream handlers, so a stop or a
      // cancelled call does not look like a failure.
      if (stopping || context->IsCancelled()) return false;
      // Tested before the queue, so messages still waiting are lost with the stream, as when a
      // connection breaks.
      if (subscriber.dropped) {
        ending = grpc::Status(grpc::UNAVAILABLE, "the demo service dropped the stream");
        return false;
      }
      if (!subscriber.queue.empty()) {
        out = std::move(subscriber.queue.front());
        subscriber.queue.pop_front();
        // Read while the lock is held, since set_faults may change it from another thread.
        const std::uint32_t delay = faults.delay_ms;
        // Sleeping under the lock would stall the whole service. Without it the delay affects this
        // stream alone: with 200 ms, three queued messages take at least 600 ms here while other
        // streams go on.
        lock.unlock();
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        return true;
      }
      // A cancelled call does not signal the condition variable, so the wait is kept short and the
      // loop looks again at least about every 50 ms.
      changed.wait_for(lock, 50ms);
    }
  }

  // Sends a control request down the runtime stream of the runtime that asked for it (any
  // runtime when it names none) and waits for that runtime's answer.
  grpc::Status control(v1::RuntimeControlRequest request, v1::RuntimeControlResponse& response) {
    std::unique_lock<std::mutex> lock(mutex);
    std::shared_ptr<RuntimeSubscriber> target;
    for (const auto& subscriber : runtime_streams) {
      // The loop does not stop at the first match, so the last one wins. After a reconnect that is
      // the newest stream of the runtime, and with no id given it is the newest stream of all.
      if (request.runtime_id().empty() || subscriber->runtime_id == request.runtime_id()) target = subscriber;
    }
    if (!target) return {grpc::NOT_FOUND, "no runtime " + request.runtime_id() + " is connected"};
    // The id is copied out before the request is moved into the command, because the wait below
    // still needs it. A request without one gets "request-1", then "request-2" and so on.
    const std::string id =
        request.request_id().empty() ? "request-" + std::to_string(++next_request) : request.request_id();
    request.set_request_id(id);
    v1::RuntimeCommand command;
    *command.mutable_runtime_control() = std::move(request);
    target->queue.push_back(std::move(command));
    changed.notify_all();
    // The wait releases the mutex, which is what lets the handler that receives the answer store
    // it. A stop ends the wait early and is reported to the caller in the same way as a timeout.
    if (!changed.wait_for(lock, 10s, [&] { return control_answers.count(id) != 0 || stopping; }) || stopping) {
      return {grpc::DEADLINE_EXCEEDED, "the runtime did not answer"};
    }
    response = std::move(control_answers[id]);
    // Removed so that a later request with the same id waits for its own answer instead of finding
    // this one.
    control_answers.erase(id);
    return grpc::Status::OK;
  }

  // Applies the edit to the scene, then queues it for every runtime stream, with whatever
  // fault is due. Called under the mutex.
  void broadcast_patch_locked(const nalvo::LiveEditPatch& patch) {
    // Of the patch, only component replacements and the revision are applied to the scene, which
    // is all that SubmitUsdDiff fills in.
    for (const nalvo::ComponentReplacement& replacement : patch.replace_components) {
      for (nalvo::CookedEntity& entity : scene.entities) {
        if (entity.entity_id != replacement.entity_id) continue;
        bool replaced = false;
        for (nalvo::ComponentRecord& component : entity.components) {
          if (component.type_id == replacement.component.type_id) {
            component = replacement.component;
            replaced = true;
          }
        }
        // A replacement for a component the entity lacks adds it.
        if (!replaced) entity.components.push_back(replacement.component);
      }
    }
    // The scene is complete before any fault touches the message. A client that refuses a spoiled
    // message therefore finds the edit in the snapshot of its next stream.
    scene.revision = patch.revision;
    v1::RuntimeCommand command;
    *command.mutable_live_edit() = nalvo::transport::to_proto(patch);
    // At most one fault is spent on an edit, in the order damage, skip, oversize. With damage and
    // skip both at 1, the first edit is damaged and the second skipped. The count goes down even
    // when no stream is open.
    if (faults.damage_next > 0) {
      --faults.damage_next;
      // Not UTF-8: a string field like this makes the whole message fail to parse.
      command.mutable_live_edit()->add_replace_entities()->set_entity_path("\xff\xfe damaged");
    } else if (faults.skip_next > 0) {
      --faults.skip_next;
      // An edit from revision 10 to 11 is sent as 11 to 12, so a client at 10 sees a base it never
      // reached, as if a message had been lost.
      command.mutable_live_edit()->set_base_revision(patch.base_revision + 1);
      command.mutable_live_edit()->set_revision(patch.revision + 1);
    } else if (faults.oversize_next > 0) {
      --faults.oversize_next;
      // This makes 135,266,304 bytes of payload. The constructor lifts the server's own send
      // limit, so the message is not refused on this side.
      command.mutable_live_edit()->add_replace_assets()->mutable_compressed_payload()->assign(
          std::size_t{129} * 1024 * 1024, 'x');
    }
    // Each stream gets its own copy of the same message, so a fault hits all of them alike.
    for (const auto& subscriber : runtime_streams) subscriber->queue.push_back(command);
    changed.notify_all();
  }
};

namespace {

// The runtime's side of the service. A player holds StreamUpdates open to receive commands and
// replies through separate calls, so control() can wait on one thread while the answer arrives on
// another.
class RuntimeUpdates final : public v1::RuntimeUpdateService::Service {
 public:
  explicit RuntimeUpdates(DemoService::State& s) : s_(s) {}

  grpc::Status StreamUpdates(grpc::ServerContext* context, const v1::LoadSceneRequest* request,
                             grpc::ServerWriter<v1::RuntimeCommand>* writer) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    // An empty scene name is accepted and means the one scene there is.
    if (!request->scene_uri().empty() && request->scene_uri() != s_.config.scene_uri) {
      return {grpc::NOT_FOUND, "no scene " + request->scene_uri() + " in this project"};
    }
    auto subscriber = std::make_shared<RuntimeSubscriber>();
    subscriber->runtime_id = request->runtime_id();
    subscriber->runtime_instance_id = request->runtime_instance_id();
    subscriber->scene_uri = request->scene_uri();
    subscriber->workspace = request->workspace();
    {
      std::lock_guard<std::mutex> lock(s_.mutex);
      // The snapshot is queued under the same lock that orders the edits, so the stream
      // carries the scene and then exactly the edits made after it.
      if (!request->updates_only() && !s_.faults.withhold_snapshot) {
        v1::RuntimeCommand first;
        *first.mutable_load_snapshot() = nalvo::transport::to_proto(s_.scene);
        subscriber->queue.push_back(std::move(first));
      }
      // With the scene at revision 10, the snapshot carries 10 and the first edit queued after it
      // carries 11. Registering outside this lock could miss an edit in between or deliver one
      // twice.
      s_.runtime_streams.push_back(subscriber);
      ++s_.runtime_streams_opened;
      if (s_.config.log_streams) {
        std::printf("runtime stream opened for %s by %s\n", request->scene_uri().c_str(), request->runtime_id().c_str());
        std::fflush(stdout);
      }
      s_.changed.notify_all();
    }
    grpc::Status ending = grpc::Status::OK;
    v1::RuntimeCommand command;
    while (s_.next(context, *subscriber, command, ending)) {
      // The write runs without the mutex, so a slow client only lets its own queue grow. It
      // returns false once the stream is closed.
      if (!writer->Write(command)) break;
    }
    // Reached however the loop ended, so each registered stream is taken off the list. Until then
    // a dropped stream still counts as open.
    std::lock_guard<std::mutex> lock(s_.mutex);
    std::erase(s_.runtime_streams, subscriber);
    s_.changed.notify_all();
    return ending;
  }

  // Acknowledges the event and discards its contents.
  grpc::Status SubmitRuntimeEvent(grpc::ServerContext* context, const v1::RuntimeEvent*, v1::RuntimeAck* ack) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    ack->set_accepted(true);
    return grpc::Status::OK;
  }

  grpc::Status SubmitRuntimeControlResponse(grpc::ServerContext* context, const v1::RuntimeControlResponse* response,
                                            v1::RuntimeAck* ack) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    std::lock_guard<std::mutex> lock(s_.mutex);
    // The runtime has to return the id it was sent, because control() looks the answer up by it.
    s_.control_answers[response->request_id()] = *response;
    s_.changed.notify_all();
    ack->set_accepted(true);
    return grpc::Status::OK;
  }

  grpc::Status SendRuntimeControl(grpc::ServerContext* context, const v1::RuntimeControlRequest* request,
                                  v1::RuntimeControlResponse* response) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    // The request is copied, as control() may add an id to it. The call can block for up to ten
    // seconds.
    return s_.control(*request, *response);
  }

  grpc::Status ListRuntimes(grpc::ServerContext* context, const v1::ListRuntimesRequest* request,
                            v1::ListRuntimesResponse* response) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    std::lock_guard<std::mutex> lock(s_.mutex);
    for (const auto& subscriber : s_.runtime_streams) {
      // The filter compares exactly, so a stream opened without a scene name appears only in an
      // unfiltered list.
      if (!request->scene_uri().empty() && subscriber->scene_uri != request->scene_uri()) continue;
      v1::RuntimeDescriptor* d = response->add_runtimes();
      d->set_runtime_id(subscriber->runtime_id);
      d->set_runtime_instance_id(subscriber->runtime_instance_id);
      d->set_scene_uri(subscriber->scene_uri);
      d->set_workspace(subscriber->workspace);
    }
    return grpc::Status::OK;
  }

 private:
  DemoService::State& s_;
};

// Component property edits the demo service understands: the three vectors of a Transform.
bool apply_transform_edit(nalvo::ComponentRecord& component, const v1::ComponentOperation& op, std::string& error) {
  // The whole component is decoded and encoded again, so the two vectors that are not named keep
  // their values. On failure the component is left untouched.
  nalvo::Transform transform = nalvo::decode_transform_payload(component.payload);
  std::array<float, 3>* target = nullptr;
  if (op.property_name() == "translation") target = &transform.translation;
  if (op.property_name() == "rotation_radians") target = &transform.rotation_radians;
  if (op.property_name() == "scale") target = &transform.scale;
  // An unknown property and a wrong number of values end up in the same refusal.
  if (target == nullptr || op.number_values_size() != 3) {
    error = "Transform." + op.property_name() + " takes three numbers";
    return false;
  }
  for (int i = 0; i < 3; ++i) (*target)[static_cast<std::size_t>(i)] = static_cast<float>(op.number_values(i));
  component.payload = nalvo::encode_transform_payload(transform);
  return true;
}

// The editor's side of the service. Refusals come back as a successful call whose accepted field
// is left false with a message, while a failed call is kept for a missing or wrong token.
class Authoring final : public v1::AuthoringService::Service {
 public:
  explicit Authoring(DemoService::State& s) : s_(s) {}

  // Builds one patch from all operations and broadcasts it only after the last has passed, so a
  // bad third operation leaves the scene, the revision and the players as they were. A diff
  // without operations still raises the revision by one.
  grpc::Status SubmitUsdDiff(grpc::ServerContext* context, const v1::UsdOperationDiff* diff,
                             v1::RuntimeAck* ack) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    std::lock_guard<std::mutex> lock(s_.mutex);
    nalvo::LiveEditPatch patch;
    patch.base_revision = s_.scene.revision;
    patch.revision = s_.scene.revision + 1;
    // An authored Transform is the entity's new base pose: the player puts a simulated body
    // there and rebuilds it, instead of keeping the pose physics gave it.
    patch.preserve_simulation_state = false;
    const nalvo::StableComponentTypeId transform_type = nalvo::make_component_type_id("Transform");
    for (const v1::ComponentOperation& op : diff->component_operations()) {
      if (op.kind() != v1::ComponentOperation::SET_PROPERTY || op.component_type() != "Transform") {
        ack->set_message("the demo service edits only Transform properties");
        return grpc::Status::OK;
      }
      // Points into the scene's list. It stays valid because the mutex is held throughout and the
      // scene changes only in the broadcast after the loop.
      const nalvo::CookedEntity* entity = nullptr;
      for (const nalvo::CookedEntity& e : s_.scene.entities) {
        if (e.entity_path == op.entity_path()) entity = &e;
      }
      if (entity == nullptr) {
        ack->set_message("no entity " + op.entity_path());
        return grpc::Status::OK;
      }
      // Several operations on one entity build on each other within the patch.
      nalvo::ComponentRecord record{transform_type, nalvo::encode_transform_payload(nalvo::Transform{})};
      bool found = false;
      // For example, a translation followed by a scale on the same entity: the second operation
      // starts from the record that already holds the new translation, not from the scene's older
      // one.
      for (const nalvo::ComponentReplacement& r : patch.replace_components) {
        if (r.entity_id == entity->entity_id) {
          record = r.component;
          found = true;
        }
      }
      if (!found) {
        for (const nalvo::ComponentRecord& c : entity->components) {
          if (c.type_id == transform_type) record = c;
        }
      }
      std::string error;
      if (!apply_transform_edit(record, op, error)) {
        ack->set_message(error);
        return grpc::Status::OK;
      }
      // Leaves at most one replacement for each entity in the patch, the one that holds all
      // operations so far.
      std::erase_if(patch.replace_components, [&](const nalvo::ComponentReplacement& r) { return r.entity_id == entity->entity_id; });
      patch.replace_components.push_back({entity->entity_id, std::move(record)});
    }
    // Still under the mutex taken at the top, so two editors cannot both build on one revision,
    // and the queues receive patches in revision order.
    s_.broadcast_patch_locked(patch);
    ack->set_accepted(true);
    ack->set_revision(patch.revision);
    ack->set_message("applied");
    return grpc::Status::OK;
  }

  // Refuses by leaving accepted false, and reports the current revision.
  grpc::Status SubmitUndo(grpc::ServerContext* context, const v1::UndoRequest*, v1::RuntimeAck* ack) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    std::lock_guard<std::mutex> lock(s_.mutex);
    ack->set_revision(s_.scene.revision);
    ack->set_message("the demo service keeps no edit history");
    return grpc::Status::OK;
  }

  // Checks the name and reports the revision without changing anything. Unlike StreamUpdates, it
  // does not treat an empty name as a wildcard.
  grpc::Status OpenScene(grpc::ServerContext* context, const v1::OpenSceneRequest* request, v1::RuntimeAck* ack) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    std::lock_guard<std::mutex> lock(s_.mutex);
    ack->set_accepted(request->scene_uri() == s_.config.scene_uri);
    ack->set_revision(s_.scene.revision);
    ack->set_message(ack->accepted() ? "opened" : "no such scene");
    return grpc::Status::OK;
  }

  grpc::Status RefreshAssetDependencies(grpc::ServerContext* context, const v1::RefreshAssetDependenciesRequest*,
                                        v1::RuntimeAck* ack) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    ack->set_accepted(true);
    return grpc::Status::OK;
  }

 private:
  DemoService::State& s_;
};

// Passes selection and project-change events on to the open tool streams, and previews on to the
// runtime streams.
class ToolState final : public v1::ToolStateService::Service {
 public:
  explicit ToolState(DemoService::State& s) : s_(s) {}

  grpc::Status StreamToolState(grpc::ServerContext* context, const v1::ToolEvent*,
                               grpc::ServerWriter<v1::ToolCommand>* writer) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    auto subscriber = std::make_shared<ToolSubscriber>();
    {
      std::lock_guard<std::mutex> lock(s_.mutex);
      // A tool stream gets no initial state, only the events submitted after it was registered.
      s_.tool_streams.push_back(subscriber);
      s_.changed.notify_all();
    }
    grpc::Status ending = grpc::Status::OK;
    v1::ToolCommand command;
    while (s_.next(context, *subscriber, command, ending)) {
      if (!writer->Write(command)) break;
    }
    std::lock_guard<std::mutex> lock(s_.mutex);
    std::erase(s_.tool_streams, subscriber);
    return ending;
  }

  grpc::Status SubmitToolEvent(grpc::ServerContext* context, const v1::ToolEvent* event, v1::RuntimeAck* ack) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    v1::ToolCommand command;
    if (event->has_selection()) *command.mutable_selection() = event->selection();
    if (event->has_project_changed()) *command.mutable_project_changed() = event->project_changed();
    std::lock_guard<std::mutex> lock(s_.mutex);
    // An event with neither of the two contents is accepted but passed on to nobody. Otherwise
    // every tool stream receives it, including one opened by the sender.
    if (command.command_case() != v1::ToolCommand::COMMAND_NOT_SET) {
      for (const auto& subscriber : s_.tool_streams) subscriber->queue.push_back(command);
      s_.changed.notify_all();
    }
    ack->set_accepted(true);
    ack->set_revision(s_.scene.revision);
    return grpc::Status::OK;
  }

  grpc::Status SubmitAuthoringPreview(grpc::ServerContext* context, const v1::AuthoringPreviewPatch* preview,
                                      v1::RuntimeAck* ack) override {
    if (grpc::Status denied = s_.check_token(context); !denied.ok()) return denied;
    v1::RuntimeCommand command;
    *command.mutable_authoring_preview() = *preview;
    // A preview changes neither the scene nor its revision, and spends no fault. A runtime that
    // connects later does not find it in its snapshot.
    std::lock_guard<std::mutex> lock(s_.mutex);
    for (const auto& subscriber : s_.runtime_streams) subscriber->queue.push_back(command);
    s_.changed.notify_all();
    ack->set_accepted(true);
    ack->set_revision(s_.scene.revision);
    return grpc::Status::OK;
  }

 private:
  DemoService::State& s_;
};

// Keeps the three handlers together under one owner. gRPC stores only pointers to registered
// services, so this object must live as long as the server.
struct Services {
  explicit Services(DemoService::State& s) : runtime(s), authoring(s), tools(s) {}
  RuntimeUpdates runtime;
  Authoring authoring;
  ToolState tools;
};

// Registers the web routes without starting to listen. The routes run on the HTTP server's
// threads, so they lock the mutex for whatever can change while the service runs.
void serve_http(DemoService::State& s) {
  // Fills in the 401 answer itself, so a route only has to return when this gives false. The
  // routes capture it by copy, since this local variable is gone by the time a request arrives.
  const auto authorised = [&s](const httplib::Request& request, httplib::Response& response) {
    if (s.config.required_token.empty() || request.get_header_value("Authorization") == "Bearer " + s.config.required_token) {
      return true;
    }
    response.status = 401;
    response.set_content("{\"code\":\"login_required\"}", "application/json");
    return false;
  };
  s.http.Get("/api/projects", [&s, authorised](const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request, response)) return;
    response.set_content("{\"projects\":[{\"id\":\"" + json_escape(s.config.project_id) + "\",\"name\":\"" +
                             json_escape(s.config.project_name) + "\",\"scene\":\"" + json_escape(s.config.scene_uri) +
                             "\",\"role\":\"owner\"}]}",
                         "application/json");
  });
  s.http.Get("/api/workspaces", [&s, authorised](const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request, response)) return;
    if (request.get_param_value("p") != s.config.project_id) {
      response.status = 404;
      response.set_content(R"({"accepted":false,"code":"project_not_found"})", "application/json");
      return;
    }
    response.set_content(R"({"accepted":true,"workspaces":[{"id":"main","name":"Main","current":true},)"
                         R"({"id":"review","name":"Review","parentId":"main"}]})",
                         "application/json");
  });
  // The browser sign-in: the start page signs the user in at once and sends the browser back
  // to the player with the session token and the runtime service's address.
  s.http.Get("/auth/native/start", [&s](const httplib::Request& request, httplib::Response& response) {
    // Only the player's own callback, spelled exactly so, is redirected to, and the client must
    // name itself.
    if (request.get_param_value("callback") != "vesk://auth-callback" || request.get_param_value("clientId").empty()) {
      response.status = 400;
      return;
    }
    // When no token is required, the player still needs some token to carry on with. Any text will
    // do, as the checks then accept everything.
    const std::string token = s.config.required_token.empty() ? "demo-session" : s.config.required_token;
    response.set_redirect("vesk://auth-callback?token=" + url_encode(token) +
                          "&server=" + url_encode("grpc://" + s.grpc_address));
  });
  s.http.Get("/api/deep-link", [&s, authorised](const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request, response)) return;
    if (request.get_param_value("p") != s.config.project_id) {
      response.status = 404;
      response.set_content(R"({"accepted":false,"code":"project_not_found"})", "application/json");
      return;
    }
    // A link without a workspace opens "main", which the workspace list above marks as current.
    const std::string workspace = request.has_param("w") ? request.get_param_value("w") : "main";
    response.set_content("{\"accepted\":true,\"address\":\"" + json_escape(s.grpc_address) + "\",\"scene\":\"" +
                             json_escape(s.config.scene_uri) + "\",\"workspace\":\"" + json_escape(workspace) +
                             "\",\"project\":\"" + json_escape(s.config.project_name) + "\"}",
                         "application/json");
  });
  s.http.Post("/api/projects/request-access", [authorised](const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request, response)) return;
    response.set_content(R"({"accepted":true,"message":"Access requested"})", "application/json");
  });
  // A capture: the runtime named by the request captures its state over its runtime stream;
  // the capsule is kept as content and answered with its exact-state link.
  s.http.Post("/api/runtime-query", [&s, authorised](const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request, response)) return;
    // Exceptions are switched off, so malformed JSON gives a discarded value, which is not an
    // object and ends in the 400 below.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || body.value("kind", "") != "capture" || body.value("projectId", "") != s.config.project_id) {
      response.status = 400;
      response.set_content(R"({"accepted":false,"code":"invalid_link","message":"Not a capture of this project"})",
                           "application/json");
      return;
    }
    v1::RuntimeControlRequest control;
    // Without a runtime id this stays empty, and control() then picks the most recently opened
    // stream.
    control.set_runtime_id(body.value("runtimeId", ""));
    control.set_kind(v1::RUNTIME_CONTROL_CAPTURE);
    control.set_path_prefix(body.value("pathPrefix", ""));
    v1::RuntimeControlResponse answer;
    // This can take ten seconds and control() locks the mutex itself, so the route must not hold
    // it here.
    const grpc::Status status = s.control(control, answer);
    // An accepted answer with an empty capsule counts as a failure too, as there would be nothing
    // to link to. The message comes from the runtime if it answered, and otherwise from the failed
    // request.
    if (!status.ok() || !answer.accepted() || answer.capsule().empty()) {
      response.set_content(nlohmann::json{{"accepted", false},
                                          {"message", status.ok() ? answer.message() : status.error_message()}}
                               .dump(),
                           "application/json");
      return;
    }
    const std::vector<std::uint8_t> capsule(answer.capsule().begin(), answer.capsule().end());
    const std::string key = nalvo::sha256_content_key(capsule);
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // The key is derived from the bytes, so capturing an identical state again keeps a single
      // entry.
      s.captures[key] = capsule;
    }
    // Tick 7 in workspace "main" gives a link that ends in "?tick=7&w=main".
    const std::string link = "http://127.0.0.1:" + std::to_string(s.http_port) + "/p/" + url_encode(s.config.project_id) +
                             "/state/" + key + "?tick=" + std::to_string(answer.tick()) +
                             "&w=" + url_encode(body.value("workspace", ""));
    response.set_content(nlohmann::json{{"accepted", true},
                                        {"capsuleKey", key},
                                        {"deepLink", link},
                                        {"runtimeId", answer.runtime_id()},
                                        {"runtimeInstanceId", answer.runtime_instance_id()},
                                        {"revision", answer.revision()},
                                        {"tick", answer.tick()},
                                        {"result", {{"buildId", "vesk-demo"}, {"platform", "linux"}}}}
                             .dump(),
                         "application/json");
  });
  s.http.Post("/api/workspace-comments", [&s, authorised](const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request, response)) return;
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("body")) {
      response.status = 400;
      response.set_content(R"({"accepted":false,"message":"A comment needs a body"})", "application/json");
      return;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    // The whole request is kept, not just its body member, so a caller can also inspect the other
    // fields that were sent.
    s.comments.push_back(request.body);
    response.set_content(R"({"accepted":true,"message":"Comment added to the demo project"})", "application/json");
  });
  // A mesh's representation is its cooked payload as the package stores it, at its content path.
  s.http.Get("/api/asset-representations", [&s, authorised](const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request, response)) return;
    // Set first, so that each early return below answers not found. It has to follow the token
    // check, whose 401 it would otherwise overwrite.
    response.status = 404;
    if (request.get_param_value("assetKind") != "mesh") return;
    const std::string id_text = request.get_param_value("assetId");
    char* end = nullptr;
    const std::uint64_t id = std::strtoull(id_text.c_str(), &end, 10);
    // The number must use up the whole text: "42a" stops at the letter and is not found.
    if (id_text.empty() || end == nullptr || *end != '\0') return;
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const nalvo::CookedAssetBlob& asset : s.scene.assets) {
      if (asset.asset_id.value != id || asset.kind != nalvo::AssetKind::Mesh) continue;
      // The search from position 0 is a prefix test. The bytes must be in the configuration as
      // well, otherwise the answer would point to content that the route below cannot deliver.
      if (asset.content_key.rfind("sha256:", 0) != 0 || !s.config.content.contains(asset.content_key)) return;
      response.status = 200;
      // Dropping the seven characters of "sha256:" leaves the digits for the path, and the content
      // route puts the prefix back.
      response.set_content("{\"accepted\":true,\"contentHash\":" + std::to_string(asset.content_hash) +
                               ",\"uncompressedSize\":" + std::to_string(asset.uncompressed_size) +
                               ",\"contentUrl\":\"/api/content/sha256/" + asset.content_key.substr(7) + "\"}",
                           "application/json");
      return;
    }
  });
  s.http.Get(R"(/api/content/sha256/([0-9a-f]{64}))",
             [&s, authorised](const httplib::Request& request, httplib::Response& response) {
               if (!authorised(request, response)) return;
               const std::string key = "sha256:" + request.matches[1].str();
               {
                 // Captures are added while the service runs, so the lookup and the copy into the
                 // response stay under the lock. The configured content is fixed after
                 // construction and is read without it.
                 std::lock_guard<std::mutex> lock(s.mutex);
                 if (const auto captured = s.captures.find(key); captured != s.captures.end()) {
                   response.set_content(reinterpret_cast<const char*>(captured->second.data()), captured->second.size(),
                                        "application/octet-stream");
                   return;
                 }
               }
               auto it = s.config.content.find(key);
               if (it == s.config.content.end()) {
                 response.status = 404;
                 return;
               }
               response.set_content(reinterpret_cast<const char*>(it->second.data()), it->second.size(),
                                    "application/octet-stream");
             });
}

}  // namespace

// Starts the service in an order that matters: state and handlers first, then the gRPC server, the
// bound web port, the shared port that needs both, and last the web thread. A failed step throws,
// and no web thread is running at that point.
DemoService::DemoService(DemoServiceConfig config) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.config = std::move(config);
  // A copy, because edits change the scene while the configuration keeps the snapshot it was
  // given.
  s.scene = s.config.snapshot;
  auto services = std::make_shared<Services>(s);
  s.services = services;
  grpc::ServerBuilder builder;
  // Minus one lifts gRPC's size limits, since whole scenes and the oversize fault exceed the
  // default.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(&services->runtime);
  builder.RegisterService(&services->authoring);
  builder.RegisterService(&services->tools);
  // The server takes its connections from the shared port below, not from a port of its own.
  s.server = builder.BuildAndStart();
  if (!s.server) throw std::runtime_error("the demo service could not start its gRPC server");
  // The last colon is taken, so colons inside the host part stay there: "localhost:0" gives
  // "localhost" and port 0.
  const std::size_t colon = s.config.grpc_address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("the demo service address needs a port: " + s.config.grpc_address);
  const std::string host = s.config.grpc_address.substr(0, colon);
  const int requested_port = std::atoi(s.config.grpc_address.c_str() + colon + 1);
  if (s.config.http_port >= 0) {
    serve_http(s);
    s.http.set_logger([&s](const httplib::Request& request, const httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Records the path without its query, while the log line below prints the full target.
        s.web_requests.push_back(request.path);
      }
      if (s.config.log_streams) {
        std::printf("http %s %s %d\n", request.method.c_str(), request.target.c_str(), response.status);
        std::fflush(stdout);
      }
    });
    // Takes the place of the library's default socket options. SO_REUSEADDR lets the port be bound
    // again while old connections are still closing.
    s.http.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Only binds, so the port number is known before the shared port needs it; requests are
    // accepted later, in the thread. Port 0 asks the system for a free one, and a failed bind ends
    // as -1.
    s.http_port = s.config.http_port == 0 ? s.http.bind_to_any_port("127.0.0.1")
                                          : (s.http.bind_to_port("127.0.0.1", s.config.http_port) ? s.config.http_port : -1);
    if (s.http_port <= 0) throw std::runtime_error("the demo service could not listen for HTTP");
  }
  // The port is this service's alone (no SO_REUSEPORT): a player and an editor that met
  // different services on one port would never see each other's edits.
  grpc::Server* server = s.server.get();
  // The callback holds a plain pointer to the gRPC server, so the shared port must be stopped
  // before that server goes away.
  s.shared_port = std::make_unique<SharedPort>(
      host, requested_port, [server](int fd) { grpc::AddInsecureChannelFromFd(server, fd); }, s.http_port);
  // Uses the port really bound, which may differ from the one requested. It is set before the web
  // thread starts, because the routes read it without a lock.
  s.grpc_address = host + ":" + std::to_string(s.shared_port->port());
  if (s.http_port > 0) {
    s.http_thread = std::thread([&s] {
      s.http.listen_after_bind();
      s.http_returned = true;
    });
  }
}

DemoService::~DemoService() { stop(); }

// May be called more than once: the first call does the work and later ones, such as the
// destructor's, return at once. The lock is given up before the servers are shut down, because
// handlers need it to leave their lists.
void DemoService::stop() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
    // Wakes the streams and control requests that are waiting, so that their calls end by
    // themselves.
    s.changed.notify_all();
  }
  // Comes first, so that no new connection is handed to a server that is shutting down.
  if (s.shared_port) s.shared_port->stop();
  // Calls get two seconds to finish, after which gRPC cancels those still running.
  s.server->Shutdown(std::chrono::system_clock::now() + 2s);
  s.server->Wait();
  if (s.http_thread.joinable()) {
    // The HTTP server ignores a stop that comes before its accept loop has begun, so a service
    // stopped right after it started would wait for ever on a thread still accepting.
    while (!s.http.is_running() && !s.http_returned) std::this_thread::yield();
    s.http.stop();
    s.http_thread.join();
  }
}

// Fixed once the constructor is done, so a reference can be returned without a lock.
const std::string& DemoService::grpc_address() const { return state_->grpc_address; }
int DemoService::http_port() const { return state_->http_port; }

// Returns a copy, because the web threads may append while the caller reads it.
std::vector<std::string> DemoService::web_requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->web_requests;
}

std::vector<std::string> DemoService::comments() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->comments;
}

void DemoService::set_faults(const DemoFaults& faults) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Replaces all settings at once; counts that were not yet used up are lost, not added to.
  state_->faults = faults;
}

// Only marks the streams. Their handlers notice, end with UNAVAILABLE and remove themselves, so
// the number of open streams falls a little later. Streams opened afterwards are not affected.
void DemoService::drop_streams() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const auto& s : state_->runtime_streams) s->dropped = true;
  for (const auto& s : state_->tool_streams) s->dropped = true;
  state_->changed.notify_all();
}

std::uint64_t DemoService::revision() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->scene.revision;
}

int DemoService::open_runtime_streams() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->runtime_streams.size());
}

int DemoService::runtime_streams_opened() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->runtime_streams_opened;
}

// Returns true as soon as at least that many streams are open, at once if they already are, and
// false when the time runs out.
bool DemoService::wait_for_runtime_streams(int count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return static_cast<int>(state_->runtime_streams.size()) >= count;
  });
}

// Loads a project into a configuration that can be served without the package: the cooked scene,
// and the content its assets refer to, read into memory.
DemoServiceConfig demo_config_from_package(const std::string& package_path) {
  const nalvo::Project project = nalvo::read_project(package_path);
  std::unique_ptr<nalvo::ContentStore> store;
  if (project.manifest.content_store == "drav") {
    store = std::make_unique<nalvo::DravMirrorContentStore>(project.root, std::string());
  } else {
    store = std::make_unique<nalvo::LocalContentStore>(project.root / "Content", std::string());
  }
  const std::filesystem::path scene = (project.root / project.manifest.main_scene).lexically_normal();
  nalvo::PackageScene loaded = nalvo::read_package_scene(scene, *store);
  DemoServiceConfig config;
  config.project_id = project.manifest.id.empty() ? "demo" : project.manifest.id;
  config.project_name = project.manifest.name;
  config.scene_uri = project.manifest.main_scene;
  for (const nalvo::CookedAssetBlob& asset : loaded.snapshot.assets) {
    // The web side serves content under sha256 keys only, so assets with another kind of key, or
    // none, are left out of the content.
    if (asset.content_key.rfind("sha256:", 0) != 0) continue;
    // Content the store cannot supply is skipped without an error, and the web routes later answer
    // not found for it.
    if (auto bytes = store->get(asset.content_key)) config.content[asset.content_key] = std::move(*bytes);
  }
  // Moved only now, because the loop above still reads the assets.
  config.snapshot = std::move(loaded.snapshot);
  return config;
}

}  // namespace vesk::demo
