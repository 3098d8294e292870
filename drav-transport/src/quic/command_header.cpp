/*
 * Converts command headers and fragment descriptors to and from fixed byte layouts, and names
 * commands for text. encode and decode must mirror each other. A header takes 12 bytes when v4 is
 * set and 8 otherwise, a fragment takes 16, and the caller must supply buffers of that size.
 */
#include "drav_transport/quic/command_header.h"

namespace drav_transport::quic {

std::string_view command_name(std::uint8_t cmd) {
  switch (cmd) {
    case 0: return "authorize";
    case 1: return "get";
    case 2: return "put";
    case 3: return "query";
    case 6: return "verify";
    case 7: return "copy";
    case 8: return "mutable_load";
    case 9: return "mutable_store";
    case 10: return "mutable_cas";
    case 11: return "get_metadata";
    default: return "unknown";
  }
}

void CommandHeader::encode(std::uint8_t* out) const {
  std::uint32_t s = size_or_status & SIZE_OR_STATUS_MASK;
  out[0] = cmd;
  out[1] = static_cast<std::uint8_t>(s);
  out[2] = static_cast<std::uint8_t>(s >> 8);
  // The top bit of byte 3 carries error, which leaves 23 bits for the value. A masked value of
  // 0x012345 with error set gives bytes 1 to 3 as 45 23 81.
  out[3] = static_cast<std::uint8_t>(((s >> 16) & 0x7F) | (error ? 0x80 : 0));
  put_u32(out + 4, command_id);
  if (v4) put_u32(out + 8, session_id);
}

CommandHeader CommandHeader::decode(const std::uint8_t* in, bool v4) {
  CommandHeader h;
  h.cmd = in[0];
  h.size_or_status = static_cast<std::uint32_t>(get_u16(in + 1)) | (static_cast<std::uint32_t>(in[3] & 0x7F) << 16);
  h.error = (in[3] & 0x80) != 0;
  h.command_id = get_u32(in + 4);
  // The bytes do not tell which layout they use, so the caller passes v4.
  h.v4 = v4;
  h.session_id = v4 ? get_u32(in + 8) : 0;
  return h;
}

std::string CommandHeader::debug() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "CommandHeader { cmd: " + std::to_string(cmd) + ", error: " + b(error) +
         ", size_or_status: " + std::to_string(size_or_status) + ", command_id: " + std::to_string(command_id) +
         ", session_id: " + std::to_string(session_id) + ", v4: " + b(v4) + " }";
}

void encode_fragment(const drav_base::Fragment& f, std::uint8_t* out) {
  put_u32(out, f.flags);
  put_u32(out + 4, f.size_payload);
  put_u64(out + 8, f.size_content);
}

drav_base::Fragment decode_fragment(const std::uint8_t* in) {
  return drav_base::Fragment{get_u32(in), get_u32(in + 4), get_u64(in + 8)};
}

}  // namespace drav_transport::quic
