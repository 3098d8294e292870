#include "call_delegation/in_flight.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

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

bool wait_for_calls_in_flight(std::chrono::milliseconds limit) {
  Ledger &l = ledger();
  std::unique_lock lock(l.mutex);
  return l.idle.wait_for(lock, limit, [&] { return l.calls == 0; });
}

}  // namespace drav::call_delegation
