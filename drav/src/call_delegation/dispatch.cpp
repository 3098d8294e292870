#include "call_delegation/dispatch.h"

#include "drav_base/error/kinds.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/util/encoding/display_text.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace drav::call_delegation {

bool service_mode_selected() {
  const char *value = std::getenv("DRAV_USE_SERVICE");
  // Bytes that are not text select nothing: the local path.
  return value != nullptr && *value != '\0' && drav_revision::util::encoding::is_valid_utf8(std::string_view(value));
}

drav_base::runtime::Task<std::uint32_t> service_call(drav_revision::relay::EventDispatcher dispatcher) {
  const std::string error = "OS doesn't support IPC";
  dispatcher.send(drav_revision::relay::EventDispatcher::make_log(
      DRAV_LOG_LEVEL_ERROR, "Failed to send command to Drav service because: " + error));
  dispatcher.send_error(-1, error);
  dispatcher.release();
  // The blocking form returns only after the end of events, so that a caller may free its
  // per-call state as soon as it returns.
  co_await dispatcher.delivered();
  co_return DRAV_STATUS_FAILURE;
}

drav_base::runtime::Task<std::uint32_t> refuse_call(drav_revision::relay::EventDispatcher dispatcher,
                                                     std::string reason) {
  const drav_base::error::InvalidArguments invalid{std::move(reason)};
  dispatcher.send_error(drav_revision::interface::base_kind_code<drav_base::error::InvalidArguments>(),
                        invalid.message());
  co_await dispatcher.complete(DRAV_STATUS_FAILURE);
  co_return DRAV_STATUS_FAILURE;
}

}  // namespace drav::call_delegation
