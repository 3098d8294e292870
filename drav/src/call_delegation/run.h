#pragma once
// The blocking and asynchronous delegation of a call (one instance of each per call).
#include "call_delegation/dispatch.h"
#include "call_delegation/in_flight.h"
#include "drav_base/allocator/allocator.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"

#include <new>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <utility>

namespace drav::call_delegation {

// Reports a blocking call made on a thread that drives the library's tasks (for example from
// inside a callback): it cannot wait there, so the call is not carried out.
std::uint32_t refuse_blocking_on_library_thread(drav_revision::relay::EventDispatcher dispatcher,
                                                std::string_view what);

// Why a call's records cannot be read, naming the field; none when they can.
template <CallDescription Call>
std::optional<std::string> check_call_records(const drav_globals_t *globals, const typename Call::Args *args) {
  using drav_revision::interface::RecordFields;
  if (globals == nullptr) return "the globals record is a null pointer";
  if (auto bad = drav_revision::interface::value_check(*globals, "drav_globals_t")) return bad;
  if constexpr (Call::reads_args) {
    const std::string record(RecordFields<typename Call::Args>::name);
    if (args == nullptr) return "the argument record " + record + " is a null pointer";
    if (auto bad = drav_revision::interface::value_check(*args, record)) return bad;
  }
  return std::nullopt;
}

// The call's relay and copies of its records, or the relay and why the records could not be
// read or copied.
template <CallDescription Call>
CallInput<typename Call::Args> copy_call_input(const drav_globals_t *globals, const typename Call::Args *args,
                                               std::uint64_t user_data, DravCallback callback) {
  using drav_revision::interface::Owned;
  CallInput<typename Call::Args> input{
      drav_revision::relay::EventDispatcher(drav_revision::event::convert_event_callback(user_data, callback)),
      Owned<drav_globals_t>(), Owned<typename Call::Args>(), std::nullopt};
  if (auto bad = check_call_records<Call>(globals, args)) {
    input.refusal = std::move(bad);
    return input;
  }
  try {
    input.globals = Owned<drav_globals_t>(*globals);
    if constexpr (Call::reads_args) input.args = Owned<typename Call::Args>(*args);
  } catch (const std::bad_alloc &) {
    input.refusal = "the call's records could not be copied: out of memory";
  }
  return input;
}

// The blocking form: copies, then drives the call on the calling thread until its end.
template <CallDescription Call>
std::uint32_t run_synchronously(const drav_globals_t *globals, const typename Call::Args *args,
                                std::uint64_t user_data, DravCallback callback) {
  drav_base::allocator::settle_allocator();
  CallInFlight counted;
  auto input = copy_call_input<Call>(globals, args, user_data, callback);
  try {
    drav_base::runtime::detail::ensure_may_block("a blocking call");
  } catch (const std::logic_error &misuse) {
    return refuse_blocking_on_library_thread(std::move(input.dispatcher), misuse.what());
  }
  const auto watch = input.dispatcher.watch();
  std::uint32_t status = DRAV_STATUS_FAILURE;
  try {
    status = drav_base::runtime::runtime()->block_on(dispatch_call<Call>(std::move(input)));
  } catch (...) {
    // The call's task was dropped (its runtime stopped under it, as drav_shutdown stops it):
    // it did not succeed. Its end is reported for it once the runtime is down; the caller
    // gets control back only after that, as after any call.
    watch.wait_delivered();
    return DRAV_STATUS_FAILURE;
  }
  // When the runtime stopped under the call, its end was reported for it as a failure.
  return watch.cut_short() ? DRAV_STATUS_FAILURE : status;
}

// The call's task, counted as in flight until it is gone.
template <CallDescription Call>
drav_base::runtime::Task<std::uint32_t> counted_dispatch(CallInFlight counted, CallInput<typename Call::Args> input) {
  (void)counted;
  co_return co_await dispatch_call<Call>(std::move(input));
}

// The `_async` form: copies, starts the call in the background (inside the caller's context
// when the caller itself runs inside a call) and returns at once.
template <CallDescription Call>
void run_asynchronously(const drav_globals_t *globals, const typename Call::Args *args, std::uint64_t user_data,
                        DravCallback callback,
                        std::source_location where = std::source_location::current()) {
  drav_base::allocator::settle_allocator();
  // The caller may end its process as soon as this returns, while the call starts the compute
  // pool's build: its exit waits for that build first.
  drav_base::runtime::wait_for_compute_pool_at_thread_end();
  CallInFlight counted;
  auto input = copy_call_input<Call>(globals, args, user_data, callback);
  drav_base::runtime::ObservedTask<std::uint32_t> task(counted_dispatch<Call>(std::move(counted), std::move(input)),
                                                       where);
  auto handle = drav_base::runtime::runtime()->spawn_with_context(drav_base::runtime::try_drav_context(),
                                                                   std::move(task));
  (void)handle;  // detached: nobody waits for it
}

}  // namespace drav::call_delegation
