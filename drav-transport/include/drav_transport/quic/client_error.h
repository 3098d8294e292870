#pragma once
// How one command of the QUIC storage client failed. The kind's number is its index in the
// protocol's list; the texts are what callers and logs show.
#include <cstdint>
#include <string>

#include "drav_transport/quic/command_header.h"

namespace drav_transport::quic {

struct QuicClientError {
  enum class Kind : std::uint8_t {
    StreamOpen = 0,
    ClientMessageTooBig = 1,
    WriteChunks = 2,
    ReadChunks = 3,
    ServerError = 4,
    Write = 5,
    Read = 6,
    CrytpoError = 7,
    InvalidResponse = 8,
    UnexpectedCommand = 9,
    Terminated = 10,
    Permit = 11,
    SlowDown = 12,
    NotAuthorized = 13,
    NotFound = 14,
    Oversized = 15,
  };
  Kind kind = Kind::Terminated;
  std::uint32_t code = 0;  // ServerError
  CommandHeader header;    // InvalidResponse, UnexpectedCommand

  static QuicClientError of(Kind k) { return QuicClientError{k, 0, {}}; }
  // The error a reply with the error flag and this status stands for.
  static QuicClientError from_status(std::uint32_t status);

  std::string message() const;
  std::string debug() const;
};

}  // namespace drav_transport::quic
