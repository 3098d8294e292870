// The write token: one holder per repository path, handed on in arrival order, and given back
// by a waiter that is cancelled.
#include "drav_base/runtime/runtime.h"
#include "drav_revision/repository/write_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace rt = drav_base::runtime;
using drav_revision::repository::RepositoryWriteToken;

TEST(RepositoryWriteToken, WaitersGetTheTokenInArrivalOrder) {
  std::mutex mutex;
  std::vector<int> order;
  auto first = rt::block_on(RepositoryWriteToken::acquire("/repo/a"));
  std::vector<rt::JoinHandle<void>> waiters;
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(rt::spawn([](int i, std::mutex *m, std::vector<int> *order, std::atomic<int> *started) -> rt::Task<void> {
      started->fetch_add(1);  // nothing suspends between this and joining the queue
      auto token = co_await RepositoryWriteToken::acquire("/repo/a/");
      std::lock_guard lock(*m);
      order->push_back(i);
    }(i, &mutex, &order, &started)));
    // Arrive one after the other: wait until this waiter has started, then long enough for it
    // to join the queue even on a busy machine.
    while (started.load() != i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Another path is not held up.
  auto other = rt::block_on(RepositoryWriteToken::acquire("/repo/b"));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  { auto released = std::move(first); }
  for (auto &w : waiters) rt::block_on(std::move(w));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(RepositoryWriteToken, CancelledWaiterPassesTheTokenOn) {
  auto held = rt::block_on(RepositoryWriteToken::acquire("/repo/c"));
  auto cancelled = rt::spawn([]() -> rt::Task<void> { auto t = co_await RepositoryWriteToken::acquire("/repo/c"); }());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancelled.abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  { auto released = std::move(held); }
  auto next = rt::block_on(RepositoryWriteToken::acquire("/repo/c"));  // must not hang
  EXPECT_EQ(next.path(), "/repo/c");
}

}  // namespace
