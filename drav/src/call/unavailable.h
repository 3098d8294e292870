#pragma once
// The local path of a call whose operation is not part of this build: the call checks its
// record, then ends with the error "<function> is not available in this build" and status 1.
// A call gets its operation by naming it in drav/calls.table (op=...).
#include "call/repository_call.h"
#include "call/record_checks.h"
#include "drav_revision/interface/execution_context.h"

#include <string>
#include <utility>

namespace drav::calls {

using Refused = drav_base::Result<void, CallRefusal>;

template <class Call>
drav_base::runtime::Task<Refused> refuse_unavailable(const typename Call::Args &args) {
  auto context = drav_revision::interface::execution_context();
  if (auto refusal = check_record(args, context->options())) co_return Refused(drav_base::Err{std::move(*refusal)});
  co_return Refused(drav_base::Err{CallRefusal{-1, std::string(Call::export_name) + " is not available in this build"}});
}

template <class Call>
drav_base::runtime::Task<std::uint32_t> unavailable_call(call_delegation::CallInput<typename Call::Args> input) {
  return drav::call::no_repository_call<Call>(std::move(input), &refuse_unavailable<Call>);
}

}  // namespace drav::calls
