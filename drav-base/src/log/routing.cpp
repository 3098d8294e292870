/*
 * Hands each message to up to two receivers: the process-wide LogWriter, as a formatted line, and
 * the sink of the current call, as a LogEvent. start_file_logging builds a writer over a rotating
 * file and installs it in the slot, where route_log_message looks it up for each message that
 * qualifies. The slot's mutex covers only the pointer, not the sending.
 */
#include "drav_base/log/routing.h"

#include <date/date.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "drav_base/log/log.h"
#include "drav_base/log/writer.h"

namespace drav_base::log {

namespace {

std::atomic<CurrentCallHook> current_call_hook{nullptr};

struct WriterSlot {
  std::mutex mutex;
  std::shared_ptr<LogWriter> writer;
};

// Never destroyed: threads may still log while the process exits.
WriterSlot& writer_slot() {
  static WriterSlot* slot = new WriterSlot;
  return *slot;
}

// At exit the writer drains its queue and closes the file; later messages find no writer.
void release_writer_at_exit() {
  // Declared outside the guard's scope, so the reference is dropped after the mutex is released
  // and logging threads do not wait for the drain.
  std::shared_ptr<LogWriter> writer;
  {
    std::lock_guard guard(writer_slot().mutex);
    writer.swap(writer_slot().writer);
  }
}

// Returns a shared copy, which keeps the writer alive for a send even if the exit handler empties
// the slot meanwhile.
std::shared_ptr<LogWriter> current_writer() {
  auto& slot = writer_slot();
  std::lock_guard guard(slot.mutex);
  return slot.writer;
}

}  // namespace

void set_current_call_hook(CurrentCallHook hook) { current_call_hook.store(hook); }

// Yields, for example, "[2023-11-14T22:13:20.000Z] [-] [Info] [target] message". The fixed parts
// take about 41 characters, so the 64 reserved normally avoid a second allocation.
std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view client_id,
                            std::uint32_t level, std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(64 + client_id.size() + target.size() + message.size());
  line.append("[");
  line.append(date::format("%FT%TZ", date::floor<std::chrono::milliseconds>(time)));
  line.append("] [");
  line.append(client_id);
  line.append("] [");
  line.append(level_name(level));
  line.append("] [");
  line.append(target);
  line.append("] ");
  line.append(message);
  return line;
}

// The first writer stays: while the slot is filled, later ones are refused and register no further
// exit handler.
bool install_log_writer(std::shared_ptr<LogWriter> writer) {
  auto& slot = writer_slot();
  std::lock_guard guard(slot.mutex);
  if (slot.writer || !writer) return false;
  slot.writer = std::move(writer);
  std::atexit(release_writer_at_exit);
  return true;
}

bool log_writer_installed() { return current_writer() != nullptr; }

// False means either that the file could not be set up or that a writer is already installed.
bool start_file_logging(const std::filesystem::path& folder, const std::string& prefix, std::size_t keep) {
  auto file = rotate::RotatingLogFile::create(folder, prefix, keep);
  if (!file) return false;
  auto writer = std::make_shared<LogWriter>(std::move(file).value());
  // A refused writer is released here, which ends its thread and closes its file.
  return install_log_writer(std::move(writer));
}

void route_log_message(std::uint32_t level, const char* target_data, std::size_t target_len,
                       const char* message_data, std::size_t message_len) {
  const std::string_view target(target_data, target_len);
  const std::string_view message(message_data, message_len);
  const auto now = std::chrono::system_clock::now();
  const CurrentCallHook hook = current_call_hook.load();
  const std::shared_ptr<CallLogSink> call = hook ? hook() : nullptr;

  // This limit applies to the writer alone; the call's sink below gets messages of any level.
  if (level >= static_cast<std::uint32_t>(DravLogLevel::Debug)) {
    if (auto writer = current_writer()) {
      const std::string client = call ? call->client_id() : std::string("-");
      writer->send(format_log_line(now, client, level, target, message));
    }
  }
  if (call) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Target and message are copied, so the event does not depend on the caller's buffers. A time
    // before 1970 becomes 0 instead of wrapping to a huge unsigned value.
    call->queue_log_event(LogEvent{level, static_cast<std::uint64_t>(ms < 0 ? 0 : ms), std::string(target),
                                   std::string(message)});
  }
}

}  // namespace drav_base::log
