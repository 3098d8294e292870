#include "drav_transport/quic/response_reader.h"

#include <cstring>
#include <map>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"

namespace drav_transport::quic {

namespace {

constexpr const char* kTarget = "drav_transport::quic::response_reader";

std::uint64_t ms_since(std::chrono::steady_clock::time_point created) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created).count());
}

enum class ReaderEnd { Normal, InvalidResponse, UnexpectedCommand, Crypto, Read };

class Reader {
 public:
  Reader(std::shared_ptr<engine::Stream> stream, std::uint64_t max_message_size,
         std::shared_ptr<std::atomic<std::uint64_t>> last_recv_ms, std::chrono::steady_clock::time_point created,
         bool v4, std::shared_ptr<PendingCommands> pending, std::shared_ptr<std::atomic<std::uint64_t>> last_chunk_ms)
      : stream_(std::move(stream)),
        max_(max_message_size),
        last_recv_ms_(std::move(last_recv_ms)),
        created_(created),
        v4_(v4),
        header_size_(v4 ? CommandHeader::kV4Size : CommandHeader::kV3Size),
        pending_(std::move(pending)),
        last_chunk_ms_(std::move(last_chunk_ms)) {}
  // A reader stopped before its end (its task cancelled) still releases its commands.
  ~Reader() {
    if (!finished_) finish(ReaderEnd::Read);
  }

  rt::Task<void> run() {
    ReaderEnd end = ReaderEnd::Normal;
    for (;;) {
      engine::ReadOutcome r = co_await stream_->read(bytes_needed());
      if (!r.chunk) {
        if (r.end != engine::StreamEnd::Finished) {
          DRAV_LOG_DEBUG(kTarget, "Error reading chunk: " + r.error);
          end = r.end == engine::StreamEnd::Crypto ? ReaderEnd::Crypto : ReaderEnd::Read;
        }
        break;
      }
      std::uint64_t now = ms_since(created_);
      last_recv_ms_->store(now, std::memory_order_relaxed);
      last_chunk_ms_->store(now, std::memory_order_relaxed);
      // Chunks are taken in stream order; one that arrives early waits for its turn.
      if (r.chunk->offset != consumed_) {
        if (r.chunk->offset > consumed_) early_.emplace(r.chunk->offset, std::move(*r.chunk));
        continue;
      }
      end = take(std::move(r.chunk->data), std::move(r.chunk->buffer));
      while (end == ReaderEnd::Normal && !early_.empty() && early_.begin()->first <= consumed_) {
        auto node = early_.extract(early_.begin());
        engine::StreamChunk chunk = std::move(node.mapped());
        std::uint64_t skip = consumed_ - node.key();
        if (skip >= chunk.data.size()) continue;
        end = take(chunk.data.slice(skip, chunk.data.size() - skip), std::move(chunk.buffer));
      }
      if (end != ReaderEnd::Normal) break;
    }
    finish(end);
  }

 private:
  // What the reply being read still lacks: the rest of its header, or of its payload.
  std::size_t bytes_needed() const {
    if (!early_.empty()) return 1;
    return in_payload_ ? payload_want_ - payload_have_ : header_size_ - header_have_;
  }

