#pragma once
// Sending events from inside a call, metadata entries as events, the periodic progress
// reporter, and the error-logging helpers operations use before an error becomes an error
// event.
#include "drav_base/error/result.h"
#include "drav_base/log/log.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/execution_context.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drav_revision::interface {

// `DravEvent::send`: queues the event on the running call's dispatcher. Stops the process
// outside any call; never blocks and never fails otherwise.
void send_event(Event event);
// The same for several events, queued in order as one hand-over.
void send_events(std::vector<Event> events);

// What an error's fixed text cannot say (which path, which field of the record to set, which
// rule a value broke), told to the running call's caller: a log event at Error with the target
// "drav::detail", sent before the error event it explains. It reaches the callback whether or
// not logging was configured; with logging on it goes the way of every log line, to the
// callback and the log files, so it arrives once. Nothing is sent while the call mutes its
// errors, nor outside a call.
inline constexpr std::string_view kErrorDetailTarget = "drav::detail";
void send_error_detail(std::string_view message);

// The error of building a metadata event (internal only: "metadata type mismatch").
using MetadataEventError = drav_error_set::ErrorSet<>;

// `DravMetadataEventData::new`: one metadata entry as a kind 3 event. The stored type byte
// picks the value: 1 address (48 bytes), 2 boolean (1 byte), 0 or 3 context (16), 4 hash
// (32), 5 unsigned 64-bit (8, little-endian), 6 text (not UTF-8: the empty string).
drav_base::Result<Event, MetadataEventError> metadata_event(std::string_view key, std::span<const std::uint8_t> value,
                                                            std::uint8_t type);

// One entry of a metadata blob as the blob's walk yields it, in stored order.
struct MetadataEntryView {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;
  std::uint8_t stored_type;  // 1 address, 2 bool, 3 context, 4 hash, 5 u64, 6 string, 255 binary
};

// `event::metadata::send`: every entry as one kind 3 event, in order. Entries whose key is
// not UTF-8, whose type is binary or unknown, or whose value does not fit its type are
// skipped; this never fails.
void send_metadata(std::span<const MetadataEntryView> entries);
// The events `send_metadata` sends, appended to `out` instead.
void append_metadata_events(std::span<const MetadataEntryView> entries, std::vector<Event> &out);
// `event::metadata::send_keyed`: only the entries whose key bytes equal `key`.
void send_metadata_keyed(std::span<const MetadataEntryView> entries, std::string_view key);

// The progress of a long operation, shared between its working tasks and the reporter: the
// eight counters of `DravRevisionSyncProgressEventData` in its order, then its flag.
struct ProgressRecord {
  std::array<std::atomic<std::uint64_t>, 8> counters{};
  std::atomic<bool> flag{false};
};

// `DravRevisionSyncProgressEventData::new`: a snapshot of the record.
DravRevisionSyncProgressEventData progress_snapshot(const ProgressRecord &record);

// Sends the record as a kind 178 event every `period` while it lives; it runs inside the
// call's context and is stopped when the reporter is destroyed.
class ProgressReporter {
 public:
  ProgressReporter(std::shared_ptr<ProgressRecord> record, std::chrono::milliseconds period);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter &) = delete;
  ProgressReporter &operator=(const ProgressReporter &) = delete;

 private:
  drav_base::runtime::JoinHandle<void> task_;
};

// The display text and the debug form of an error, for the error log lines.
template <class E>
std::string error_display(const E &error) {
  return relay::ErrorEventForm<E>::text(error);
}
template <class E>
std::string error_debug(const E &error) {
  if constexpr (requires { error.debug(); }) {
    return error.debug();
  } else {
    return error_display(error);
  }
}

inline bool call_errors_muted() {
  auto context = try_execution_context();
  return context && context->errors_muted();
}

// Logs the error at Error under "drav_revision::error" unless the call muted its errors,
// and returns it unchanged.
template <class E>
E emit(E error) {
  if (!call_errors_muted()) DRAV_LOG_ERROR("drav_revision::error", error_display(error));
  return error;
}

namespace detail {
template <class T, class From, class To>
drav_base::Result<T, To> map_err_logged(drav_base::Result<T, From> &&result, To to, drav_base::log::DravLogLevel level) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(result).value();
    }
  }
  if (!call_errors_muted() && drav_base::log::log_enabled(level)) {
    const From &from = result.error();
    drav_base::log::dispatch_log(level, "drav_revision::error",
                                 error_display(to) + ": " + error_display(from) + " | " + error_debug(from));
  }
  return drav_base::Err{std::move(to)};
}
}  // namespace detail

// On failure: logs "<to>: <from> | <from's debug form>" at Error (unless muted) and fails
// with `to`.
template <class T, class From, class To>
drav_base::Result<T, To> emit_map_err(drav_base::Result<T, From> &&result, To to) {
  return detail::map_err_logged(std::move(result), std::move(to), drav_base::log::DravLogLevel::Error);
}

// As emit_map_err, at Debug.
template <class T, class From, class To>
drav_base::Result<T, To> debug_map_err(drav_base::Result<T, From> &&result, To to) {
  return detail::map_err_logged(std::move(result), std::move(to), drav_base::log::DravLogLevel::Debug);
}

}  // namespace drav_revision::interface

template <>
struct drav_revision::interface::RecordFields<DravRevisionSyncProgressEventData> {
  static constexpr std::string_view name = "DravRevisionSyncProgressEventData";
  static constexpr auto fields = std::make_tuple(
      field("files_written", &DravRevisionSyncProgressEventData::files_written),
      field("files_total", &DravRevisionSyncProgressEventData::files_total),
      field("deleted", &DravRevisionSyncProgressEventData::deleted),
      field("deletes_total", &DravRevisionSyncProgressEventData::deletes_total),
      field("files_merged", &DravRevisionSyncProgressEventData::files_merged),
      field("files_conflicted", &DravRevisionSyncProgressEventData::files_conflicted),
      field("bytes_written", &DravRevisionSyncProgressEventData::bytes_written),
      field("bytes_total", &DravRevisionSyncProgressEventData::bytes_total),
      field("discovery_complete", &DravRevisionSyncProgressEventData::discovery_complete));
};
