#pragma once
// The QUIC storage protocol on the wire: the command header that starts every message, the
// command codes, the limits, and the 16-byte fragment record. All integers little-endian.
//
// Header (12 bytes; the 8-byte form lacks the session id):
//   0      cmd
//   1..2   size_or_status bits 0-15
//   3      bits 0-6: size_or_status bits 16-22; bit 7: error
//   4..7   command_id
//   8..11  session_id
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drav_base/types/fragment.h"

namespace drav_transport::quic {

// The application protocol negotiated in the TLS handshake.
inline constexpr std::string_view STORAGE_ALPN = "drav-storage/0.4";
inline constexpr std::uint16_t DEFAULT_STORAGE_PORT = 41337;

// The largest request payload sent and the largest reply accepted: 256 KiB plus 80 bytes.
inline constexpr std::uint32_t MAX_MESSAGE_SIZE = 262224;
inline constexpr std::uint32_t FRAGMENT_SIZE_THRESHOLD = 262144;
inline constexpr std::size_t MAX_QUERY_ADDRESSES = 1365;
inline constexpr std::size_t MAX_SESSION_NAME = 255;
inline constexpr std::size_t MAX_SESSION_TOKEN = 65535;
inline constexpr std::uint32_t SIZE_OR_STATUS_MASK = 0x7FFFFF;

enum class Command : std::uint8_t {
  Authorize = 0,
  Get = 1,
  Put = 2,
  Query = 3,
  Verify = 6,
  Copy = 7,
  MutableLoad = 8,
  MutableStore = 9,
  MutableCas = 10,
  GetMetadata = 11,
};

// The name a command has in error texts ("get", "mutable_cas", ...).
std::string_view command_name(std::uint8_t cmd);

// Status codes of error replies.
inline constexpr std::uint32_t STATUS_NOT_AUTHORIZED = 2;
inline constexpr std::uint32_t STATUS_NOT_FOUND = 4;
inline constexpr std::uint32_t STATUS_OVERSIZED = 5;
inline constexpr std::uint32_t STATUS_SLOW_DOWN = 100;

struct CommandHeader {
  std::uint8_t cmd = 0;
  bool error = false;
  std::uint32_t size_or_status = 0;  // low 23 bits
  std::uint32_t command_id = 0;
  std::uint32_t session_id = 0;
  bool v4 = true;

  static constexpr std::size_t kV4Size = 12;
  static constexpr std::size_t kV3Size = 8;
  std::size_t size() const { return v4 ? kV4Size : kV3Size; }

  // Writes size() bytes.
  void encode(std::uint8_t* out) const;
  // Reads 12 bytes (v4) or 8.
  static CommandHeader decode(const std::uint8_t* in, bool v4);
  // "CommandHeader { cmd: .., error: .., size_or_status: .., command_id: .., session_id: .., v4: .. }"
  std::string debug() const;
  bool operator==(const CommandHeader&) const = default;
};

inline constexpr std::size_t FRAGMENT_WIRE_SIZE = 16;
void encode_fragment(const drav_base::Fragment& f, std::uint8_t* out);
drav_base::Fragment decode_fragment(const std::uint8_t* in);

inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(get_u32(p)) | (static_cast<std::uint64_t>(get_u32(p + 4)) << 32);
}

}  // namespace drav_transport::quic
