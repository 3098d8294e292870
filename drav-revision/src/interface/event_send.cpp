#include "drav_revision/interface/event_send.h"

#include "drav_base/runtime/runtime.h"
#include "drav_revision/util/encoding/display_text.h"

#include <cstring>
#include <optional>

namespace drav_revision::interface {

namespace rt = drav_base::runtime;

void send_event(Event event) { execution_context()->dispatcher().send(std::move(event)); }

void send_events(std::vector<Event> events) { execution_context()->dispatcher().send_all(std::move(events)); }

void send_error_detail(std::string_view message) {
  using drav_base::log::DravLogLevel;
  auto context = try_execution_context();
  if (!context || context->errors_muted()) return;
  if (drav_base::log::log_enabled(DravLogLevel::Error)) {
    drav_base::log::dispatch_log(DravLogLevel::Error, kErrorDetailTarget, message);
    return;
  }
  // Log events are text: bytes of a name that are not UTF-8 become U+FFFD.
  const std::string text = util::encoding::is_valid_utf8(message) ? std::string(message)
                                                                   : util::encoding::decode_utf8_lossy(message);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  context->dispatcher().send(log_event(static_cast<std::uint32_t>(DravLogLevel::Error),
                                       static_cast<std::uint64_t>(ms < 0 ? 0 : ms), kErrorDetailTarget, text));
}

drav_base::Result<Event, MetadataEventError> metadata_event(std::string_view key, std::span<const std::uint8_t> value,
                                                            std::uint8_t type) {
  using Out = drav_base::Result<Event, MetadataEventError>;
  DravMetadataEventData data{};
  std::size_t width = 0;
  switch (type) {
    case 1:
      data.value_type = DRAV_METADATA_VALUE_ADDRESS;
      width = 48;
      break;
    case 2:
      data.value_type = DRAV_METADATA_VALUE_BOOL;
      width = 1;
      break;
    case 0:
    case 3:
      data.value_type = DRAV_METADATA_VALUE_CONTEXT;
      width = 16;
      break;
    case 4:
      data.value_type = DRAV_METADATA_VALUE_HASH;
      width = 32;
      break;
    case 5:
      data.value_type = DRAV_METADATA_VALUE_U64;
      width = 8;
      break;
    case 6:
      data.value_type = DRAV_METADATA_VALUE_STRING;
      break;
    default:
      return Out(drav_base::Err{MetadataEventError::internal("metadata type mismatch")});
  }
  if (data.value_type == DRAV_METADATA_VALUE_STRING) {
    // Text that is not UTF-8 is shown as the empty string (null form), not as an error.
    if (util::encoding::is_valid_utf8(value)) {
      data.value.string = string_from(std::string_view(reinterpret_cast<const char *>(value.data()), value.size()));
    }
  } else {
    if (value.size() != width) {
      return Out(drav_base::Err{MetadataEventError::internal(
          "metadata value of " + std::to_string(value.size()) + " bytes does not fit its type")});
    }
    std::memcpy(data.value.bytes, value.data(), width);  // little-endian u64 lands as it is
  }
  data.key = string_from(key);
  return Out(Event::make(DRAV_EVENT_METADATA, data));
}

namespace {

// The type byte of `metadata_event` for a stored type: the stored types 1 to 6 keep their
// number; 0, binary and anything unknown become 255, which no event is made for.
std::uint8_t event_type_byte(std::uint8_t stored_type) {
  return stored_type >= 1 && stored_type <= 6 ? stored_type : 255;
}

// The entry's event, or none for an entry that is skipped.
std::optional<Event> entry_event(const MetadataEntryView &entry) {
  if (!util::encoding::is_valid_utf8(entry.key)) return std::nullopt;
  const std::string_view key(reinterpret_cast<const char *>(entry.key.data()), entry.key.size());
  auto event = metadata_event(key, entry.value, event_type_byte(entry.stored_type));
  if (!event) return std::nullopt;
  return std::move(event).value();
}

void send_metadata_entry(const MetadataEntryView &entry) {
  if (auto event = entry_event(entry)) send_event(std::move(*event));
}

}  // namespace

void send_metadata(std::span<const MetadataEntryView> entries) {
  for (const auto &entry : entries) send_metadata_entry(entry);
}

void append_metadata_events(std::span<const MetadataEntryView> entries, std::vector<Event> &out) {
  for (const auto &entry : entries) {
    if (auto event = entry_event(entry)) out.push_back(std::move(*event));
  }
}

void send_metadata_keyed(std::span<const MetadataEntryView> entries, std::string_view key) {
  for (const auto &entry : entries) {
    const std::string_view entry_key(reinterpret_cast<const char *>(entry.key.data()), entry.key.size());
    if (entry_key == key) send_metadata_entry(entry);
  }
}

DravRevisionSyncProgressEventData progress_snapshot(const ProgressRecord &record) {
  std::uint64_t counters[8];
  for (std::size_t i = 0; i < 8; ++i) counters[i] = record.counters[i].load(std::memory_order_relaxed);
  DravRevisionSyncProgressEventData data{};
  data.files_written = counters[0];
  data.files_total = counters[1];
  data.deleted = counters[2];
  data.deletes_total = counters[3];
  data.files_merged = counters[4];
  data.files_conflicted = counters[5];
  data.bytes_written = counters[6];
  data.bytes_total = counters[7];
  data.discovery_complete = record.flag.load(std::memory_order_relaxed) ? 1 : 0;
  return data;
}

namespace {

rt::Task<void> report_progress(std::shared_ptr<ProgressRecord> record, std::chrono::milliseconds period) {
  for (;;) {
    co_await rt::sleep_for(period);
    send_event(Event::make(DRAV_EVENT_PROGRESS, progress_snapshot(*record)));
  }
}

}  // namespace

ProgressReporter::ProgressReporter(std::shared_ptr<ProgressRecord> record, std::chrono::milliseconds period)
    : task_(rt::runtime()->spawn(report_progress(std::move(record), period))) {}

ProgressReporter::~ProgressReporter() { task_.abort(); }

}  // namespace drav_revision::interface
