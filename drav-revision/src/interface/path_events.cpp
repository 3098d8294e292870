// Events about paths an operation left out.
#include "drav_revision/interface/path_events.h"

#include "drav_revision/interface/event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"

namespace drav_revision::interface {

void send_path_excluded(ExcludedBy part, std::string_view path) {
    if (!try_execution_context()) return;
    DravPathExcludedEventData payload{};
    payload.part = static_cast<std::uint8_t>(part);
    payload.path = string_from(path);
    send_event(Event::make(DRAV_EVENT_PATH_EXCLUDED, payload));
}

void send_path_ignored(std::string_view path) {
    if (!try_execution_context()) return;
    DravPathIgnoredEventData payload{};
    payload.path = string_from(path);
    send_event(Event::make(DRAV_EVENT_PATH_IGNORED, payload));
}

}  // namespace drav_revision::interface
