// Service start and stop. This library holds no service of its own: on the local path both
// calls fail at once and deliver no event at all, not even the end of events. (With
// DRAV_USE_SERVICE set they take the service path of the dispatch, which does report.)
#include "drav_calls/call_defs.h"

#include <utility>

namespace drav::service {

namespace {

drav_base::runtime::Task<std::uint32_t> refuse_silently(auto input) {
  input.dispatcher.discard();
  co_return DRAV_STATUS_FAILURE;
}

}  // namespace

drav_base::runtime::Task<std::uint32_t> start_local(call_delegation::CallInput<DravServiceStartArgs> input) {
  return refuse_silently(std::move(input));
}

drav_base::runtime::Task<std::uint32_t> stop_local(call_delegation::CallInput<DravServiceStopArgs> input) {
  return refuse_silently(std::move(input));
}

}  // namespace drav::service
