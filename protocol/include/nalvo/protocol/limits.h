#pragma once

// Limits of the runtime wire protocol that both ends of a channel must agree on.

namespace nalvo::protocol {

// Largest message, in bytes, that a channel of the runtime protocol sends or accepts, in
// both directions: 128 MiB. A cooked scene snapshot with inline payloads is one message, so
// the gRPC default of 4 MiB is far too small. gRPC takes the limit as an int.
inline constexpr int max_message_bytes = 128 * 1024 * 1024;

}  // namespace nalvo::protocol
