#pragma once
// The framing of the replies on one stream: takes the stream's chunks as they arrive, puts
// them back in stream order, cuts the bytes into messages (a command header, then the payload
// it announces) and hands each reply on by its command id. The reply reader feeds it; it knows
// nothing of the stream itself, so the server's bytes can be fed to it on their own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "drav_transport/quic/client.h"

namespace drav_transport::quic {

enum class FrameEnd { Normal, InvalidResponse, UnexpectedCommand };

class ReplyFramer {
 public:
  // Hands a reply to the command waiting for its id; false when no command waits for it.
  using Deliver = std::function<bool(std::uint32_t command_id, Reply reply)>;

  ReplyFramer(std::uint64_t max_message_size, bool v4, Deliver deliver);

  // Takes one chunk of the stream. A chunk that arrives before its turn waits for the bytes
  // ahead of it; one of bytes already taken is dropped. Anything but Normal is a protocol
  // violation by the server, after which nothing more is taken.
  FrameEnd take_chunk(engine::StreamChunk chunk);
  // What the reply being read still lacks: the rest of its header or of its payload (1 while
  // chunks wait for an earlier one).
  std::size_t bytes_needed() const;
  // The header read last (for the report of a violation).
  const CommandHeader& header() const { return header_; }

 private:
  // Processes bytes that continue the stream exactly where it stands.
  FrameEnd take(Bytes data, std::shared_ptr<const void> buffer);
  Bytes join_parts();

  const std::uint64_t max_;
  const bool v4_;
  const std::size_t header_size_;
  Deliver deliver_;

  std::uint64_t consumed_ = 0;
  std::map<std::uint64_t, engine::StreamChunk> early_;
  std::uint8_t header_buf_[CommandHeader::kV4Size] = {};
  std::size_t header_have_ = 0;
  CommandHeader header_{};
  bool in_payload_ = false;
  std::size_t payload_want_ = 0;
  std::size_t payload_have_ = 0;
  std::vector<std::pair<Bytes, std::shared_ptr<const void>>> parts_;
};

}  // namespace drav_transport::quic
