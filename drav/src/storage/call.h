#pragma once
// The frame every item call on a storage handle shares: the call guard on the handle, the
// command log lines, the effective local/remote flags, one task per item, the collection of
// the items' codes into the call's status and error, and the completion event, which the
// guard outlives so that close waits for the whole call.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "call_delegation/call.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_storage/errors/storage_error.h"
#include "drav_storage/store_error.h"
#include "storage/handle.h"
#include "util/command_log.h"

namespace drav::storage {

// The errors of the storage calls: invalid arguments (code 1) or an internal error (-1).
using StorageCallError = drav_error_set::ErrorSet<drav_base::error::InvalidArguments>;
using CallResult = drav_base::Result<void, StorageCallError>;

// Reports the error: code 1 for invalid arguments, -1 for an internal error.
inline void report(const drav_revision::interface::ExecutionContext& context, const StorageCallError& error) {
  context.dispatcher().send_error(error.get<drav_base::error::InvalidArguments>() ? 1 : -1, error.inner());
}

inline StorageCallError invalid(std::string text) {
  return StorageCallError(drav_base::error::InvalidArguments{std::move(text)});
}

// Per-item result codes.
inline constexpr std::int32_t code_done = 0, code_invalid = 1, code_not_found = 2, code_failed = 3,
                              code_slow_down = 4;

std::int32_t code_of(const drav_storage::StorageError& error);
std::int32_t code_of(const drav_storage::StoreError& error);
std::int32_t code_of(const drav_storage::ProtocolError& error);

// "{failed}/{items} {op} items failed" when any code is not 0; code 1 outranks 3, 3 outranks
// 4, 4 outranks 2, and among equals the last one in drain order wins.
std::optional<StorageCallError> build_call_error(const std::vector<std::int32_t>& codes, std::size_t items,
                                                 std::string_view op);

// The codes of a set of item tasks in the order they end; a task that failed or was
// cancelled counts as 3.
rt::Task<std::vector<std::int32_t>> drain_codes(rt::JoinSet<std::int32_t>& tasks);

inline bool is_zero(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}
inline drav_base::Context context_of(const std::uint8_t (&bytes)[16]) {
  return drav_base::Context::from_bytes(std::span<const std::uint8_t>(bytes, 16));
}
inline drav_base::Address address_of(const std::uint8_t (&bytes)[48]) {
  return drav_base::Address::from_bytes(std::span<const std::uint8_t>(bytes, 48));
}
inline void put_address(std::uint8_t (&out)[48], const drav_base::Address& address) {
  const auto bytes = address.to_bytes();
  std::copy(bytes.begin(), bytes.end(), out);
}

// Items as a list the call owns.
template <class Array>
auto items_of(const Array& array) {
  using Item = std::remove_cv_t<std::remove_pointer_t<decltype(array.ptr)>>;
  std::vector<Item> out;
  if (array.ptr != nullptr) out.assign(array.ptr, array.ptr + array.len);
  return out;
}

// One task per item, all started before the first is awaited; then the call error.
template <class Item, class Body>
rt::Task<CallResult> run_item_tasks(std::vector<Item> items, StoreRef store, EffectiveFlags flags,
                                    std::string_view op, Body body) {
  rt::JoinSet<std::int32_t> tasks;
  for (const Item& item : items) tasks.spawn(body(item, store, flags));
  auto draining = drain_codes(tasks);
  auto codes = co_await std::move(draining);
  if (auto error = build_call_error(codes, items.size(), op)) co_return CallResult(drav_base::Err(std::move(*error)));
  co_return CallResult();
}

// The common shape of an item call: empty list succeeds, flags are checked, one task per item.
template <class Args, class Body>
rt::Task<CallResult> simple_items(const Args& args, StoreRef store, std::string_view op, Body body) {
  auto items = items_of(args.items);
  if (items.empty()) co_return CallResult();
  auto flags = store->effective_flags(drav_revision::interface::execution_context()->options());
  if (!flags) co_return CallResult(drav_base::Err(invalid(flags.error())));
  auto running = run_item_tasks(std::move(items), std::move(store), flags.value(), op, std::move(body));
  co_return co_await std::move(running);
}

namespace detail {

template <class Call, class Operation>
rt::Task<std::uint32_t> storage_call_body(std::shared_ptr<drav_revision::interface::ExecutionContext> context,
                                          drav_revision::interface::Owned<typename Call::Args> args,
                                          Operation operation) {
  auto guard = CallGuard::acquire(args.get().handle.handle_id);
  if (!guard) {
    report(*context, invalid("storage handle is unknown or has been closed"));
    co_await context->dispatcher().complete(DRAV_STATUS_FAILURE);
    co_return DRAV_STATUS_FAILURE;
  }
  util::log_command_info(Call::command_name, args.get());
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t status = DRAV_STATUS_SUCCESS;
  std::exception_ptr fault;
  auto running = operation(args.get(), guard->store());
  try {
    auto outcome = co_await std::move(running);
    if (!outcome) {
      report(*context, outcome.error());
      status = DRAV_STATUS_FAILURE;
    }
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    context->dispatcher().send_error(-1, "storage call failed unexpectedly");
    status = DRAV_STATUS_FAILURE;
  }
  util::log_command_done(Call::command_name, start);
  co_await context->dispatcher().complete(status);
  // The guard is released only now, after the completion was delivered.
  co_return status;
}

}  // namespace detail

// Operation: (const Args&, StoreRef) -> Task<CallResult>.
template <class Call, class Operation>
rt::Task<std::uint32_t> storage_call(call_delegation::CallInput<typename Call::Args> input, Operation operation) {
  auto context = drav_revision::interface::ExecutionContext::new_client(std::move(input.globals),
                                                                       std::move(input.dispatcher));
  return rt::with_context(drav_revision::interface::context_ref(context),
                          detail::storage_call_body<Call>(context, std::move(input.args), std::move(operation)));
}

}  // namespace drav::storage

