#pragma once
// The one way operations fail. An operation's error set is `ErrorSet<Kinds...>`: one
// variant per admitted base kind and one internal variant, each a Traced value. A
// failure crosses into an outer operation's set with forward(): an admitted kind keeps
// its kind (and so its exact message), anything else becomes the outer internal error;
// either way the call site is appended to its trace.
//
//   using BranchError = ErrorSet<BranchNotFound, NotFound>;
//   Result<Head, BranchError> head(...) { ... return Err(BranchError(BranchNotFound{name})); }
//   Result<void, SwitchError> s = forward<SwitchError>(head(...), "reading branch head");
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "drav_base/error/result.h"
#include "drav_error_set/error_value.h"
#include "drav_error_set/internal.h"
#include "drav_error_set/traced.h"

namespace drav_error_set {

using drav_base::Err;
using drav_base::Result;

template <class... Kinds>
class ErrorSet {
 public:
  // The matched view: one case per admitted kind, then the internal case.
  using Matched = std::variant<Traced<Kinds>..., Traced<Internal>>;
  template <class K>
  static constexpr bool admits = (std::is_same_v<K, Kinds> || ...);

  // A kind built in place by the failing code; the trace starts at this call site.
  template <class K, class = std::enable_if_t<admits<std::decay_t<K>>>>
  ErrorSet(K&& kind, std::source_location where = std::source_location::current())
      : value_(Traced<std::decay_t<K>>{std::forward<K>(kind), Trace(Location::at(where))}) {}
  ErrorSet(Internal internal, std::source_location where = std::source_location::current())
      : value_(Traced<Internal>{std::move(internal), Trace(Location::at(where))}) {}
  explicit ErrorSet(Matched matched) : value_(std::move(matched)) {}

  // internal(text): a new internal error whose cause is the text.
  static ErrorSet internal(std::string text, std::source_location where = std::source_location::current()) {
    return ErrorSet(Matched(Traced<Internal>{Internal::msg(std::move(text)), Trace(Location::at(where))}));
  }
  // internal_with_context(error, text): `error` becomes the cause, `text` the context.
  template <class E>
  static ErrorSet internal_with_context(E error, std::string text,
                                        std::source_location where = std::source_location::current()) {
    return ErrorSet(
        Matched(Traced<Internal>{Internal::from(std::move(error)), Trace(Location::at(where, std::move(text)))}));
  }

  // --- the error-set protocol -------------------------------------------------------

  std::pair<Trace, BoxedError> extract_inner() && {
    return std::visit(
        [](auto& traced) -> std::pair<Trace, BoxedError> {
          return {std::move(traced.trace), box_error(std::move(traced.inner))};
        },
        value_);
  }

  // Takes the error over when its dynamic type is an admitted kind; otherwise leaves
  // both arguments untouched and returns nothing.
  static std::optional<ErrorSet> try_from_inner(Trace& trace, BoxedError& boxed) {
    std::optional<ErrorSet> out;
    (void)(try_kind<Kinds>(trace, boxed, out) || ...);
    return out;
  }

  void push_trace(Location location) {
    std::visit([&](auto& traced) { traced.trace.push(std::move(location)); }, value_);
  }

  // An internal error stays itself (no nesting); anything else becomes a cause.
  static ErrorSet wrap_internal(Trace trace, BoxedError boxed) {
    if (auto* internal = dynamic_cast<Boxed<Internal>*>(boxed.get()))
      return ErrorSet(Matched(Traced<Internal>{std::move(internal->value), std::move(trace)}));
    return ErrorSet(Matched(Traced<Internal>{Internal{std::move(boxed)}, std::move(trace)}));
  }

  Matched into_matched(std::string text, std::source_location where = std::source_location::current()) && {
    push_trace(Location::at(where, std::move(text)));
    return std::move(value_);
  }

  // --- reading ----------------------------------------------------------------------

  const Matched& matched() const { return value_; }
  template <class K>
  const Traced<K>* get() const {
    return std::get_if<Traced<K>>(&value_);
  }
  bool is_internal() const { return std::holds_alternative<Traced<Internal>>(value_); }
  const Trace& trace() const {
    return std::visit([](const auto& traced) -> const Trace& { return traced.trace; }, value_);
  }

  // The text of the failure, as the error event shows it: a kind's own message, or for
  // the internal error the newest context of its trace, ": ", and the cause's message.
  std::string message() const {
    return std::visit(
        [](const auto& traced) -> std::string {
          using Inner = std::decay_t<decltype(traced.inner)>;
          if constexpr (std::is_same_v<Inner, Internal>) {
            if (const std::string* context = traced.trace.newest_context())
              return *context + ": " + traced.inner.message();
          }
          return traced.inner.message();
        },
        value_);
  }
  std::string inner() const { return message(); }  // what an error event carries

