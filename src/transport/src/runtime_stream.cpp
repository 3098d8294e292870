/*
 * Runs one runtime update stream from connection to final verdict, blocking the calling thread
 * throughout. That thread reads commands and passes them to the callbacks in the order they
 * arrive, while a watchdog thread cancels the shared ClientContext on a stop request or when the
 * first scene is late. Control commands are answered through a separate unary call on the same
 * channel. Once the stream has ended and the watchdog is joined, the collected flags and the gRPC
 * status decide which failure is reported and whether the call returns true.
 */
#include <grpcpp/support/proto_buffer_reader.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "channels.h"
#include "endpoint_probe.h"
#include "nalvo/transport/protocol_conversions.h"

namespace nalvo::transport {
namespace {

namespace v1 = nalvo::protocol::v1;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so changes to the system time do not distort it. Fractions are cut
// off: 1.9 ms gives 1.
long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Maps only the status with which the stream itself ended. Failures detected locally, such as a
// revision gap or a late scene, bring their own code string.
std::string failure_code_for_status(int code) {
  switch (code) {
    case grpc::DEADLINE_EXCEEDED:
    case grpc::UNAVAILABLE: return "network_unavailable";
    case grpc::NOT_FOUND: return "project_not_found";
    case grpc::PERMISSION_DENIED: return "project_access_denied";
    case grpc::INTERNAL:
    case grpc::DATA_LOSS: return "server_error";
    case grpc::UNAUTHENTICATED: return "login_required";
    default: return "request_failed";
  }
}

// Mirrors the field copying in send_runtime_control; a field added to the request has to be added
// in both places or it is lost on the way.
RuntimeControlRequest control_request_from_wire(const v1::RuntimeControlRequest& in) {
  RuntimeControlRequest r;
  r.request_id = in.request_id();
  r.runtime_id = in.runtime_id();
  r.runtime_instance_id = in.runtime_instance_id();
  r.project_id = in.project_id();
  r.scene_uri = in.scene_uri();
  r.workspace = in.workspace();
  r.kind = static_cast<std::uint32_t>(in.kind());
  r.entity_ids.clear();
  for (const v1::StableEntityId& id : in.entity_ids()) r.entity_ids.push_back(id.value());
  r.path_prefix = in.path_prefix();
  r.require_components.assign(in.require_components().begin(), in.require_components().end());
  r.include_disabled = in.include_disabled();
  r.max_entities = in.max_entities();
  r.step_count = in.step_count();
  r.fixed_delta_seconds = in.fixed_delta_seconds();
  r.capsule.assign(in.capsule().begin(), in.capsule().end());
  r.tick = in.tick();
  r.observation_mode = in.observation_mode();
  r.settle_frames = in.settle_frames();
  r.wait_for_assets = in.wait_for_assets();
  r.asset_timeout_ms = in.asset_timeout_ms();
  r.minimum_revision = in.minimum_revision();
  r.profile_max_events = in.profile_max_events();
  r.profile_categories.assign(in.profile_categories().begin(), in.profile_categories().end());
  r.profile_label = in.profile_label();
  return r;
}

// Runs on the thread that reads the stream, so the next command waits until the handler and the
// submitting call have both returned. An exception from the handler becomes the text of the answer
// and does not end the stream.
void answer_control_request(v1::RuntimeUpdateService::Stub& stub, const std::string& endpoint,
                            const v1::RuntimeControlRequest& wire_request, const std::string& scene_uri,
                            const std::string& workspace, const RuntimeStreamOptions& options) {
  const RuntimeControlRequest request = control_request_from_wire(wire_request);
  RuntimeControlResponse response;
  if (!options.control_handler) {
    response.message = "this runtime does not expose control/introspection";
  } else {
    try {
      response = options.control_handler(request);
    } catch (const std::exception& error) {
      response = RuntimeControlResponse{};
      response.message = std::string("runtime control failed: ") + error.what();
    } catch (...) {
      response = RuntimeControlResponse{};
      response.message = "runtime control failed with an unknown exception";
    }
  }
  v1::RuntimeControlResponse out;
  // The identity fields are taken from the request and the stream, not from the handler's
  // response, so a handler need not fill them in. The stream's own instance id wins over the
  // request's, whereas scene and workspace prefer the request and fall back to the stream's
  // values.
  out.set_request_id(request.request_id);
  out.set_runtime_id(request.runtime_id);
  out.set_runtime_instance_id(!options.runtime_instance_id.empty() ? options.runtime_instance_id
                                                                   : request.runtime_instance_id);
  out.set_scene_uri(!request.scene_uri.empty() ? request.scene_uri : scene_uri);
  out.set_workspace(!request.workspace.empty() ? request.workspace : workspace);
  out.set_accepted(response.accepted);
  out.set_message(response.message);
  out.set_revision(response.revision);
  out.set_tick(response.tick);
  out.set_json(response.json);
  if (!response.capsule.empty()) out.set_capsule(std::string(response.capsule.begin(), response.capsule.end()));
  // This unary call needs a context of its own, since a ClientContext serves a single RPC. Its
  // result is dropped, so a failed submission does not disturb the stream.
  grpc::ClientContext context;
  apply_authorization(context, options.auth_token, endpoint);
  v1::RuntimeAck ack;
  (void)stub.SubmitRuntimeControlResponse(&context, out, &ack);
}

// The flag silences only the stderr line; a callback that is set is told either way.
void report(const StreamFailure& failure, bool log_failures, const std::function<void(const StreamFailure&)>& on_failure) {
  if (log_failures) std::fprintf(stderr, "StreamUpdates failed: %s\n", failure.message.c_str());
  if (on_failure) on_failure(failure);
}

// Stops and joins the watchdog on every way out of the call, exceptions included.
struct WatchdogGuard {
  std::atomic<bool>& done;
  std::thread& thread;
  // The flag has to be set before the join, otherwise the watchdog could keep looping and the join
  // would not return. The wait is normally at most one polling pause.
  ~WatchdogGuard() {
    done.store(true, std::memory_order_release);
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// Returns true when the stream ended with OK after its first scene, or when the caller asked it to
// stop; a revision gap or a missed scene deadline gives false even then. on_preview, on_failure
// and the control handler may be empty, while on_snapshot and on_live_edit are called without a
// check. Retrying is left to the caller, as one call opens at most one stream.
bool stream_runtime_updates(const std::string& endpoint, const std::string& scene_uri,
                            const std::function<void(const CookedSceneSnapshot&)>& on_snapshot,
                            const std::function<bool(const LiveEditPatch&)>& on_live_edit,
                            const std::function<void(const AuthoringPreviewPatch&)>& on_preview, StopFlag stop,
                            bool log_failures, const std::function<void(const StreamFailure&)>& on_failure,
                            const std::string& workspace, RuntimeStreamOptions options) {
  const Clock::time_point start = Clock::now();
  const bool logs = runtime_stream_logs();
  std::shared_ptr<grpc::Channel> channel = make_channel(endpoint);
  // A stop that is already set ends the call before the connection wait and counts as success,
  // with nothing reported.
  if (stop && stop->load(std::memory_order_acquire)) return true;

  // Zero or negative settings become 1 ms. The message below shows whole seconds with a minimum of
  // one, so 2500 ms reads as 2 and 400 ms as 1.
  const std::int64_t connect_ms = std::max<std::int64_t>(options.connect_timeout_ms, 1);
  if (!wait_for_ready(*channel, connect_ms)) {
    invalidate_cached_channel(endpoint, channel);
    // The wait alone cannot tell a mistyped host from a service that is down; the reason,
    // when one is found, follows the message. A refused connection and an unknown host are
    // told at once; an address that does not answer costs at most one more second.
    std::string message = "Vesk could not establish its secure realtime connection within " +
                          std::to_string(std::max<std::int64_t>(connect_ms / 1000, 1)) +
                          " seconds. Retrying with a fresh connection.";
    if (const std::string reason = unreachable_reason(endpoint, std::chrono::milliseconds(1000)); !reason.empty()) {
      message += " " + reason;
    }
    report({grpc::UNAVAILABLE, "network_unavailable", std::move(message)}, log_failures, on_failure);
    return false;
  }
  if (logs) {
    std::fprintf(stderr, "Vesk runtime stream: channel connected in %lld ms scene=%s workspace=%s\n", ms_since(start),
                 scene_uri.c_str(), workspace.c_str());
  }

  auto stub = v1::RuntimeUpdateService::NewStub(channel);
  v1::LoadSceneRequest request;
  request.set_scene_uri(scene_uri);
  request.set_requested_revision(0);
  request.set_workspace(workspace);
  request.set_runtime_id(options.runtime_id);
  request.set_runtime_instance_id(options.runtime_instance_id);
  request.set_updates_only(options.updates_only);

  grpc::ClientContext context;
  apply_authorization(context, options.auth_token, endpoint);
  // With updates_only no first scene is awaited, so this starts out true. That turns off the
  // watchdog's scene deadline and also satisfies the snapshot condition in the final result.
  std::atomic<bool> snapshot_received{options.updates_only};
  std::atomic<bool> timed_out{false};
  std::atomic<bool> done{false};
  const std::int64_t scene_ms = std::max<std::int64_t>(options.scene_timeout_ms, 1);
  // The deadline starts counting only here, so time spent connecting does not shorten the wait for
  // the scene.
  const Clock::time_point scene_deadline = Clock::now() + std::chrono::milliseconds(scene_ms);

  // These results are touched by the calling thread alone and need no atomics, unlike the three
  // flags above, which the watchdog shares.
  bool revision_gap = false;
  bool damaged = false;
  std::string callback_error;
  grpc::Status status;
  {
    std::thread watchdog;
    try {
      // Read blocks while the server is silent, so a stop or a deadline can only take effect from
      // another thread; TryCancel may be called concurrently and makes the pending Read return
      // false. The context and flags are captured by reference and outlive the thread because they
      // are declared outside this block.
      watchdog = std::thread([&context, &snapshot_received, &timed_out, &done, stop, scene_deadline] {
        while (!done.load(std::memory_order_acquire)) {
          if (stop && stop->load(std::memory_order_acquire)) {
            context.TryCancel();
            return;
          }
          if (!snapshot_received.load(std::memory_order_acquire) && Clock::now() >= scene_deadline) {
            // Stored before the cancel, so the reading side finds the reason in place once it sees
            // the stream end.
            timed_out.store(true, std::memory_order_release);
            context.TryCancel();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    } catch (const std::system_error&) {
      // Without a watchdog the stream could not be interrupted, so the call ends here with an
      // exception and not through on_failure.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread constructor failed");
    }
    // Declared after the thread, so it is destroyed first: the thread is joined before its own
    // destructor runs, which would terminate the program if it were still joinable.
    WatchdogGuard guard{done, watchdog};

    // The commands are read as raw bytes and parsed here, so that a message that does not
    // parse is told apart from the end of the stream.
    const grpc::internal::RpcMethod method("/nalvo.protocol.v1.RuntimeUpdateService/StreamUpdates",
                                           grpc::internal::RpcMethod::SERVER_STREAMING, channel);
    // The reader is typed on ByteBuffer, so gRPC passes each message on undecoded. The method path
    // is spelled out by hand and must agree with the service definition.
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
        grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), method, &context, request));
    if (logs) std::fprintf(stderr, "Vesk runtime stream: RPC opened at %lld ms\n", ms_since(start));

    grpc::ByteBuffer buffer;
    v1::RuntimeCommand command;
    try {
      while (reader->Read(&buffer)) {
        // Leaving without a cancel is enough here, because the watchdog polls the same flag and
        // cancels the call, which lets Finish return.
        if (stop && stop->load(std::memory_order_acquire)) break;
        command.Clear();
        grpc::ProtoBufferReader input(&buffer);
        if (!command.ParseFromZeroCopyStream(&input)) {
          damaged = true;
          // The server may still be sending, so the call is cancelled before the loop is left;
          // otherwise Finish could wait for the rest of the stream.
          context.TryCancel();
          break;
        }
        switch (command.command_case()) {
          case v1::RuntimeCommand::kLoadSnapshot: {
            // Set before decoding and before the callback, so a large scene or a slow handler does
            // not run into the scene deadline.
            snapshot_received.store(true, std::memory_order_release);
            const Clock::time_point decode_start = Clock::now();
            const CookedSceneSnapshot snapshot = from_proto(command.load_snapshot());
            if (logs) {
              std::fprintf(stderr,
                           "Vesk runtime stream: snapshot received at %lld ms decodeMs=%lld revision=%llu "
                           "entities=%zu assets=%zu\n",
                           ms_since(start), ms_since(decode_start), static_cast<unsigned long long>(snapshot.revision),
                           snapshot.entities.size(), snapshot.assets.size());
            }
            on_snapshot(snapshot);
            break;
          }
          case v1::RuntimeCommand::kLiveEdit: {
            if (logs) {
              std::fprintf(stderr, "Vesk runtime stream: live edit received at %lld ms revision=%llu\n", ms_since(start),
                           static_cast<unsigned long long>(command.live_edit().revision()));
            }
            const LiveEditPatch patch = from_proto(command.live_edit());
            // A false return means the patch does not follow on from the revision the receiver
            // holds. Later patches would build on the missing one, so the stream is given up and
            // no further command is read.
            if (!on_live_edit(patch)) {
              context.TryCancel();
              revision_gap = true;
            }
            break;
          }
          case v1::RuntimeCommand::kAuthoringPreview:
            if (on_preview) on_preview(from_proto(command.authoring_preview()));
            break;
          case v1::RuntimeCommand::kRuntimeControl:
            answer_control_request(*stub, endpoint, command.runtime_control(), scene_uri, workspace, options);
            break;
          default: break;
        }
        // The break inside the switch leaves only the switch, so the loop needs this check of its
        // own.
        if (revision_gap) break;
      }
    } catch (const std::exception& error) {
      callback_error = error.what();
      context.TryCancel();
    } catch (...) {
      callback_error = "the runtime stream's handler failed";
      context.TryCancel();
    }
    // Stays inside the watchdog's scope, so a stop request can still interrupt a Finish that is
    // waiting for the server.
    status = reader->Finish();
  }

  // The stop flag is read once, after the watchdog has been joined, so that the reporting and the
  // return value rest on the same answer.
  const bool stopped = stop && stop->load(std::memory_order_acquire);
  const bool had_snapshot = snapshot_received.load(std::memory_order_acquire);
  const bool late = timed_out.load(std::memory_order_acquire);
  const int code = status.error_code();
  // The cached channel is given up only if no scene ever arrived and the outcome may point to the
  // connection. A refusal such as PERMISSION_DENIED or NOT_FOUND came from a working connection,
  // so the channel is kept.
  if (!revision_gap && !had_snapshot && !stopped &&
      (late || code == grpc::OK || code == grpc::UNKNOWN || code == grpc::DEADLINE_EXCEEDED || code == grpc::INTERNAL ||
       code == grpc::UNAVAILABLE)) {
    invalidate_cached_channel(endpoint, channel);
  }

  // The local causes are tested before the status because most of them cancel the call themselves.
  // A missed scene deadline, for example, usually ends with CANCELLED, which on its own would be
  // reported as request_failed.
  if (!stopped) {
    if (revision_gap) {
      // Goes straight to the callback and not through report, so a revision gap is not written to
      // stderr even when failure logging is on.
      if (on_failure) {
        on_failure({0, "revision_gap",
                    "Runtime update revision gap detected; resynchronizing from an authoritative snapshot."});
      }
    } else if (!callback_error.empty()) {
      report({0, "request_failed", callback_error}, log_failures, on_failure);
    } else if (damaged) {
      report({grpc::INTERNAL, "server_error",
              "Vesk received a damaged message from the service; resynchronizing from a fresh stream."},
             log_failures, on_failure);
    } else if (late) {
      report({grpc::DEADLINE_EXCEEDED, "scene_load_timeout",
              "Vesk connected, but the server did not send the scene within " +
                  std::to_string(std::max<std::int64_t>(scene_ms / 1000, 1)) + " seconds. Retrying from a fresh stream."},
             log_failures, on_failure);
    } else if (code != grpc::OK) {
      std::string message = status.error_message().empty() ? "gRPC status " + std::to_string(code) : status.error_message();
      if (!status.error_details().empty()) message += " (" + status.error_details() + ")";
      report({code, failure_code_for_status(code), message}, log_failures, on_failure);
    } else if (!had_snapshot && !options.updates_only) {
      report({0, "scene_load_timeout", "Vesk connected, but the scene stream ended before sending its first snapshot. Retrying."},
             log_failures, on_failure);
    }
  }
  // A scene followed by OK gives true, and a scene followed by UNAVAILABLE gives false. A stop
  // that ends the call with CANCELLED gives true, because the status, damage and callback errors
  // are disregarded once a stop was requested.
  return (had_snapshot || stopped) &&
         !(revision_gap || late || (code != grpc::OK && !stopped) || (!stopped && (damaged || !callback_error.empty())));
}

}  // namespace nalvo::transport
