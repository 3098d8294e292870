// Unbounded, bounded and one-shot channels.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/oneshot.h"
#include "runtime_fixture.h"

namespace drav_base::runtime {
namespace {

using namespace std::chrono_literals;

// Owning the receiver in its frame, this collects until recv() gives an empty optional, which on
// an open channel needs the queue empty and the last sender gone. A caller that keeps a sender
// alive therefore waits forever.
Task<std::vector<int>> drain(Receiver<int> rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST_F(RuntimeTest, UnboundedChannelKeepsOrderAndEndsWhenSendersAreGone) {
  auto [tx, rx] = unbounded_channel<int>();
  auto consumer = rt->spawn(drain(std::move(rx)));
  {
    Sender<int> tx2 = tx;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send_now(i));
    // Started after the loop, so 1000 queues behind 0 to 999 although another thread sends it. The
    // copied sender moves into the thread and ends with it.
    std::thread other([s = std::move(tx2)]() mutable { s.send_now(1000); });
    other.join();
  }
  { auto gone = std::move(tx); }
  // tx would otherwise live until the test returns, so the block above moves it into a local that
  // dies at its brace. With that sender still alive, drain would never finish and this call would
  // hang.
  auto got = rt->block_on(std::move(consumer));
  // 1000 values from the loop and one from the thread; asserted first because the loop below
  // indexes up to got[1000].
  ASSERT_EQ(got.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(RuntimeTest, DroppingTheLastSenderWakesAParkedReceiver) {
  auto [tx, rx] = unbounded_channel<std::string>();
  // The receiver is a parameter, not a capture: parameters are kept in the coroutine frame, while
  // captures would die with the temporary lambda before the task resumes.
  auto receiver = rt->spawn([](Receiver<std::string> r) -> Task<bool> {
    auto v = co_await r.recv();
    co_return !v.has_value();
  }(std::move(rx)));
  std::this_thread::sleep_for(20ms);  // let it park
  // Shows that an empty channel with a live sender makes recv() wait instead of ending at once.
  EXPECT_FALSE(receiver.is_finished());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rt->block_on(std::move(receiver)));
}

TEST_F(RuntimeTest, BoundedChannelMakesSendersWaitForRoom) {
  auto [tx, rx] = bounded_channel<int>(2);
  auto producer = rt->spawn([](Sender<int> s) -> Task<int> {
    int sent = 0;
    for (int i = 0; i < 5; ++i) {
      if (!co_await s.send(i)) co_return -1;
      ++sent;
    }
    co_return sent;
  }(std::move(tx)));
  std::this_thread::sleep_for(20ms);
  // With a capacity of 2, the values 0 and 1 go in and send(2) has to wait, so the task cannot
  // finish until something is received.
  EXPECT_FALSE(producer.is_finished()) << "sent past the capacity";
  // Each value taken makes room for the waiting producer. Its frame owns the only sender, so drain
  // ends once the producer has sent 4 and gone.
  auto got = rt->block_on(drain(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(rt->block_on(std::move(producer)), 5);
}

TEST_F(RuntimeTest, ClosingTheReceiverWakesWaitingSendersWithFalse) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  // tx is copied here, not moved, so the test keeps a sender to try after the close.
  auto blocked = rt->spawn([](Sender<int> s) -> Task<bool> { co_return co_await s.send(2); }(tx));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(blocked.is_finished());
  rx.close();
  EXPECT_FALSE(rt->block_on(std::move(blocked)));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv(), 1);  // what was queued before the close stays receivable
  // Neither the waiting 2 nor the refused 3 entered the queue, so 1 was all there was to take.
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// A receiver shared between tasks: closing it from elsewhere must not leave a task parked in
// recv() forever, even while senders are still alive.
TEST_F(RuntimeTest, ClosingTheReceiverWakesAParkedReceive) {
  auto [tx, rx] = unbounded_channel<int>();
  // Shared ownership lets the test close the receiver while the task's frame is still using it.
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  auto parked = rt->spawn([](std::shared_ptr<Receiver<int>> r) -> Task<bool> {
    auto v = co_await r->recv();
    co_return !v.has_value();
  }(shared_rx));
  std::this_thread::sleep_for(20ms);  // let it park
  EXPECT_FALSE(parked.is_finished());
  shared_rx->close();
  // Polls up to a deadline because block_on would hang the whole test if the close failed to wake
  // the task.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!parked.is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!parked.is_finished()) {
    parked.abort();  // lets the fixture shut the runtime down
    FAIL() << "closing the receiver left a receive parked";
  }
  EXPECT_TRUE(rt->block_on(std::move(parked)));
  // tx is still alive here, so the wake came from the close and not from losing the last sender;
  // even an unbounded channel now refuses values.
  EXPECT_FALSE(tx.send_now(1));
}

TEST_F(RuntimeTest, CancelledReceiverLeavesTheChannelUsable) {
  auto [tx, rx] = unbounded_channel<int>();
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  auto first = rt->spawn([](std::shared_ptr<Receiver<int>> r) -> Task<void> { co_await r->recv(); }(shared_rx));
  std::this_thread::sleep_for(10ms);
  first.abort();
  // Waiting for the cancellation puts the send after the first receive has ended. If that receive
  // stayed registered, 42 could be lost on a task that no longer exists.
  EXPECT_THROW(rt->block_on(std::move(first)), TaskCancelled);
  tx.send_now(42);
  auto v = rt->block_on([](std::shared_ptr<Receiver<int>> r) -> Task<std::optional<int>> {
    co_return co_await r->recv();
  }(shared_rx));
  EXPECT_EQ(v, 42);
}

// The backlog tells a batching sender what the receiver still has to take and whether a send
// would wake it: parked only while a receive waits on an empty queue, never while values wait.
TEST_F(RuntimeTest, BacklogShowsQueuedValuesAndAParkedReceiver) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(tx.backlog().queued, 0u);
  EXPECT_FALSE(tx.backlog().receiver_parked);
  ASSERT_TRUE(tx.send_now(1));
  ASSERT_TRUE(tx.send_now(2));
  EXPECT_EQ(tx.backlog().queued, 2u);
  EXPECT_FALSE(tx.backlog().receiver_parked);
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  auto take = [](std::shared_ptr<Receiver<int>> r) -> Task<std::optional<int>> { co_return co_await r->recv(); };
  EXPECT_EQ(rt->block_on(take(shared_rx)), 1);
  EXPECT_EQ(tx.backlog().queued, 1u);
  EXPECT_EQ(rt->block_on(take(shared_rx)), 2);
  auto waiting = rt->spawn(take(shared_rx));
  // The task parks on a worker thread at a time the test cannot know, so the state is polled; past
  // the deadline the check below fails.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!tx.backlog().receiver_parked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(tx.backlog().receiver_parked);
  EXPECT_EQ(tx.backlog().queued, 0u);
  ASSERT_TRUE(tx.send_now(3));
  // Holds whether or not the woken task has run yet. The queued count is not checked here, since
  // it depends on that timing.
  EXPECT_FALSE(tx.backlog().receiver_parked);
  EXPECT_EQ(rt->block_on(std::move(waiting)), 3);
}

TEST_F(RuntimeTest, OneshotDeliversTheValueOrReportsADroppedSender) {
  auto [tx, rx] = oneshot<std::string>();
  auto got = rt->spawn([](OneshotReceiver<std::string> r) -> Task<std::optional<std::string>> {
    co_return co_await r;
  }(std::move(rx)));
  std::this_thread::sleep_for(10ms);
  // Sent from a plain thread, outside the runtime, after the pause has given the receiver time to
  // wait, so the send has to wake it.
  std::thread([s = std::move(tx)]() mutable { EXPECT_TRUE(s.send("hello")); }).join();
  EXPECT_EQ(rt->block_on(std::move(got)), "hello");

  auto [tx2, rx2] = oneshot<int>();
  auto none = rt->spawn([](OneshotReceiver<int> r) -> Task<std::optional<int>> { co_return co_await r; }(std::move(rx2)));
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rt->block_on(std::move(none)), std::nullopt);