  std::string debug(bool pretty = false) const {
    return std::visit(
        [&](const auto& traced) {
          using Inner = std::decay_t<decltype(traced.inner)>;
          return std::string(Inner::kName) + "(" + traced_debug(traced, pretty) + ")";
        },
        value_);
  }

 private:
  template <class K>
  static bool try_kind(Trace& trace, BoxedError& boxed, std::optional<ErrorSet>& out) {
    auto* kind = dynamic_cast<Boxed<K>*>(boxed.get());
    if (!kind) return false;
    out.emplace(Matched(Traced<K>{std::move(kind->value), std::move(trace)}));
    boxed.reset();
    return true;
  }

  Matched value_;
};

// --- operations on results --------------------------------------------------------------

namespace detail {
template <class T, class E>
Result<T, E> pass_value(auto&& result) {
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(result).value();
}
}  // namespace detail

// Moves an inner set's failure into the outer set `Outer` without adding a location
// (map_matched_err has already added it).
template <class Outer, class Inner>
Outer forward_error(Inner&& error, Location location) {
  auto [trace, boxed] = std::move(error).extract_inner();
  if (auto admitted = Outer::try_from_inner(trace, boxed)) {
    admitted->push_trace(std::move(location));
    return std::move(*admitted);
  }
  trace.push(std::move(location));
  return Outer::wrap_internal(std::move(trace), std::move(boxed));
}

// The same with the call site and `text` as the added location: an error moved up a layer
// keeps the place and the reason it passed through.
template <class Outer, class Inner>
Outer forward_error(Inner&& error, std::string_view text,
                    std::source_location where = std::source_location::current()) {
  return forward_error<Outer>(std::forward<Inner>(error), Location::at(where, std::string(text)));
}

template <class Outer, class Matched>
Outer forward_matched(Matched&& matched) {
  return std::visit(
      [](auto& traced) {
        Trace trace = std::move(traced.trace);
        BoxedError boxed = box_error(std::move(traced.inner));
        if (auto admitted = Outer::try_from_inner(trace, boxed)) return std::move(*admitted);
        return Outer::wrap_internal(std::move(trace), std::move(boxed));
      },
      matched);
}

// ForwardStrict::forward: a success passes through; a failure crosses into `Outer` with
// the call site and `text` added to its trace.
template <class Outer, class T, class Inner>
Result<T, Outer> forward(Result<T, Inner>&& result, std::string_view text,
                         std::source_location where = std::source_location::current()) {
  if (result) return detail::pass_value<T, Outer>(result);
  return Err(forward_error<Outer>(std::move(result).error(), Location::at(where, std::string(text))));
}

// The same, building the context text only on failure.
template <class Outer, class T, class Inner, class MakeText>
Result<T, Outer> forward_with(Result<T, Inner>&& result, MakeText&& make_text,
                              std::source_location where = std::source_location::current()) {
  if (result) return detail::pass_value<T, Outer>(result);
  return Err(forward_error<Outer>(std::move(result).error(), Location::at(where, std::string(make_text()))));
}

// ResultExt::map_matched_err: on failure the error's matched view (with the call site
// and `text` on its trace) goes to `f`, which returns the outer set's error, typically
// turning one kind into another and forward_matched() for the rest.
template <class T, class Inner, class F>
auto map_matched_err(Result<T, Inner>&& result, std::string text, F&& f,
                     std::source_location where = std::source_location::current())
    -> Result<T, std::invoke_result_t<F, typename Inner::Matched&&>> {
  using Outer = std::invoke_result_t<F, typename Inner::Matched&&>;
  if (result) return detail::pass_value<T, Outer>(result);
  return Err(f(std::move(result).error().into_matched(std::move(text), where)));
}

// WrapInternal::internal: any error value (operating-system error, another library's
// error, a foreign error set) becomes the cause of `Outer`'s internal error, with the
// call site and `text` as the trace's first location.
template <class Outer, class T, class E>
Result<T, Outer> internal(Result<T, E>&& result, std::string_view text,
                          std::source_location where = std::source_location::current()) {
  if (result) return detail::pass_value<T, Outer>(result);
  return Err(Outer(typename Outer::Matched(Traced<Internal>{
      Internal::from(std::move(result).error()), Trace(Location::at(where, std::string(text)))})));
}

template <class Outer, class T, class E, class MakeText>
Result<T, Outer> internal_with(Result<T, E>&& result, MakeText&& make_text,
                               std::source_location where = std::source_location::current()) {
  if (result) return detail::pass_value<T, Outer>(result);
  return Err(Outer(typename Outer::Matched(Traced<Internal>{
      Internal::from(std::move(result).error()), Trace(Location::at(where, std::string(make_text())))})));
}

}  // namespace drav_error_set
