// Spawning, joining and blocking on tasks, and the task-local context across resumes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/io.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "runtime_fixture.h"

namespace drav_base::runtime {
namespace {

using namespace std::chrono_literals;

struct CallContext {
  std::string name;
};

ContextRef make_context(std::string name) { return ContextRef::of(std::make_shared<CallContext>(CallContext{std::move(name)})); }

std::string context_name() {
  auto ctx = try_drav_context();
  if (!ctx) return "<none>";
  auto call = ctx->get<CallContext>();
  return call ? call->name : "<other type>";
}

Task<int> add(int a, int b) { co_return a + b; }

Task<int> nested_sum() {
  int x = co_await add(1, 2);
  int y = co_await add(x, 10);
  co_return y;
}

TEST_F(RuntimeTest, BlockOnDrivesNestedTasks) { EXPECT_EQ(rt->block_on(nested_sum()), 13); }

Task<std::optional<Semaphore::Permit>> take_permit(Semaphore& permits) { co_return co_await permits.acquire(1); }

// Long loops of awaits where the awaited task finishes at once (before its awaiter could
// suspend) or only later (it waits on a channel), alternating: every result reaches its awaiter
// exactly once and the loop's stack stays flat. (The storage read tests of many small leaves
// overflowed a worker's stack in sanitizer builds before awaiting a finished task resumed inline.)
TEST_F(RuntimeTest, LongLoopsOfAwaitsKeepTheStackFlat) {
  auto [tx, rx] = bounded_channel<int>(1);
  auto producer = rt->spawn([](Sender<int> out) -> Task<void> {
    for (int i = 0; i < 20000; ++i) {
      auto send = out.send(int{i});
      if (!co_await send) co_return;
    }
  }(std::move(tx)));
  Semaphore permits(4);
  auto looped = rt->spawn([](Receiver<int> in, Semaphore& permits) -> Task<std::int64_t> {
    std::int64_t total = 0;
    for (int i = 0; i < 200000; ++i) {
      if (i % 10 == 0) {
        auto received = co_await in.recv();
        total += received ? *received : -1000000;
      } else if (i % 10 == 1) {
        total += co_await nested_sum();
      } else {
        // A permit that is free at once, taken through a task of its own, as the storage
        // readers do.
        std::optional<Semaphore::Permit> permit = co_await take_permit(permits);
        total += permit ? 13 : -1000000;
      }
    }
    co_return total;
  }(std::move(rx), permits));
  // 180,000 nested sums of 13, plus 0 + 1 + ... + 19,999 from the channel.
  EXPECT_EQ(rt->block_on(std::move(looped)), std::int64_t{180000} * 13 + std::int64_t{19999} * 20000 / 2);
  rt->block_on(std::move(producer));
}

TEST_F(RuntimeTest, SpawnedTaskOutputAndExceptionReachTheJoiner) {
  auto ok = rt->spawn(add(2, 3));
  auto fails = rt->spawn([]() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  EXPECT_EQ(rt->block_on(std::move(ok)), 5);
  try {
    rt->block_on(std::move(fails));
    FAIL() << "exception was not propagated";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

Task<std::string> hold_until(std::shared_ptr<int> held, std::optional<Receiver<int>> wait_for, bool fail) {
  if (wait_for) co_await wait_for->recv();
  if (fail) throw std::runtime_error("failed holding " + std::to_string(*held));
  co_return std::string(200, 'x') + std::to_string(*held);
}

// A spawned task's record and its frame share one block, yet the frame must end with the
// task, not with the last handle: what the frame holds (here a shared value passed in) is let
// go at completion while the handle is still held, and the output stays for the joiner. One
// case for each way a task ends; the detached one has no handle left to keep the block.
TEST_F(RuntimeTest, ASpawnedTasksFrameEndsWithTheTaskAndItsOutputOutlivesIt) {
  struct Case {
    const char* name;
    bool waits;   // suspends until the test sends a value, then resumes on some worker
    bool fails;   // ends by throwing
    bool aborts;  // aborted instead of woken
    bool detach;  // its handle is dropped at once
  };
  const Case cases[] = {
      {"finishes in its first run", false, false, false, false},
      {"finishes after a wait", true, false, false, false},
      {"fails after a wait", true, true, false, false},
      {"aborted while waiting", true, false, true, false},
      {"detached", true, false, false, true},
  };
  const std::string expected = std::string(200, 'x') + "7";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    auto [tx, rx] = unbounded_channel<int>();
    std::optional<Receiver<int>> wait_for;
    if (c.waits) wait_for = std::move(rx);
    auto handle = rt->spawn(hold_until(std::move(held), std::move(wait_for), c.fails));
    if (c.detach) {
      auto dropped = std::move(handle);
    }
    if (c.aborts) {
      handle.abort();
    } else if (c.waits) {
      tx.send_now(1);
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(c.detach ? watch.expired() : handle.is_finished()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(watch.expired()) << "the task's frame outlived the task";
    if (c.detach) continue;
    ASSERT_TRUE(handle.is_finished());
    try {
      EXPECT_EQ(handle.get(), expected);
      EXPECT_FALSE(c.fails || c.aborts) << "a failed or aborted task gave an output";
    } catch (const TaskCancelled&) {
      EXPECT_TRUE(c.aborts) << "a task was cancelled that nobody aborted";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.fails);
      EXPECT_STREQ(e.what(), "failed holding 7");
    }
  }
}

TEST_F(RuntimeTest, BlockOnFromAWorkerThreadIsRefused) {
  auto inner = rt->spawn([](std::shared_ptr<Runtime> r) -> Task<bool> {
    try {
      r->block_on(add(1, 1));
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(rt));
  EXPECT_TRUE(rt->block_on(std::move(inner)));
}

// The context must be visible after every kind of resume: a timer on another thread, a
// join of another task, and must be inherited by tasks spawned inside.
Task<std::vector<std::string>> observe_context_across_resumes() {
  std::vector<std::string> seen;
  seen.push_back(context_name());
  co_await sleep_for(1ms);
  seen.push_back(context_name());
  auto child = spawn([]() -> Task<std::string> {
    co_await sleep_for(1ms);
    co_return context_name();
  }());
  seen.push_back(co_await std::move(child));
  seen.push_back(context_name());
  auto blocking = spawn_blocking([] { return context_name(); });
  seen.push_back(co_await std::move(blocking));
  seen.push_back(context_name());
  // Woken by a value sent from a plain thread that has no context of its own.
  auto [tx, rx] = unbounded_channel<int>();
  std::thread sender([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    s.send_now(1);
  });
  co_await rx.recv();
  sender.join();
  seen.push_back(context_name());
  co_return seen;
}

TEST_F(RuntimeTest, ContextSurvivesEveryResumeAndIsInherited) {
  auto h = rt->spawn_with_context(make_context("call-a"), observe_context_across_resumes());
  auto seen = rt->block_on(std::move(h));
  EXPECT_EQ(seen, (std::vector<std::string>(7, "call-a")));
}

TEST_F(RuntimeTest, ContextNeverLeaksIntoAnUnrelatedTaskOnTheSameThread) {
  // One worker: every task runs on the same thread, interleaved with the context task.
  auto single = Runtime::create({.worker_threads = 1, .max_blocking_threads = 2});
  std::atomic<bool> stop{false};
  auto with = single->spawn_with_context(make_context("call-b"), [](std::atomic<bool>* stop) -> Task<int> {
    int resumes = 0;
    while (!stop->load()) {
      co_await sleep_for(100us);
      if (context_name() != "call-b") co_return -1;
      ++resumes;
    }
    co_return resumes;
  }(&stop));
  auto without = single->spawn_with_context(std::nullopt, []() -> Task<int> {
    int leaks = 0;
    for (int i = 0; i < 200; ++i) {
      co_await sleep_for(50us);
      if (context_name() != "<none>") ++leaks;
    }
    co_return leaks;
  }());
  EXPECT_EQ(single->block_on(std::move(without)), 0);
  stop = true;
  EXPECT_GT(single->block_on(std::move(with)), 0);
  EXPECT_EQ(context_name(), "<none>");
}

TEST_F(RuntimeTest, WithContextScopesAndRestores) {
  auto body = []() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen{context_name()};
    seen.push_back(co_await with_context(make_context("inner"), []() -> Task<std::string> {
      co_await sleep_for(1ms);
      auto child = spawn([]() -> Task<std::string> { co_return context_name(); }());
      co_return context_name() + "/" + co_await std::move(child);
    }()));
    seen.push_back(context_name());
    co_return seen;
  };
  auto seen = rt->block_on(rt->spawn_with_context(make_context("outer"), body()));
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner/inner", "outer"}));
}

// Asio operations complete into the task that started them, errors as exceptions.
Task<std::string> echo_over_loopback() {
  auto ex = io_executor();
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  auto server = spawn([](asio::ip::tcp::acceptor& a) -> Task<void> {
    asio::ip::tcp::socket peer = co_await a.async_accept(use_task);
    char buf[5];
    std::size_t n = co_await asio::async_read(peer, asio::buffer(buf), use_task);
    co_await asio::async_write(peer, asio::buffer(buf, n), use_task);
  }(acceptor));
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), use_task);
  co_await asio::async_write(client, asio::buffer(std::string("hello")), use_task);
  std::string reply(5, '\0');
  co_await asio::async_read(client, asio::buffer(reply), use_task);
  co_await std::move(server);
  co_return reply;
}

TEST_F(RuntimeTest, AsioOperationsResumeTheirTask) {
  EXPECT_EQ(rt->block_on(rt->spawn(echo_over_loopback())), "hello");
  auto cancelled = rt->block_on(rt->spawn([]() -> Task<bool> {
    asio::steady_timer timer(io_executor(), std::chrono::hours(1));
    // Cancels the wait once it has begun: the stopper may run before the wait starts (on
    // another worker, or while this one is preempted), when there is nothing to cancel yet.
    auto stopper = spawn([](asio::steady_timer& t) -> Task<void> {
      do {
        co_await sleep_for(5ms);
      } while (t.cancel() == 0);
    }(timer));
    bool aborted = false;
    try {
      co_await timer.async_wait(use_task);
    } catch (const std::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
    co_await std::move(stopper);
    co_return aborted;
  }()));
  EXPECT_TRUE(cancelled);
}

TEST(TaskContext, DravContextOutsideACallStopsTheProcess) {
  EXPECT_DEATH(drav_context(), "outside a call");
}

TEST(TaskContext, ReadingAsAnotherTypeGivesNothing) {
  ContextScope scope(make_context("x"));
  ASSERT_TRUE(try_drav_context());
  EXPECT_EQ(try_drav_context()->get<int>(), nullptr);
  EXPECT_EQ(context_name(), "x");
}

TEST(SharedRuntime, RuntimeInsideATaskIsThatTasksRuntime) {
  auto host = Runtime::create({.worker_threads = 1, .max_blocking_threads = 1});
  auto same = host->block_on(host->spawn([](Runtime* expected) -> Task<bool> {
    co_return runtime().get() == expected;
  }(host.get())));
  EXPECT_TRUE(same);
  auto shared = runtime();
  EXPECT_NE(shared.get(), host.get());
  EXPECT_EQ(runtime().get(), shared.get());
  runtime_shutdown_timeout(1s);
}

}  // namespace
}  // namespace drav_base::runtime
