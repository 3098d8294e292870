#include "call_budget.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "module_collector.h"
#include "module_state.h"

namespace nalvo {

namespace {

void instruction_hook(lua_State* L, lua_Debug*);

// A watchdog over the calls running on every thread that runs scripts. Counting
// instructions cannot see what one instruction costs: comparing two long texts, walking a
// chain of 2,000 __index tables or copying 100,000 varargs is a single one. Every
// millisecond the watchdog reads the processor time of each thread in a call, and signals a
// thread whose call's deadline has passed; the signal makes the count hook fire at the next
// instruction (lua_sethook may be called from a signal handler, on the thread itself), so a
// call overshoots its limit by about a millisecond and one instruction, whatever it costs.
// Native functions are not interrupted: they charge their work before doing it. Starting
// and ending a call only takes a lock no one else holds then: a timer of the kernel would
// cost two system calls a call, which is what a small update takes in all.
thread_local lua_State* volatile signalled_state = nullptr;

int deadline_signal() noexcept { return SIGRTMAX - 3; }

void on_deadline(int) {
  const int saved = errno;
  if (lua_State* L = signalled_state) lua_sethook(L, instruction_hook, LUA_MASKCOUNT, 1);
  errno = saved;
}

// The call running on one thread, as the watchdog sees it.
struct WatchedThread {
  std::mutex mutex;
  pthread_t thread{};
  clockid_t processor_clock{};
  bool watched = false;  // a call runs under the watchdog
  bool signalled = false;
  std::chrono::nanoseconds deadline{};
};

class Watchdog {
 public:
  static Watchdog& instance() {
    static Watchdog watchdog;
    return watchdog;
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool ready() const noexcept { return ready_; }
  void add(WatchedThread& watched) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(&watched);
  }
  void remove(WatchedThread& watched) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(threads_, &watched);
  }
  // A call started: the watchdog, parked while no call ran for a while, is woken.
  void call_started() {
    running_.fetch_add(1);
    if (parked_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
  }

 private:
  Watchdog() {
    struct sigaction action {};
    action.sa_handler = on_deadline;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(deadline_signal(), &action, nullptr) != 0) return;
    try {
      thread_ = std::thread([this] { run(); });
      ready_ = true;
    } catch (const std::system_error&) {
      ready_ = false;  // without a thread, the checks of the count hook and the charges remain
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    int idle = 0;
    while (!stop_) {
      if (idle >= idle_polls_before_parking) {
        parked_.store(true);
        wake_.wait(lock, [&] { return stop_ || running_.load() != seen_; });
        parked_.store(false);
        idle = 0;
        continue;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(1), [&] { return stop_; });
      const std::uint64_t running = running_.load();
      bool any = running != seen_;
      seen_ = running;
      for (WatchedThread* watched : threads_) {
        std::lock_guard<std::mutex> call(watched->mutex);
        if (!watched->watched) continue;
        any = true;
        if (watched->signalled) continue;
        timespec now{};
        if (clock_gettime(watched->processor_clock, &now) != 0) continue;
        if (std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) < watched->deadline) continue;
        watched->signalled = true;
        pthread_kill(watched->thread, deadline_signal());
      }
      idle = any ? 0 : idle + 1;
    }
  }

  static constexpr int idle_polls_before_parking = 200;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<WatchedThread*> threads_;
  std::atomic<std::uint64_t> running_{0};
  std::uint64_t seen_ = 0;
  std::atomic<bool> parked_{false};
  bool stop_ = false;
  bool ready_ = false;
  std::thread thread_;
};

// This thread as the watchdog knows it, registered on its first call.
class ThreadWatch {
 public:
  ThreadWatch() {
    watched_.thread = pthread_self();
    if (pthread_getcpuclockid(watched_.thread, &watched_.processor_clock) != 0) return;
    Watchdog& watchdog = Watchdog::instance();
    if (!watchdog.ready()) return;
    watchdog.add(watched_);
    registered_ = true;
  }
  ~ThreadWatch() {
    if (registered_) Watchdog::instance().remove(watched_);
  }
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  void arm(lua_State* L, std::chrono::nanoseconds deadline) noexcept {
    if (!registered_) return;
    signalled_state = L;
    {
      std::lock_guard<std::mutex> lock(watched_.mutex);
      watched_.deadline = deadline;
      watched_.signalled = false;
      watched_.watched = true;
    }
    armed_ = true;
    Watchdog::instance().call_started();
  }
  void disarm() noexcept {
    if (!armed_) return;
    {
      std::lock_guard<std::mutex> lock(watched_.mutex);
      watched_.watched = false;
    }
    signalled_state = nullptr;
    armed_ = false;
  }

