/*
 * Reads one QUIC stream in a background task and hands each reply to the command waiting for it.
 * start() creates the pending table and counters, shares them with a Reader and spawns its loop;
 * the caller gets the same objects in a ReaderEntry. The loop feeds chunks to the framer, which
 * calls back into deliver() with an id and a reply. When the loop ends, or its task is dropped
 * early, finish() closes the table and fails whatever still waits in it.
 */
#include "drav_transport/quic/response_reader.h"

#include <optional>
#include <unordered_map>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "quic/reply_framer.h"

namespace drav_transport::quic {

namespace {

constexpr const char* kTarget = "drav_transport::quic::response_reader";

// Times are milliseconds since the given creation point, not wall clock, so values stored by
// readers with the same starting point can be compared.
std::uint64_t ms_since(std::chrono::steady_clock::time_point created) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created).count());
}

// Normal means the stream finished by itself. InvalidResponse and UnexpectedCommand come from the
// framer, Crypto and Read from the stream.
enum class ReaderEnd { Normal, InvalidResponse, UnexpectedCommand, Crypto, Read };

class Reader {
 public:
  // The framer's callback captures this, so a Reader must stay at one address; start() keeps it in
  // a shared_ptr.
  Reader(std::shared_ptr<engine::Stream> stream, std::uint64_t max_message_size,
         std::shared_ptr<std::atomic<std::uint64_t>> last_recv_ms, std::chrono::steady_clock::time_point created,
         bool v4, std::shared_ptr<PendingCommands> pending, std::shared_ptr<std::atomic<std::uint64_t>> last_chunk_ms)
      : stream_(std::move(stream)),
        last_recv_ms_(std::move(last_recv_ms)),
        created_(created),
        pending_(std::move(pending)),
        last_chunk_ms_(std::move(last_chunk_ms)),
        framer_(max_message_size, v4, [this](std::uint32_t id, Reply reply) { return deliver(id, std::move(reply)); }) {}
  // A reader stopped before its end (its task cancelled) still releases its commands.
  ~Reader() {
    if (!finished_) finish(ReaderEnd::Read);
  }

  rt::Task<void> run() {
    ReaderEnd end = ReaderEnd::Normal;
    for (;;) {
      // The wanted size is asked again before each read because it depends on how far the framer
      // got with the previous chunk.
      engine::ReadOutcome r = co_await stream_->read(framer_.bytes_needed());
      if (!r.chunk) {
        if (r.end != engine::StreamEnd::Finished) {
          DRAV_LOG_DEBUG(kTarget, "Error reading chunk: " + r.error);
          end = r.end == engine::StreamEnd::Crypto ? ReaderEnd::Crypto : ReaderEnd::Read;
        }
        break;
      }
      std::uint64_t now = ms_since(created_);
      // Both stamps get the same value: a chunk that arrives 1500 ms after created_ stores 1500 in
      // each. last_recv_ms_ belongs to the caller, while last_chunk_ms_ is made anew for each
      // reader.
      last_recv_ms_->store(now, std::memory_order_relaxed);
      last_chunk_ms_->store(now, std::memory_order_relaxed);
      const FrameEnd framed = framer_.take_chunk(std::move(*r.chunk));
      if (framed == FrameEnd::InvalidResponse) end = ReaderEnd::InvalidResponse;
      if (framed == FrameEnd::UnexpectedCommand) end = ReaderEnd::UnexpectedCommand;
      if (end != ReaderEnd::Normal) break;
    }
    finish(end);
  }

 private:
  // False when no command waits for the id.
  bool deliver(std::uint32_t id, Reply reply) {
    // The entry is moved out and erased under the lock, then answered after it is released, so a
    // woken receiver can take the same mutex. Erasing also means a second reply with this id finds
    // nothing.
    std::optional<PendingCommands::Entry> entry;
    {
      std::lock_guard lock(pending_->mu);
      auto it = pending_->entries.find(id);
      if (it == pending_->entries.end()) return false;
      entry.emplace(std::move(it->second));
      pending_->entries.erase(it);
    }
    // A failed send is only logged, and true is still returned: the id was known, even if its
    // waiter is gone.
    if (!entry->reply.send(std::move(reply)))
      DRAV_LOG_DEBUG(kTarget, "Failed to transfer QUIC command result back to reader");
    return true;
  }

  void finish(ReaderEnd end) {
    finished_ = true;
    std::unordered_map<std::uint32_t, PendingCommands::Entry> left;
    {
      std::lock_guard lock(pending_->mu);
      // Closing and emptying happen under one lock, so whoever takes the mutex later sees closed
      // set together with an empty table.
      pending_->closed = true;
      left.swap(pending_->entries);
    }
    // Waiting commands learn only of a crypto failure or a termination, even after a normal end.
    // The framing faults are told apart in the log below.
    auto failure = QuicClientError::of(end == ReaderEnd::Crypto ? QuicClientError::Kind::CrytpoError
                                                                 : QuicClientError::Kind::Terminated);
    for (auto& [id, entry] : left) entry.reply.send(Reply(drav_base::Err(failure)));
    if (end == ReaderEnd::InvalidResponse || end == ReaderEnd::UnexpectedCommand) {
      auto err = QuicClientError{end == ReaderEnd::InvalidResponse ? QuicClientError::Kind::InvalidResponse
                                                                   : QuicClientError::Kind::UnexpectedCommand,
                                 0, framer_.header()};
      DRAV_LOG_ERROR(kTarget, "QUIC stream " + std::to_string(stream_->id()) + " ended: " + err.message());
    }
  }

  std::shared_ptr<engine::Stream> stream_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_recv_ms_;
  const std::chrono::steady_clock::time_point created_;
  std::shared_ptr<PendingCommands> pending_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_chunk_ms_;
  ReplyFramer framer_;
  bool finished_ = false;
};

// run() is a member coroutine and holds just a plain this. Taking the shared_ptr by value keeps
// the Reader alive in this frame until the task has ended.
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
