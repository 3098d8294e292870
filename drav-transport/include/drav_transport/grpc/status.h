#pragma once
// gRPC statuses as the transport reports them: Unknown and Unavailable mean the connection
// was lost (Disconnected), the other codes map to the matching error kinds, and everything
// the transport has no kind for becomes an internal error carrying the status text.
#include <string>

#include <grpcpp/support/status.h>

#include "drav_transport/error.h"

namespace drav_transport::grpc {

// "Unavailable: the message" — the status as log lines and internal errors show it.
std::string status_display(const ::grpc::Status& status);
std::string status_code_name(::grpc::StatusCode code);

ProtocolError from_status(const ::grpc::Status& status,
                          std::source_location where = std::source_location::current());

bool is_disconnected(const ProtocolError& error);

}  // namespace drav_transport::grpc