  auto [tx3, rx3] = oneshot<int>();
  { auto gone = std::move(rx3); }
  // With the receiver gone, the sender can see it before sending, and the send itself reports
  // false instead of storing a value nobody can take.
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(tx3.send(1));
}

TEST_F(RuntimeTest, PingPongBetweenTwoTasks) {
  auto [to_b_tx, to_b_rx] = unbounded_channel<int>();
  auto [to_a_tx, to_a_rx] = unbounded_channel<int>();
  auto b = rt->spawn([](Receiver<int> in, Sender<int> out) -> Task<void> {
    while (auto v = co_await in.recv()) out.send_now(*v + 1);
  }(std::move(to_b_rx), std::move(to_a_tx)));
  // Each round sends v and gets v + 1 back: 0 gives 1, 1 gives 2, and after 10000 rounds v is
  // 10000.
  auto a = rt->spawn([](Sender<int> out, Receiver<int> in) -> Task<int> {
    int v = 0;
    for (int i = 0; i < 10000; ++i) {
      out.send_now(v);
      // Dereferenced unchecked: b keeps its sender until its own loop ends, and that happens only
      // after this task has dropped the sender feeding it.
      v = *co_await in.recv();
    }
    co_return v;
  }(std::move(to_b_tx), std::move(to_a_rx)));
  EXPECT_EQ(rt->block_on(std::move(a)), 10000);
  // Ends because the finished task a released its sender, which stops the loop in b.
  rt->block_on(std::move(b));
}

}  // namespace
}  // namespace drav_base::runtime
