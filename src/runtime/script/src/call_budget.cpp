#include "call_budget.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "module_state.h"

namespace nalvo {

namespace {

void instruction_hook(lua_State* L, lua_Debug*);

// A timer on the thread's processor time, set to each call's deadline. Counting
// instructions cannot see what one instruction costs: comparing two long texts, walking a
// chain of 2,000 __index tables or copying 100,000 varargs is a single one. When the
// deadline passes, the timer's signal makes the count hook fire at the next instruction
// (lua_sethook may be called from a signal handler), so a call overshoots its limit by one
// instruction at most, whatever it costs. Native functions are not interrupted: they
// charge their work before doing it.
thread_local lua_State* volatile signalled_state = nullptr;

int deadline_signal() noexcept { return SIGRTMAX - 3; }

void on_deadline(int) {
  const int saved = errno;
  if (lua_State* L = signalled_state) lua_sethook(L, instruction_hook, LUA_MASKCOUNT, 1);
  errno = saved;
}

class DeadlineTimer {
 public:
  DeadlineTimer() noexcept {
    static std::once_flag handler_installed;
    static bool handler_ready = false;
    std::call_once(handler_installed, [] {
      struct sigaction action {};
      action.sa_handler = on_deadline;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      handler_ready = sigaction(deadline_signal(), &action, nullptr) == 0;
    });
    if (!handler_ready) return;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = deadline_signal();
    event._sigev_un._tid = gettid();  // glibc names no accessor for it
    ready_ = timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer_) == 0;
  }
  ~DeadlineTimer() {
    if (ready_) timer_delete(timer_);
  }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // The state to interrupt once the thread's processor time reaches `deadline`.
  void arm(lua_State* L, std::chrono::nanoseconds deadline) noexcept {
    if (!ready_) return;
    signalled_state = L;
    itimerspec when{};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline);
    when.it_value.tv_sec = seconds.count();
    when.it_value.tv_nsec = (deadline - seconds).count();
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    timer_settime(timer_, TIMER_ABSTIME, &when, nullptr);
    armed_ = true;
  }
  void disarm() noexcept {
    if (!armed_) return;
    const itimerspec off{};
    timer_settime(timer_, 0, &off, nullptr);
    signalled_state = nullptr;
    armed_ = false;
  }

 private:
  timer_t timer_{};
  bool ready_ = false;
  bool armed_ = false;
};

DeadlineTimer& thread_deadline_timer() noexcept {
  thread_local DeadlineTimer timer;
  return timer;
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
  if (!over && !out_of_time(context)) return;
  raise_budget_error(L, context);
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
  context.allocated_since_clock = 0;
  context.charged_since_clock = 0;
  context.printed_bytes = 0;
  context.queued_bytes = 0;
  context.queued_spawns = 0;
  context.queued_spawned_bodies = 0;
  const std::chrono::nanoseconds now = context.clock();
  std::chrono::nanoseconds allowance = context.time_limit;
  if (context.tick_deadline != std::chrono::nanoseconds::max()) {
    allowance = std::min(allowance, std::max(context.tick_deadline - now - context.tick_reserve, context.tick_share));
  }
  context.deadline = now + allowance;
  context.call_running = true;
  lua_sethook(L, instruction_hook, LUA_MASKCOUNT, budget_hook_interval);
  // Only the thread's own processor time can drive the timer; another clock (a test's)
  // is read at the checks alone.
  if (context.clock == &thread_processor_time) thread_deadline_timer().arm(L, context.deadline);
}

void end_call_budget(LuaScriptContext& context) noexcept {
  thread_deadline_timer().disarm();
  context.call_running = false;
}

const char* budget_message(const LuaScriptContext& context) noexcept {
  return context.out_of_time ? time_budget_exceeded_message : budget_exceeded_message;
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
