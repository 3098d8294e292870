/*
 * Turns the chunks of one stream into replies. take_chunk() restores stream order, using consumed_
 * as the offset of the next expected byte, and take() runs a two-state parser, header then
 * payload, whose state survives between chunks, so a message may be split anywhere. Payloads are
 * handed on without copying where their bytes lie together.
 */
#include "quic/reply_framer.h"

#include <algorithm>
#include <cstring>

namespace drav_transport::quic {

ReplyFramer::ReplyFramer(std::uint64_t max_message_size, bool v4, Deliver deliver)
    : max_(max_message_size),
      v4_(v4),
      header_size_(v4 ? CommandHeader::kV4Size : CommandHeader::kV3Size),
      deliver_(std::move(deliver)) {}

std::size_t ReplyFramer::bytes_needed() const {
  if (!early_.empty()) return 1;
  // With 400 of 1000 payload bytes taken, this gives 600.
  return in_payload_ ? payload_want_ - payload_have_ : header_size_ - header_have_;
}

FrameEnd ReplyFramer::take_chunk(engine::StreamChunk chunk) {
  // Chunks are taken in stream order; one that arrives early waits for its turn.
  if (chunk.offset != consumed_) {
    if (chunk.offset > consumed_) early_.emplace(chunk.offset, std::move(chunk));
    return FrameEnd::Normal;
  }
  FrameEnd end = take(std::move(chunk.data), std::move(chunk.buffer));
  // With consumed_ at 500, a chunk at 800 waits; 300 bytes at 500 then move consumed_ to 800 and
  // release it. A violation ends the loop.
  while (end == FrameEnd::Normal && !early_.empty() && early_.begin()->first <= consumed_) {
    auto node = early_.extract(early_.begin());
    engine::StreamChunk waiting = std::move(node.mapped());
    // Bytes of the waiting chunk that were taken meanwhile: with consumed_ at 850 and a chunk at
    // 800, the first 50 are skipped.
    std::uint64_t skip = consumed_ - node.key();
    if (skip >= waiting.data.size()) continue;
    end = take(waiting.data.slice(skip, waiting.data.size() - skip), std::move(waiting.buffer));
  }
  return end;
}

FrameEnd ReplyFramer::take(Bytes data, std::shared_ptr<const void> buffer) {
  consumed_ += data.size();
  std::size_t at = 0;
  while (at < data.size()) {
    if (!in_payload_) {
      std::size_t n = std::min(header_size_ - header_have_, data.size() - at);
      std::memcpy(header_buf_ + header_have_, data.data() + at, n);
      header_have_ += n;
      at += n;
      if (header_have_ < header_size_) break;
      header_have_ = 0;
      header_ = CommandHeader::decode(header_buf_, v4_);
      // Checked before any payload is gathered, so payload_want_ cannot exceed max_.
      if (header_.command_id == 0 || header_.size_or_status > max_) return FrameEnd::InvalidResponse;
      // Neither case has payload bytes, so the next byte starts a new header. For an error the
      // field holds the status, not a size.
      if (header_.error || header_.size_or_status == 0) {
        Reply reply = header_.error ? Reply(drav_base::Err(QuicClientError::from_status(header_.size_or_status)))
                                    : Reply(Bytes());
        if (!deliver_(header_.command_id, std::move(reply))) return FrameEnd::UnexpectedCommand;
        continue;
      }
      in_payload_ = true;
      payload_want_ = header_.size_or_status;
      payload_have_ = 0;
      parts_.clear();
    }
    std::size_t left = data.size() - at;
    // Empty parts_ means that none of this payload has been taken yet.
    if (parts_.empty() && left >= payload_want_) {
      // The whole reply sits in this chunk: hand out a view of it.
      Bytes reply = data.slice(at, payload_want_);
      at += payload_want_;
      in_payload_ = false;
      if (!deliver_(header_.command_id, Reply(std::move(reply)))) return FrameEnd::UnexpectedCommand;
      continue;
    }
    std::size_t n = std::min(left, payload_want_ - payload_have_);
    // Each part is stored with its buffer, so join_parts() can tell whether neighbours share one.
    parts_.emplace_back(data.slice(at, n), buffer);
    payload_have_ += n;
    at += n;
    if (payload_have_ == payload_want_) {
      in_payload_ = false;
      Bytes reply = join_parts();
      parts_.clear();
      if (!deliver_(header_.command_id, Reply(std::move(reply)))) return FrameEnd::UnexpectedCommand;
    }
  }
  return FrameEnd::Normal;
}

// The reply's parts as one buffer: a view when they follow each other in one receive buffer,
// else a copy made at the reply's final size.
Bytes ReplyFramer::join_parts() {
  bool one_run = true;
  for (std::size_t i = 1; i < parts_.size() && one_run; ++i) {
    const auto& prev = parts_[i - 1];
    one_run = parts_[i].second == prev.second && prev.first.data() + prev.first.size() == parts_[i].first.data();
  }
  // Parts without an owner also compare equal above, but a view needs an owner to keep its memory
  // alive, so they are copied.
  if (one_run && parts_.front().second)
    return Bytes(parts_.front().second, std::span<const std::uint8_t>(parts_.front().first.data(), payload_want_));
  drav_base::ByteBuffer out;
  out.reserve(payload_want_);
  for (const auto& [b, owner] : parts_) out.insert(out.end(), b.data(), b.data() + b.size());
  return Bytes::from_buffer(std::move(out));
}

}  // namespace drav_transport::quic
