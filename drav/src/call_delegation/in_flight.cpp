#include "call_delegation/in_flight.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "drav_base/runtime/backoff.h"

namespace drav::call_delegation {

namespace {

struct Ledger {
  std::mutex mutex;
  std::condition_variable idle;
  std::uint64_t calls = 0;
};

Ledger &ledger() {
  static Ledger *const calls = new Ledger();  // process-wide, never freed
  return *calls;
}

}  // namespace

CallInFlight::CallInFlight() {
  Ledger &l = ledger();
  std::lock_guard lock(l.mutex);
  ++l.calls;
}

CallInFlight::CallInFlight(CallInFlight &&other) noexcept : counted_(std::exchange(other.counted_, false)) {}

CallInFlight::~CallInFlight() {
  if (!counted_) return;
  Ledger &l = ledger();
  std::lock_guard lock(l.mutex);
  if (--l.calls == 0) l.idle.notify_all();
}

// A call that falls asleep in a back-off (or wakes from one) may leave only sleeping calls.
void backoff_changed() {
  Ledger &l = ledger();
  { std::lock_guard lock(l.mutex); }
  l.idle.notify_all();
}

bool wait_for_calls_in_flight(std::chrono::milliseconds limit) {
  namespace rt = drav_base::runtime;
  Ledger &l = ledger();
  rt::on_backoff_change(&backoff_changed);
  bool none_left = false;
  {
    std::unique_lock lock(l.mutex);
    // A call asleep between two attempts to reach its remote would sleep through the whole
    // grace (the waits grow to 30 s) and gain nothing from it: once every call left is
    // asleep so, the wait ends, and the runtime's stop ends those calls.
    l.idle.wait_for(lock, limit, [&] { return l.calls == 0 || rt::calls_in_backoff() >= l.calls; });
    none_left = l.calls == 0;
  }
  rt::on_backoff_change(nullptr);
  return none_left;
}

}  // namespace drav::call_delegation
