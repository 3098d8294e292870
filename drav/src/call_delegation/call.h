#pragma once
// What every call of the C interface is made of, and the two ways it is delegated: the
// blocking form drives the call to its end on the calling thread, the `_async` form starts it
// as a task on the shared runtime and returns at once. Both copy the globals record and the
// argument record first, so the caller may free its records as soon as the export returns.
//
// A call is described by a type:
//
//   struct FileDirtyCall {
//     using Args = DravFileDirtyArgs;                        // has RecordFields<Args>
//     static constexpr std::string_view command_name = "drav::file::dirty";
//     static constexpr bool reads_args = true;               // false: empty record, never read
//     static constexpr bool logs_command = true;             // false: writes no command lines
//     static drav_base::runtime::Task<std::uint32_t> local(CallInput<Args> input);
//   };
//
// and its two exports forward to run_synchronously<FileDirtyCall> and
// run_asynchronously<FileDirtyCall>.
#include "drav.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/relay/event_dispatcher.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drav::call_delegation {

// A call's dispatch input: the call's event relay (made from the caller's callback when the
// call is accepted, so that the call ends with kind 5 however it ends) and the library's
// copies of both records.
template <class Args>
struct CallInput {
  drav_revision::relay::EventDispatcher dispatcher;
  drav_revision::interface::Owned<drav_globals_t> globals;
  drav_revision::interface::Owned<Args> args;
  // Why the caller's records could not be read or copied; such a call goes no further than
  // reporting it (error event, completion with status 1).
  std::optional<std::string> refusal;
};

template <class Call>
concept CallDescription = requires {
  typename Call::Args;
  requires drav_revision::interface::DescribedRecord<typename Call::Args>;
  { Call::command_name } -> std::convertible_to<std::string_view>;
  { Call::reads_args } -> std::convertible_to<bool>;
  { Call::logs_command } -> std::convertible_to<bool>;
  {
    Call::local(std::declval<CallInput<typename Call::Args>>())
  } -> std::same_as<drav_base::runtime::Task<std::uint32_t>>;
};

}  // namespace drav::call_delegation
