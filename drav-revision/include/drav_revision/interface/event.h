#pragma once
// One event on its way to a caller's callback: the 280-byte record plus what it owns. The
// strings and arrays of its payload are released when the event is destroyed, after the
// callback has returned.
#include "drav.h"
#include "drav_revision/interface/values.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

namespace drav_revision::interface {

// The largest kind the library sends.
inline constexpr std::uint32_t max_event_kind = 212;

class Event {
 public:
  Event() = default;
  Event(Event &&other) noexcept;
  Event &operator=(Event &&other) noexcept;
  Event(const Event &) = delete;
  Event &operator=(const Event &) = delete;
  ~Event();

  // An event of `kind` whose payload is `payload`, laid out from offset 8. The event takes
  // over the payload's strings and arrays (they must be library-made).
  template <class Payload>
  static Event make(std::uint32_t kind, const Payload &payload) {
    static_assert(std::is_trivially_copyable_v<Payload>);
    static_assert(sizeof(Payload) <= sizeof(DravEvent::data), "payload larger than an event");
    static_assert(alignof(Payload) <= alignof(DravEvent));
    Event event;
    event.record_.kind = kind;
    std::memcpy(static_cast<void *>(&event.record_.data), &payload, sizeof(Payload));
    event.release_ = [](DravEvent &record) {
      Payload owned;
      std::memcpy(static_cast<void *>(&owned), &record.data, sizeof(Payload));
      value_release(owned);
      std::memset(static_cast<void *>(&record.data), 0, sizeof(Payload));
    };
    return event;
  }

  // Keeps a buffer alive until the event is gone, so that the payload may point into it.
  void keep_bytes(std::shared_ptr<const void> bytes) { bytes_ = std::move(bytes); }

  std::uint32_t kind() const { return record_.kind; }
  const DravEvent &record() const { return record_; }

 private:
  DravEvent record_{};
  void (*release_)(DravEvent &) = nullptr;
  std::shared_ptr<const void> bytes_;
};

// The kinds the frame itself sends.
Event error_event(std::int32_t code, std::string_view message);
Event completion_event(std::uint32_t status);
Event log_event(std::uint32_t level, std::uint64_t time_ms, std::string_view target,
                std::string_view message);
Event end_event();

// `DravEvent::discriminant`: the kind of a record.
inline std::uint32_t event_kind(const DravEvent &event) { return event.kind; }

}  // namespace drav_revision::interface

template <>
struct drav_revision::interface::RecordFields<DravErrorEventData> {
  static constexpr std::string_view name = "DravErrorEventData";
  static constexpr auto fields = std::make_tuple(field("code", &DravErrorEventData::code),
                                                 field("message", &DravErrorEventData::message));
};

template <>
struct drav_revision::interface::RecordFields<DravCompletionEventData> {
  static constexpr std::string_view name = "DravCompletionEventData";
  static constexpr auto fields = std::make_tuple(field("status", &DravCompletionEventData::status));
};

template <>
struct drav_revision::interface::RecordFields<DravLogEventData> {
  static constexpr std::string_view name = "DravLogEventData";
  static constexpr auto fields = std::make_tuple(field("level", &DravLogEventData::level),
                                                 field("time_ms", &DravLogEventData::time_ms),
                                                 field("target", &DravLogEventData::target),
                                                 field("message", &DravLogEventData::message));
};

template <>
struct drav_revision::interface::RecordFields<DravEndEventData> {
  static constexpr std::string_view name = "DravEndEventData";
  static constexpr auto fields = std::make_tuple(field("zero", &DravEndEventData::zero));
};

// Metadata payloads own a string only when their value is text.
template <>
struct drav_revision::interface::RecordFields<DravMetadataEventData> {
  static constexpr std::string_view name = "DravMetadataEventData";
  static constexpr auto fields = std::make_tuple(field("key", &DravMetadataEventData::key),
                                                 field("value_type", &DravMetadataEventData::value_type));
  static void release(DravMetadataEventData &value) {
    string_release(value.key);
    if (value.value_type == DRAV_METADATA_VALUE_STRING) string_release(value.value.string);
  }
};
