#pragma once
// The one error set of the transport: every connection, session and storage operation fails
// with a ProtocolError. It admits the base kinds a remote can cause (in this order:
// Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound, NoRemote,
// NotSupported, Oversized) and the internal error; it is the same set the content pipeline
// receives from its storage sessions, so failures cross without conversion.
#include "drav_base/error/result.h"
#include "drav_storage/remote/protocol_error.h"

namespace drav_transport {

using ProtocolError = drav_storage::ProtocolError;
using MatchedProtocolError = ProtocolError::Matched;

template <class T>
using ProtocolResult = drav_base::Result<T, ProtocolError>;

// A plain text as the cause of an internal error.
struct TextError {
  std::string text;
  std::string message() const { return text; }
  std::string debug(bool = false) const { return "TextError(" + text + ")"; }
};

}  // namespace drav_transport
