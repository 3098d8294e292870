/*
 * Opens one server stream of tool events, converts each wire message to plain records and hands
 * them to the caller's handlers until the stream ends or the stop flag is raised. The blocking
 * read and the handlers run on the calling thread; a second thread only turns the stop flag into a
 * cancel of the call. That thread borrows the call context and the done flag from the stack, so it
 * is joined before they go out of scope. A stop counts as success, while a failed status or a
 * throwing handler otherwise gives false and a line on stderr.
 */
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include "channels.h"

namespace nalvo::transport {
namespace {

namespace v1 = nalvo::protocol::v1;

PrimEditOperation prim_operation_from_wire(const v1::PrimOperation& in) {
  PrimEditOperation op;
  const int kind = in.kind();
  // Wire kinds 2 to 8 become 1 to 7 and everything else becomes 0: wire 2 gives 1, wire 8 gives 7,
  // and 1, 9 or a negative value gives 0.
  op.kind = kind >= 2 && kind <= 8 ? static_cast<std::uint32_t>(kind - 1) : 0;
  op.parent_path = in.parent_path();
  op.prim_name = in.prim_name();
  op.primitive_kind = in.primitive_kind();
  op.reference_uri = in.reference_uri();
  op.reference_prim_path = in.reference_prim_path();
  op.instanceable = in.instanceable();
  op.payload_uri = in.payload_uri();
  op.asset_name = in.asset_name();
  op.source_path = in.source_path();
  return op;
}

ToolSelection selection_from_wire(const v1::ToolSelection& in) {
  ToolSelection s;
  s.entity_path = in.entity_path();
  s.entity_id = in.entity_id().value();
  s.revision = in.revision();
  s.source_client_id = in.source_client_id();
  s.entity_paths.assign(in.entity_paths().begin(), in.entity_paths().end());
  // A sender may fill only the single path; copying it into the list lets handlers read the list
  // alone. The reverse is not done, so a list without a single path leaves entity_path empty.
  if (s.entity_paths.empty() && !s.entity_path.empty()) s.entity_paths.push_back(s.entity_path);
  s.display_name = in.display_name();
  s.color = in.color();
  s.scene_uri = in.scene_uri();
  s.workspace = in.workspace();
  s.active_layer = in.active_layer();
  return s;
}

}  // namespace

// Blocks until the stream ends. on_project_changed may be empty and its events are then dropped,
// but the other two handlers are called unchecked: an empty one throws std::bad_function_call,
// which ends the stream like any handler failure. With a null stop no watchdog is started.
bool stream_tool_state(const std::string& endpoint, const std::string& client_id,
                       const std::function<void(const ToolSelection&)>& on_selection,
                       const std::function<void(const ToolStageChanged&)>& on_stage_changed,
                       const std::function<void(const ToolProjectChanged&)>& on_project_changed, StopFlag stop,
                       const std::string& scene_uri, const std::string& workspace) {
  auto stub = v1::ToolStateService::NewStub(make_channel(endpoint));
  v1::ToolEvent event;
  event.set_client_id(client_id);
  if (!scene_uri.empty()) event.set_scene_uri(scene_uri);
  if (!workspace.empty()) event.set_workspace(workspace);
  grpc::ClientContext context;
  apply_authorization(context, "", endpoint);

  std::atomic<bool> done{false};
  std::thread watchdog;
  if (stop) {
    try {
      // Read blocks while the server is silent, so the read loop cannot notice a stop by itself.
      // This thread polls every 20 ms and cancels the call, which makes the pending Read return
      // false. The stop flag is captured by value and so stays alive as long as the thread.
      watchdog = std::thread([&context, &done, stop] {
        while (!done.load(std::memory_order_acquire)) {
          if (stop->load(std::memory_order_acquire)) {
            context.TryCancel();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    } catch (const std::system_error&) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread constructor failed");
    }
  }
  const auto finish_watchdog = [&] {
    done.store(true, std::memory_order_release);
    // Without a stop flag no thread was started, and joining that empty thread object would throw.
    if (watchdog.joinable()) watchdog.join();
  };

  grpc::Status status;
  std::string callback_error;
  {
    std::unique_ptr<grpc::ClientReader<v1::ToolCommand>> reader(stub->StreamToolState(&context, event));
    v1::ToolCommand command;
    try {
      while (reader->Read(&command)) {
        // A message that arrives after the stop is dropped. The watchdog sees the same flag and
        // cancels the call, so Finish does not wait for the server to end the stream.
        if (stop && stop->load(std::memory_order_acquire)) break;
        switch (command.command_case()) {
          case v1::ToolCommand::kSelection: on_selection(selection_from_wire(command.selection())); break;
          case v1::ToolCommand::kStageChanged: {
            const v1::ToolStageChanged& in = command.stage_changed();
            ToolStageChanged change;
            change.revision = in.revision();
            change.entity_paths.assign(in.entity_paths().begin(), in.entity_paths().end());
            change.source_client_id = in.source_client_id();
            for (const v1::PrimOperation& op : in.prim_operations()) {
              change.prim_operations.push_back(prim_operation_from_wire(op));
            }
            on_stage_changed(change);
            break;
          }
          case v1::ToolCommand::kProjectChanged:
            if (on_project_changed) {
              const v1::ToolProjectChanged& in = command.project_changed();
              on_project_changed({in.revision(), in.source_client_id(), {in.domains().begin(), in.domains().end()}});
            }
            break;
          // An unset or unknown command is skipped and the stream goes on.
          default: break;
        }
      }
    } catch (const std::exception& error) {
      callback_error = error.what();
      // The server does not know that a handler failed; without the cancel, Finish could wait on a
      // stream that stays open. The handler's own text is kept because the status would then only
      // tell of the cancel.
      context.TryCancel();
    } catch (...) {
      callback_error = "a tool state handler failed";
      context.TryCancel();
    }
    status = reader->Finish();
  }
  finish_watchdog();
  // A stop cancels the call, so the status is then usually an error; this flag turns it into
  // success and also silences a handler error.
  const bool stopped = stop && stop->load(std::memory_order_acquire);
  if (!callback_error.empty() && !stopped) {
    std::fprintf(stderr, "StreamToolState failed: %s\n", callback_error.c_str());
    return false;
  }
  if (!status.ok() && !stopped) std::fprintf(stderr, "StreamToolState failed: %s\n", status.error_message().c_str());
  return status.ok() || stopped;
}

}  // namespace nalvo::transport
