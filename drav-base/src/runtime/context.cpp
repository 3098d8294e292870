#include "drav_base/runtime/context.h"

#include <cstdio>
#include <cstdlib>

#include "drav_base/runtime/task.h"

namespace drav_base::runtime {

namespace detail {

namespace {
// A trivially destructible thread-local: readable even while the thread's other
// thread-locals are being torn down.
thread_local ContextRef* tl_slot = nullptr;
}  // namespace

ContextRef*& context_slot() noexcept { return tl_slot; }

}  // namespace detail

std::optional<ContextRef> try_drav_context() noexcept {
  ContextRef* slot = detail::context_slot();
  if (!slot || !*slot) return std::nullopt;
  return *slot;
}

ContextRef drav_context() {
  auto ctx = try_drav_context();
  if (!ctx) {
    std::fputs("drav_context() called outside a call's execution context\n", stderr);
    std::abort();
  }
  return std::move(*ctx);
}

ContextScope::ContextScope(std::optional<ContextRef> context) noexcept
    : context_(context ? std::move(*context) : ContextRef()), previous_(detail::context_slot()) {
  detail::context_slot() = &context_;
}

ContextScope::~ContextScope() { detail::context_slot() = previous_; }

}  // namespace drav_base::runtime
