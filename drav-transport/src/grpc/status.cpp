/*
 * Turns a gRPC status into the transport's own error type, keeping the status code as a readable
 * name wherever no specific error fits. Storage calls and streams use the text both for their logs
 * and inside internal errors.
 */
#include "drav_transport/grpc/status.h"

namespace drav_transport::grpc {

std::string status_code_name(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK: return "Ok";
    case ::grpc::StatusCode::CANCELLED: return "Cancelled";
    case ::grpc::StatusCode::UNKNOWN: return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND: return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED: return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL: return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Codes outside the named set keep their number, so a value of 42 reads "Code(42)".
    default: return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

std::string status_display(const ::grpc::Status& status) {
  return status_code_name(status.error_code()) + ": " + status.error_message();
}

// Expects a failed status: an OK one would fall to the default and still come back as an error.
ProtocolError from_status(const ::grpc::Status& status, std::source_location where) {
  using namespace drav_base::error;
  switch (status.error_code()) {
    // Unknown counts as a lost connection here, so a Get stream, which keeps Unknown internal,
    // builds its error without this function.
    case ::grpc::StatusCode::UNKNOWN:
    case ::grpc::StatusCode::UNAVAILABLE: return ProtocolError(Disconnected{}, where);
    case ::grpc::StatusCode::NOT_FOUND: return ProtocolError(NotFound{}, where);
    case ::grpc::StatusCode::PERMISSION_DENIED: return ProtocolError(NotAuthorized{}, where);
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return ProtocolError(SlowDown{}, where);
    case ::grpc::StatusCode::OUT_OF_RANGE: return ProtocolError(Oversized{status.error_message()}, where);
    case ::grpc::StatusCode::UNIMPLEMENTED: return ProtocolError(NotSupported{status.error_message()}, where);
    // Cancelled lands here too and becomes an internal error such as "Cancelled: <message>";
    // stream_lost maps it to Disconnected before it gets this far.
    default: return ProtocolError::internal(status_display(status), where);
  }
}

// Tests the kind of error held, not its text.
bool is_disconnected(const ProtocolError& error) {
  return error.get<drav_base::error::Disconnected>() != nullptr;
}

}  // namespace drav_transport::grpc