 private:
  WatchedThread watched_;
  bool registered_ = false;
  bool armed_ = false;
};

ThreadWatch& thread_watch() {
  thread_local ThreadWatch watch;
  return watch;
}

// Reads the clock; a passed deadline trips the budget.
bool out_of_time(LuaScriptContext& context) noexcept {
  if (context.clock() < context.deadline) return false;
  context.budget_exceeded = true;
  context.out_of_time = true;
  return true;
}

[[noreturn]] void raise_budget_error(lua_State* L, LuaScriptContext& context) {
  context.budget_exceeded = true;
  lua_pushstring(L, budget_message(context));
  lua_error(L);
  __builtin_unreachable();
}

void instruction_hook(lua_State* L, lua_Debug*) {
  LuaScriptContext& context = context_of(L);
  // The deadline's signal asks for the next instruction; that firing counts as one.
  const int counted = lua_gethookcount(L);
  if (counted != budget_hook_interval) lua_sethook(L, instruction_hook, LUA_MASKCOUNT, budget_hook_interval);
  const bool over = context.instruction_counter > budget_threshold;
  context.instruction_counter += counted;
  if (context.memory_stop_pending) settle_memory(L, context);
  if (over || context.budget_exceeded || out_of_time(context)) raise_budget_error(L, context);
  assist_collection(L, context);
}

}  // namespace

std::chrono::nanoseconds thread_processor_time() noexcept {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void arm_instruction_budget(lua_State* L, LuaScriptContext& context) noexcept {
  context.instruction_counter = 0;
  context.budget_exceeded = false;
  context.out_of_time = false;
  context.stop_reason.clear();
  context.memory_stop_pending = false;
  if (context.memory != nullptr) context.memory->clear_refusal();
  context.allocated_since_clock = 0;
  context.charged_since_clock = 0;
  context.printed_bytes = 0;
  context.queued_bytes = 0;
  context.queued_spawns = 0;
  context.queued_spawned_bodies = 0;
  // The watchdog reads the thread's own processor time; another clock (a test's) is read at
  // the checks alone. A thread's first call starts the watchdog (a thread of its own) before
  // the clock is read, so that start is not taken from the call's time.
  ThreadWatch* const watch = context.clock == &thread_processor_time ? &thread_watch() : nullptr;
  const std::chrono::nanoseconds now = context.clock();
  std::chrono::nanoseconds allowance = context.time_limit;
  if (context.tick_deadline != std::chrono::nanoseconds::max()) {
    allowance = std::min(allowance, std::max(context.tick_deadline - now - context.tick_reserve, context.tick_share));
  }
  context.deadline = now + allowance;
  context.deadline_from_tick = allowance < context.time_limit;
  context.call_running = true;
  lua_sethook(L, instruction_hook, LUA_MASKCOUNT, budget_hook_interval);
  if (watch != nullptr) watch->arm(L, context.deadline);
}

void end_call_budget(LuaScriptContext& context) noexcept {
  if (context.clock == &thread_processor_time) thread_watch().disarm();
  context.call_running = false;
}

const char* budget_message(const LuaScriptContext& context) noexcept {
  if (!context.stop_reason.empty()) return context.stop_reason.c_str();
  return context.out_of_time ? time_budget_exceeded_message : budget_exceeded_message;
}

void raise_module_stop(lua_State* L, const char* reason) {
  LuaScriptContext& context = context_of(L);
  if (reason != nullptr) context.stop_reason = reason;
  raise_budget_error(L, context);
}

bool stop_at_next_instruction(void* user) noexcept {
  LuaScriptContext& context = *static_cast<LuaScriptContext*>(user);
  if (context.state == nullptr || context.memory == nullptr || !context.call_running || context.collector.collecting) {
    return false;
  }
  // The hook settles it at the next instruction: it makes the room or stops the call with
  // the memory message, or raises the budget's error.
  if (context.memory->last_refusal() != LuaMemoryRefusal::None) context.memory_stop_pending = true;
  lua_sethook(context.state, instruction_hook, LUA_MASKCOUNT, 1);
  return true;
}

bool charge_work(LuaScriptContext& context, std::int64_t units) noexcept {
  if (context.budget_exceeded) return false;
  if (units > budget_instructions) units = budget_instructions + 1;
  context.instruction_counter += units;
  if (context.instruction_counter > budget_instructions) {
    context.budget_exceeded = true;
    return false;
  }
  context.charged_since_clock += units;
  if (context.charged_since_clock < clock_check_units) return true;
  context.charged_since_clock = 0;
  return !out_of_time(context);
}

void charge_script_work(lua_State* L, std::int64_t units) {
  LuaScriptContext& context = context_of(L);
  if (!charge_work(context, units)) raise_budget_error(L, context);
}

void check_script_clock(lua_State* L) {
  LuaScriptContext& context = context_of(L);
  context.charged_since_clock = 0;
  if (context.budget_exceeded || out_of_time(context)) raise_budget_error(L, context);
}

bool allocation_over_budget(void* user, std::size_t) noexcept {
  LuaScriptContext& context = *static_cast<LuaScriptContext*>(user);
  context.allocated_since_clock = 0;
  return out_of_time(context);
}

LuaMemoryBudget::WatchGate allocation_gate(LuaScriptContext& context) noexcept {
  return {&context.call_running, &context.budget_exceeded, &context.allocated_since_clock, clock_check_bytes};
}

std::string call_error_text(lua_State* L, const LuaScriptContext& context) {
  if (context.budget_exceeded) return budget_message(context);
  return error_text_at(L, -1);
}

}  // namespace nalvo
