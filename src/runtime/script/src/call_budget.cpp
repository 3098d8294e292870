#include "call_budget.h"

#include <time.h>

#include <algorithm>

#include "module_state.h"

namespace nalvo {

namespace {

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
  const bool over = context.instruction_counter > budget_threshold;
  context.instruction_counter += budget_hook_interval;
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
  const std::chrono::nanoseconds now = context.clock();
  std::chrono::nanoseconds allowance = context.time_limit;
  if (context.tick_deadline != std::chrono::nanoseconds::max()) {
    allowance = std::min(allowance, std::max(context.tick_deadline - now - context.tick_reserve, context.tick_share));
  }
  context.deadline = now + allowance;
  context.call_running = true;
  lua_sethook(L, instruction_hook, LUA_MASKCOUNT, budget_hook_interval);
}

void end_call_budget(LuaScriptContext& context) noexcept { context.call_running = false; }

const char* budget_message(const LuaScriptContext& context) noexcept {
  return context.out_of_time ? time_budget_exceeded_message : budget_exceeded_message;
}

void charge_script_work(lua_State* L, std::int64_t units) {
  LuaScriptContext& context = context_of(L);
  if (context.budget_exceeded) raise_budget_error(L, context);
  if (units > budget_instructions) units = budget_instructions + 1;
  context.instruction_counter += units;
  if (context.instruction_counter > budget_instructions) raise_budget_error(L, context);
  context.charged_since_clock += units;
  if (context.charged_since_clock < clock_check_units) return;
  context.charged_since_clock = 0;
  if (out_of_time(context)) raise_budget_error(L, context);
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