  // Processes bytes that continue the stream exactly where it stands.
  ReaderEnd take(Bytes data, std::shared_ptr<const void> buffer) {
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
        header_ = CommandHeader::decode(header_bytes(), v4_);
        if (header_.command_id == 0 || header_.size_or_status > max_) return ReaderEnd::InvalidResponse;
        if (header_.error || header_.size_or_status == 0) {
          Reply reply = header_.error ? Reply(drav_base::Err(QuicClientError::from_status(header_.size_or_status)))
                                      : Reply(Bytes());
          if (!deliver(header_.command_id, std::move(reply))) return ReaderEnd::UnexpectedCommand;
          continue;
        }
        in_payload_ = true;
        payload_want_ = header_.size_or_status;
        payload_have_ = 0;
        parts_.clear();
      }
      std::size_t left = data.size() - at;
      if (parts_.empty() && left >= payload_want_) {
        // The whole reply sits in this chunk: hand out a view of it.
        Bytes reply = data.slice(at, payload_want_);
        at += payload_want_;
        in_payload_ = false;
        if (!deliver(header_.command_id, Reply(std::move(reply)))) return ReaderEnd::UnexpectedCommand;
        continue;
      }
      std::size_t n = std::min(left, payload_want_ - payload_have_);
      parts_.emplace_back(data.slice(at, n), buffer);
      payload_have_ += n;
      at += n;
      if (payload_have_ == payload_want_) {
        in_payload_ = false;
        Bytes reply = join_parts();
        parts_.clear();
        if (!deliver(header_.command_id, Reply(std::move(reply)))) return ReaderEnd::UnexpectedCommand;
      }
    }
    return ReaderEnd::Normal;
  }

  // The reply's parts as one buffer: a view when they follow each other in one receive
  // buffer, else a copy made at the reply's final size.
  Bytes join_parts() {
    bool one_run = true;
    for (std::size_t i = 1; i < parts_.size() && one_run; ++i) {
      const auto& prev = parts_[i - 1];
      one_run = parts_[i].second == prev.second && prev.first.data() + prev.first.size() == parts_[i].first.data();
    }
    if (one_run && parts_.front().second)
      return Bytes(parts_.front().second, std::span<const std::uint8_t>(parts_.front().first.data(), payload_want_));
    drav_base::ByteBuffer out;
    out.reserve(payload_want_);
    for (const auto& [b, owner] : parts_) out.insert(out.end(), b.data(), b.data() + b.size());
    return Bytes::from_buffer(std::move(out));
  }

  std::uint8_t* header_bytes() { return header_buf_; }

  // False when no command waits for the id.
  bool deliver(std::uint32_t id, Reply reply) {
    std::optional<PendingCommands::Entry> entry;
    {
      std::lock_guard lock(pending_->mu);
      auto it = pending_->entries.find(id);
      if (it == pending_->entries.end()) return false;
      entry.emplace(std::move(it->second));
      pending_->entries.erase(it);
    }
    if (!entry->reply.send(std::move(reply)))
      DRAV_LOG_DEBUG(kTarget, "Failed to transfer QUIC command result back to reader");
    return true;
  }

  void finish(ReaderEnd end) {
    finished_ = true;
    std::unordered_map<std::uint32_t, PendingCommands::Entry> left;
    {
      std::lock_guard lock(pending_->mu);
      pending_->closed = true;
      left.swap(pending_->entries);
    }
    auto failure = QuicClientError::of(end == ReaderEnd::Crypto ? QuicClientError::Kind::CrytpoError
                                                                 : QuicClientError::Kind::Terminated);
    for (auto& [id, entry] : left) entry.reply.send(Reply(drav_base::Err(failure)));
    if (end == ReaderEnd::InvalidResponse || end == ReaderEnd::UnexpectedCommand) {
      auto err = QuicClientError{end == ReaderEnd::InvalidResponse ? QuicClientError::Kind::InvalidResponse
                                                                   : QuicClientError::Kind::UnexpectedCommand,
                                 0, header_};
      DRAV_LOG_ERROR(kTarget, "QUIC stream " + std::to_string(stream_->id()) + " ended: " + err.message());
    }
  }

  std::shared_ptr<engine::Stream> stream_;
  const std::uint64_t max_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_recv_ms_;
  const std::chrono::steady_clock::time_point created_;
  const bool v4_;
  const std::size_t header_size_;
  std::shared_ptr<PendingCommands> pending_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_chunk_ms_;

  std::uint64_t consumed_ = 0;
  std::map<std::uint64_t, engine::StreamChunk> early_;
  std::uint8_t header_buf_[CommandHeader::kV4Size] = {};
  bool finished_ = false;
  std::size_t header_have_ = 0;
  CommandHeader header_{};
  bool in_payload_ = false;
  std::size_t payload_want_ = 0;
  std::size_t payload_have_ = 0;
  std::vector<std::pair<Bytes, std::shared_ptr<const void>>> parts_;
};

rt::Task<void> run_reader(std::shared_ptr<Reader> reader) {
  rt::ObservedTask<void> task(reader->run());
  co_await std::move(task);
}

}  // namespace

ReaderEntry ResponseReader::start(std::uint32_t, std::shared_ptr<engine::Stream> stream,
                                  std::uint64_t max_message_size,
                                  std::shared_ptr<std::atomic<std::uint64_t>> last_recv_ms,
                                  std::chrono::steady_clock::time_point created, bool v4) {
  ReaderEntry entry;
  entry.pending = std::make_shared<PendingCommands>();
  entry.next_command_id = std::make_shared<std::atomic<std::uint32_t>>(1);
  entry.last_chunk_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto reader = std::make_shared<Reader>(std::move(stream), max_message_size, std::move(last_recv_ms), created, v4,
                                         entry.pending, entry.last_chunk_ms);
  entry.task = rt::spawn(run_reader(std::move(reader)));
  return entry;
}

}  // namespace drav_transport::quic
