#pragma once

// The two long-lived streams from the authoring service, each on a thread of its own: the
// runtime stream (snapshots, live edits, previews, control requests; reconnected after every
// end or failure with a back-off) and the tool stream (stage changes, in tool mode only).
// Replacing a stream makes the old thread stale without waiting for it.

#include <string>
#include <thread>

#include "nalvo/host/runtime_app_state.h"
#include "nalvo/host/runtime_control.h"
#include "nalvo/transport/live_update_client.h"

namespace nalvo::runtime {

void start_runtime_stream(std::string address, std::string scene, std::string workspace);
void start_tool_stream_if_needed(bool restart);
// Disposes of a thread object without waiting for its thread.
void retire_stream_thread_without_blocking(std::thread& thread);
// Makes both streams stale and cancels them (renderer shutdown), then joins them.
void stop_streams();
void join_streams();

// The reconnect delay after an attempt: 0 after a revision gap, 3 s after a clean end, else
// min(250 ms × attempts, 1500 ms) + 500 ms.
std::chrono::milliseconds runtime_stream_retry_delay(const transport::StreamFailure& failure, bool ended_cleanly,
                                                     int attempts);

SokolRuntimeControlRequest runtime_control_request_from_transport(const transport::RuntimeControlRequest& request);
transport::RuntimeControlResponse runtime_control_response_to_transport(const SokolRuntimeControlResponse& response);

}  // namespace nalvo::runtime
