#pragma once
// A failure of any type behind one interface, so that it can cross from one operation's
// error set into another's (or become the cause of an internal error) without the sets
// knowing each other's types.
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "drav_base/error/kinds.h"

namespace drav_error_set {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string message() const = 0;
  virtual std::string debug(bool pretty = false) const = 0;
};
using BoxedError = std::unique_ptr<ErrorValue>;

// The text-only error.
struct StringError {
  std::string text;
  std::string message() const { return text; }
  std::string debug(bool = false) const { return "StringError(" + drav_base::error::debug_quote(text) + ")"; }
};

// Message and debug form of the error types the library meets: its own kinds (message()
// and debug()), operating-system errors, exceptions of other libraries, plain texts.
template <class E>
std::string error_message(const E& e) {
  if constexpr (requires { e.message(); })
    return std::string(e.message());
  else if constexpr (std::is_base_of_v<std::exception, E>)
    return e.what();
  else
    return std::string(std::string_view(e));
}

template <class E>
std::string error_debug(const E& e, bool pretty) {
  if constexpr (requires { e.debug(pretty); })
    return e.debug(pretty);
  else if constexpr (std::is_same_v<E, std::error_code>)
    return "Os { code: " + std::to_string(e.value()) + ", message: " + drav_base::error::debug_quote(e.message()) +
           " }";
  else
    return drav_base::error::debug_quote(error_message(e));
}

// The box around one concrete error; error sets recognise their kinds by its type.
template <class E>
class Boxed final : public ErrorValue {
 public:
  explicit Boxed(E v) : value(std::move(v)) {}
  std::string message() const override { return error_message(value); }
  std::string debug(bool pretty) const override { return error_debug(value, pretty); }
  E value;
};

template <class E>
BoxedError box_error(E error) {
  return std::make_unique<Boxed<E>>(std::move(error));
}

}  // namespace drav_error_set
