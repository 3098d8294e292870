#include "drav_revision/interface/event.h"

namespace drav_revision::interface {

Event::Event(Event &&other) noexcept
    : record_(other.record_), release_(other.release_), bytes_(std::move(other.bytes_)) {
  other.release_ = nullptr;
  other.record_ = DravEvent{};
}

Event &Event::operator=(Event &&other) noexcept {
  if (this != &other) {
    if (release_ != nullptr) release_(record_);
    record_ = other.record_;
    release_ = other.release_;
    bytes_ = std::move(other.bytes_);
    other.release_ = nullptr;
    other.record_ = DravEvent{};
  }
  return *this;
}

Event::~Event() {
  if (release_ != nullptr) release_(record_);
}

Event error_event(std::int32_t code, std::string_view message) {
  return Event::make(DRAV_EVENT_ERROR, DravErrorEventData{code, string_from(message)});
}

Event completion_event(std::uint32_t status) {
  return Event::make(DRAV_EVENT_COMPLETION, DravCompletionEventData{status});
}

Event log_event(std::uint32_t level, std::uint64_t time_ms, std::string_view target,
                std::string_view message) {
  return Event::make(DRAV_EVENT_LOG,
                     DravLogEventData{level, time_ms, string_from(target), string_from(message)});
}

Event end_event() { return Event::make(DRAV_EVENT_END, DravEndEventData{0}); }

}  // namespace drav_revision::interface
