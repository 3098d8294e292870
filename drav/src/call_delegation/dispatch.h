#pragma once
// Every call's first step: the service path when DRAV_USE_SERVICE is set, else the call's
// own local function.
#include "auth/credential_source.h"
#include "call_delegation/call.h"

#include <string>
#include <utility>

namespace drav::call_delegation {

// True when DRAV_USE_SERVICE is set to non-empty, valid UTF-8 text; read anew by every call.
bool service_mode_selected();

// The service path. This platform has no local IPC, so it fails at once: a log event, an
// error event, no completion event, and status 1 once the end-of-events event has been
// delivered.
drav_base::runtime::Task<std::uint32_t> service_call(drav_revision::relay::EventDispatcher dispatcher);

// A call whose records could not be read: an error event with the reason, then the
// completion with status 1 and the end of events.
drav_base::runtime::Task<std::uint32_t> refuse_call(drav_revision::relay::EventDispatcher dispatcher,
                                                     std::string reason);

template <CallDescription Call>
drav_base::runtime::Task<std::uint32_t> dispatch_call(CallInput<typename Call::Args> input) {
  if (input.refusal) co_return co_await refuse_call(std::move(input.dispatcher), std::move(*input.refusal));
  auth::install_credential_source();
  if (service_mode_selected()) co_return co_await service_call(std::move(input.dispatcher));
  co_return co_await Call::local(std::move(input));
}

}  // namespace drav::call_delegation
