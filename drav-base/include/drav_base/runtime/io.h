#pragma once
// Asio inside runtime tasks: `co_await socket.async_read_some(buf, use_task)` suspends the
// task until the operation completes, then resumes it through its scheduler (so its context
// is installed again). An error code in the completion is thrown as asio::system_error; the
// other values are returned (one value as itself, several as a tuple). If the task is
// cancelled while the operation runs, the completion is ignored when it arrives.

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/task.h"

namespace drav_base::runtime {

struct UseTask {};
inline constexpr UseTask use_task{};

// The current runtime's executor, for constructing timers and sockets in tasks.
inline asio::io_context::executor_type io_executor() { return runtime()->io_context().get_executor(); }

namespace detail {

template <class... Args>
struct AsioOpState {
  std::mutex mu;
  std::optional<std::tuple<std::decay_t<Args>...>> result;
  TaskCore* waiter = nullptr;
  bool abandoned = false;
};

template <class... Args>
struct AsioHandler {
  std::shared_ptr<AsioOpState<Args...>> st;
  void operator()(Args... args) {
    TaskCore* w = nullptr;
    {
      std::lock_guard lock(st->mu);
      if (st->abandoned) return;
      st->result.emplace(std::move(args)...);
      w = std::exchange(st->waiter, nullptr);
      if (w) w->add_ref();
    }
    if (w) {
      w->wake();
      w->release();
    }
  }
};

template <class Tuple, std::size_t... I>
auto tail_of(Tuple& t, std::index_sequence<I...>) {
  if constexpr (sizeof...(I) == 0) {
    return;
  } else if constexpr (sizeof...(I) == 1) {
    return std::move(std::get<1>(t));
  } else {
    return std::make_tuple(std::move(std::get<I + 1>(t))...);
  }
}

template <class Init, class InitArgs, class... Args>
struct AsioAwaiter {
  using State = AsioOpState<Args...>;
  Init init;
  InitArgs init_args;
  std::shared_ptr<State> st;

  AsioAwaiter(Init i, InitArgs a) : init(std::move(i)), init_args(std::move(a)) {}
  AsioAwaiter(AsioAwaiter&&) = default;
  ~AsioAwaiter() {
    if (!st) return;
    std::lock_guard lock(st->mu);
    if (!st->result) {
      st->abandoned = true;
      st->waiter = nullptr;
    }
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> at) {
    TaskCore* me = suspending_task(at);
    st = std::make_shared<State>();
    st->waiter = me;
    std::apply([&](auto&&... a) { std::move(init)(AsioHandler<Args...>{st}, std::move(a)...); },
               std::move(init_args));
  }
  auto await_resume() {
    auto& t = *st->result;
    using Tuple = std::remove_reference_t<decltype(t)>;
    if constexpr (sizeof...(Args) == 0) {
      return;
    } else {
      using First = std::tuple_element_t<0, Tuple>;
      if constexpr (std::is_same_v<First, std::error_code>) {
        if (std::get<0>(t)) throw std::system_error(std::get<0>(t));
        return tail_of(t, std::make_index_sequence<sizeof...(Args) - 1>());
      } else if constexpr (std::is_same_v<First, std::exception_ptr>) {
        if (std::get<0>(t)) std::rethrow_exception(std::get<0>(t));
        return tail_of(t, std::make_index_sequence<sizeof...(Args) - 1>());
      } else if constexpr (sizeof...(Args) == 1) {
        return std::move(std::get<0>(t));
      } else {
        return std::move(t);
      }
    }
  }
};

}  // namespace detail
}  // namespace drav_base::runtime

template <class... Args>
class asio::async_result<drav_base::runtime::UseTask, void(Args...)> {
 public:
  template <class Init, class... InitArgs>
  static auto initiate(Init&& init, drav_base::runtime::UseTask, InitArgs&&... args) {
    return drav_base::runtime::detail::AsioAwaiter<std::decay_t<Init>, std::tuple<std::decay_t<InitArgs>...>,
                                                   Args...>(
        std::forward<Init>(init), std::tuple<std::decay_t<InitArgs>...>(std::forward<InitArgs>(args)...));
  }
};
