#pragma once
// The task-local execution context (DRAV_CONTEXT): the one value every operation uses to find
// the call it works for. The base library cannot know the concrete context type (it belongs to
// the revision layer), so the slot holds a type-erased shared reference plus the type it was
// made from; readers convert it back and get nothing when the type does not match.

#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

namespace drav_base::runtime {

class ContextRef {
 public:
  ContextRef() = default;

  template <class T>
  static ContextRef of(std::shared_ptr<T> value) {
    ContextRef ref;
    ref.type_ = value ? &typeid(T) : nullptr;
    ref.value_ = std::move(value);
    return ref;
  }

  // The held context as T, or null when the slot is empty or holds another type.
  template <class T>
  std::shared_ptr<T> get() const {
    if (!value_ || *type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(std::const_pointer_cast<void>(value_));
  }

  explicit operator bool() const noexcept { return static_cast<bool>(value_); }
  const std::type_info* type() const noexcept { return type_; }
  const void* raw() const noexcept { return value_.get(); }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

// A new reference to the current task's (or synchronous scope's) context, or none when the
// code runs outside any call. Never fails.
std::optional<ContextRef> try_drav_context() noexcept;

// As try_drav_context, but calling it outside a call is a programming error: it stops the
// process with a message rather than letting an operation run without its caller's settings.
ContextRef drav_context();

// Installs a context for synchronous code on this thread (a blocking-pool body, a foreign
// thread) for the life of the scope. Not for use across a co_await: a task keeps its context
// in its own slot, which with_context (task.h) changes.
class ContextScope {
 public:
  explicit ContextScope(std::optional<ContextRef> context) noexcept;
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ContextRef context_;
  ContextRef* previous_;
};

}  // namespace drav_base::runtime
