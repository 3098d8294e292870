#pragma once

// The channel cache and call metadata shared by every call of the online client.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "nalvo/transport/grpc_client.h"
#include "nalvo/transport/live_update_client.h"
#include "nalvo_runtime.grpc.pb.h"

namespace nalvo::transport {

std::shared_ptr<grpc::Channel> make_channel(const std::string& endpoint);
void invalidate_cached_channel(const std::string& endpoint, const std::shared_ptr<grpc::Channel>& channel);
// Adds "authorization: Bearer <token>" (the given token, else the process-wide one) when the
// endpoint may carry it.
void apply_authorization(grpc::ClientContext& context, const std::string& token, const std::string& endpoint);
// Waits for the channel to become ready until the deadline; false when it did not.
bool wait_for_ready(grpc::Channel& channel, std::int64_t timeout_ms);
SubmitEditResult submit_result_from_ack(const protocol::v1::RuntimeAck& ack);
SubmitEditResult failed_submit(const grpc::Status& status, const char* call_name);
// Adds one prim operation to a diff: kinds mapped, present initial vectors widened to doubles.
void append_prim_operation(protocol::v1::UsdOperationDiff& diff, const PrimEditOperation& operation);

}  // namespace nalvo::transport
