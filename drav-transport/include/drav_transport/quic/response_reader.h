#pragma once
// The reply router of one stream: reads the stream's chunks, cuts them into messages and
// hands each reply to the command waiting for its id. A protocol violation by the server ends
// the reader; when it ends, for any reason, it closes its pending set and fails every command
// still waiting on it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "drav_transport/quic/client.h"

namespace drav_transport::quic {

class ResponseReader {
 public:
  // Starts the reader task of stream `index` and returns its entry.
  static ReaderEntry start(std::uint32_t index, std::shared_ptr<engine::Stream> stream, std::uint64_t max_message_size,
                           std::shared_ptr<std::atomic<std::uint64_t>> last_recv_ms,
                           std::chrono::steady_clock::time_point created, bool v4);
};

}  // namespace drav_transport::quic
