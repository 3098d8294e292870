// Fair semaphores and read-write locks.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drav_base/runtime/rw_lock.h"
#include "drav_base/runtime/semaphore.h"
#include "runtime_fixture.h"

namespace drav_base::runtime {
namespace {

using namespace std::chrono_literals;

// Records the order in which waiters got their permits.
struct Journal {
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return entries;
  }
};

// Waits until `n` tasks are queued: available permits do not move while they wait, so poll
// the journal of arrivals instead.
Task<void> acquire_and_log(Semaphore& sem, std::size_t n, std::string name, Journal& arrived, Journal& served,
                           std::chrono::milliseconds hold) {
  arrived.add(name);
  auto permit = co_await sem.acquire(n);
  if (!permit) {
    served.add(name + ":closed");
    co_return;
  }
  served.add(name);
  co_await sleep_for(hold);
}

void wait_for(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

TEST(Semaphore, ServesMultiPermitRequestsInArrivalOrder) {
  auto rt = Runtime::create({.worker_threads = 2, .max_blocking_threads = 1});
  Semaphore sem(4);
  Journal arrived, served;
  // Hold 3 of 4 permits, then queue: big (4), small (1), big-2 (4). A greedy semaphore would
  // let the small one through on the one free permit and starve the big one; one that serves
  // the newest request first would give big-2 the permits big releases. Each request fits
  // only once the one before it has let go, so the order of service is the order of arrival
  // whichever worker resumes which task.
  auto holder = sem.try_acquire(3);
  ASSERT_TRUE(holder);
  std::vector<JoinHandle<void>> tasks;
  tasks.push_back(rt->spawn(acquire_and_log(sem, 4, "big", arrived, served, 5ms)));
  wait_for([&] { return arrived.get().size() == 1; });
  std::this_thread::sleep_for(5ms);
  tasks.push_back(rt->spawn(acquire_and_log(sem, 1, "small", arrived, served, 5ms)));
  wait_for([&] { return arrived.get().size() == 2; });
  std::this_thread::sleep_for(5ms);
  tasks.push_back(rt->spawn(acquire_and_log(sem, 4, "big-2", arrived, served, 0ms)));
  wait_for([&] { return arrived.get().size() == 3; });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(served.get().empty()) << "a later request overtook the queued big one";
  EXPECT_FALSE(sem.try_acquire(1)) << "try_acquire must not jump the queue";
  holder->release();
  for (auto& t : tasks) rt->block_on(std::move(t));
  EXPECT_EQ(served.get(), (std::vector<std::string>{"big", "small", "big-2"}));
  EXPECT_EQ(sem.available_permits(), 4u);
}

TEST_F(RuntimeTest, ClosingASemaphoreWakesEveryWaiterWithNothing) {
  Semaphore sem(0);
  Journal arrived, served;
  auto a = rt->spawn(acquire_and_log(sem, 1, "a", arrived, served, 0ms));
  auto b = rt->spawn(acquire_and_log(sem, 2, "b", arrived, served, 0ms));
  wait_for([&] { return arrived.get().size() == 2; });
  std::this_thread::sleep_for(10ms);
  sem.close();
  rt->block_on(std::move(a));
  rt->block_on(std::move(b));
  auto got = served.get();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a:closed", "b:closed"}));
  EXPECT_FALSE(sem.try_acquire());
  auto after = rt->block_on([](Semaphore& s) -> Task<bool> { co_return (co_await s.acquire()).has_value(); }(sem));
  EXPECT_FALSE(after);
}

TEST_F(RuntimeTest, CancelledHeadWaiterLetsTheNextOneThrough) {
  Semaphore sem(1);
  Journal arrived, served;
  auto holder = sem.try_acquire(1);
  auto big = rt->spawn(acquire_and_log(sem, 5, "big", arrived, served, 0ms));  // can never be served
  wait_for([&] { return arrived.get().size() == 1; });
  std::this_thread::sleep_for(5ms);
  auto small = rt->spawn(acquire_and_log(sem, 1, "small", arrived, served, 0ms));
  wait_for([&] { return arrived.get().size() == 2; });
  holder->release();
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(served.get().empty());
  big.abort();
  rt->block_on(std::move(small));
  EXPECT_EQ(served.get(), (std::vector<std::string>{"small"}));
  EXPECT_THROW(rt->block_on(std::move(big)), TaskCancelled);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(RuntimeTest, QueuedWriterHoldsBackLaterReadersAndGuardsReleaseOnAnyThread) {
  RwLock<std::vector<std::string>> lock;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  auto writer = rt->spawn([](RwLock<std::vector<std::string>>& l) -> Task<void> {
    auto w = co_await l.write();
    w->push_back("writer");
  }(lock));
  std::this_thread::sleep_for(10ms);
  auto late_reader = rt->spawn([](RwLock<std::vector<std::string>>& l) -> Task<std::size_t> {
    auto r = co_await l.read();
    co_return r->size();
  }(lock));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(writer.is_finished());
  EXPECT_FALSE(late_reader.is_finished()) << "a reader overtook the queued writer";
  // The first reader's guard is released by a thread that is not part of the runtime.
  std::thread([g = std::move(*reader)]() mutable { g.release(); }).join();
  rt->block_on(std::move(writer));
  EXPECT_EQ(rt->block_on(std::move(late_reader)), 1u);
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_EQ((**w)[0], "writer");
}

TEST_F(RuntimeTest, ReadersShareTheLock) {
  RwLock<int> lock(7);
  auto r1 = lock.try_read();
  auto r2 = rt->block_on([](RwLock<int>& l) -> Task<int> {
    auto r = co_await l.read();
    co_return *r;
  }(lock));
  EXPECT_EQ(r2, 7);
  EXPECT_FALSE(lock.try_write());
}

}  // namespace
}  // namespace drav_base::runtime
