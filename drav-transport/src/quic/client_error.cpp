/*
 * Turns the status codes a server returns into typed client errors and renders them as text in two
 * forms. from_status produces the error, message gives a sentence for people, and debug gives the
 * bare kind name with details. Both texts depend on the same fields: kind picks the wording, code
 * matters just for ServerError, and header just for InvalidResponse and UnexpectedCommand.
 */
#include "drav_transport/quic/client_error.h"

namespace drav_transport::quic {

QuicClientError QuicClientError::from_status(std::uint32_t status) {
  switch (status) {
    case STATUS_NOT_AUTHORIZED: return of(Kind::NotAuthorized);
    case STATUS_NOT_FOUND: return of(Kind::NotFound);
    case STATUS_OVERSIZED: return of(Kind::Oversized);
    case STATUS_SLOW_DOWN: return of(Kind::SlowDown);
    // A status without a kind of its own is kept in code. If 77 is such a status, message prints
    // "Server returned error code 77".
    default: return QuicClientError{Kind::ServerError, status, {}};
  }
}

std::string QuicClientError::message() const {
  switch (kind) {
    case Kind::StreamOpen: return "Failed to open bidirectional stream";
    case Kind::ClientMessageTooBig:
      return "The client did not send the message because it is larger than the agreed chunk size";
    case Kind::WriteChunks: return "Failed to write chunks to stream";
    case Kind::ReadChunks: return "Failed to read chunks from stream";
    case Kind::ServerError: return "Server returned error code " + std::to_string(code);
    case Kind::Write: return "Failed writing command to stream";
    case Kind::Read: return "Failed reading response from stream";
    case Kind::CrytpoError: return "A cryptography error has occurred that cannot be retried";
    case Kind::InvalidResponse: return "Server sent an invalid response: " + header.debug();
    case Kind::UnexpectedCommand: return "Server sent an unexpected response, command not pending: " + header.debug();
    case Kind::Terminated: return "Connection terminated";
    case Kind::Permit: return "Failed to acquire command permit";
    case Kind::SlowDown: return "Slow down";
    case Kind::NotAuthorized: return "Not authorized";
    case Kind::NotFound: return "Not found";
    case Kind::Oversized: return "Oversized fragment rejected by server";
  }
  return "unknown";
}

std::string QuicClientError::debug() const {
  // Indexed by the numeric value of kind, so the sixteen names must stand in the order of the Kind
  // values. A kind added or moved there needs the same change here, or debug names the wrong
  // error.
  static const char* const names[] = {"StreamOpen", "ClientMessageTooBig", "WriteChunks", "ReadChunks",
                                      "ServerError", "Write",          "Read",        "CrytpoError",
                                      "InvalidResponse", "UnexpectedCommand", "Terminated", "Permit",
                                      "SlowDown",   "NotAuthorized",  "NotFound",    "Oversized"};
  std::string name = names[static_cast<std::size_t>(kind)];
  if (kind == Kind::ServerError) return name + "(" + std::to_string(code) + ")";
  if (kind == Kind::InvalidResponse || kind == Kind::UnexpectedCommand) return name + "(" + header.debug() + ")";
  return name;
}

}  // namespace drav_transport::quic
