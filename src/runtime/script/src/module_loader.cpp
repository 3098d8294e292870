// Loading one module into a fresh sandboxed state, checking what its chunk returned against
// the module contract, swapping it in for the previous version, and calling its functions
// under the instruction budget.

#include <cmath>
#include <cstring>
#include <exception>

#include "lua_bridge.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "script_objects.h"
#include "script_queries.h"
#include "script_system_impl.h"

namespace nalvo {

namespace {

// What the contract check of a returned module table produces. It lives outside the
// protected call, so a Lua error raised while reading cannot skip its destructors.
struct ContractRead {
  LuaModule* module = nullptr;
  std::vector<std::string> errors;
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  LuaSystemSchedule schedule;
  std::vector<std::string> query_names[4];  // all, any, none, groups
  int table_ref = LUA_NOREF;
  std::string text;  // working text
  std::string behaviour;
};

// Reads the array at the top of the stack entry by entry (raw, so no script code runs).
// Strings and numbers become texts; `bad` is recorded once per other entry.
void read_string_entries(lua_State* L, std::vector<std::string>& out, std::string& text, ContractRead& read,
                         const std::string& bad, bool* all_strings = nullptr) {
  const lua_Integer length = static_cast<lua_Integer>(lua_rawlen(L, -1));
  for (lua_Integer i = 1; i <= length; ++i) {
    lua_rawgeti(L, -1, i);
    const bool is_text = lua_text_at(L, -1, text);
    lua_pop(L, 1);
    if (is_text) {
      out.push_back(text);
    } else {
      read.errors.push_back(bad);
      if (all_strings != nullptr) *all_strings = false;
    }
  }
}

// schema.<list>: the field of the schema table on top of the stack.
void read_schema_list(lua_State* L, const char* list, std::vector<std::string>& out, ContractRead& read) {
  lua_getfield(L, -1, list);
  if (lua_type(L, -1) == LUA_TTABLE) {
    read_string_entries(L, out, read.text, read, std::string("schema.") + list + " entries must be strings");
  } else {
    read.errors.push_back(std::string("schema.") + list + " must be an array of component names");
  }
  lua_pop(L, 1);
}

void read_schedule_string_list(lua_State* L, int query_index, const char* list, std::vector<std::string>& out,
                               ContractRead& read) {
  lua_getfield(L, query_index, list);
  const int type = lua_type(L, -1);
  if (type == LUA_TTABLE) {
    read_string_entries(L, out, read.text, read, std::string("schedule.query.") + list + " entries must be strings");
  } else if (type != LUA_TNIL) {
    read.errors.push_back(std::string("schedule.query.") + list + " must be an array of strings");
  }
  lua_pop(L, 1);
}

void check_schedule_names(ContractRead& read, const LuaScriptContext& context) {
  std::vector<ScriptComponent>* targets[3] = {&read.schedule.query->all, &read.schedule.query->any,
                                              &read.schedule.query->none};
  for (int list = 0; list < 3; ++list) {
    for (const std::string& name : read.query_names[list]) {
      const std::optional<ScriptComponent> component = known_component(name);
      if (!component) {
        read.errors.push_back("schedule.query contains unknown component '" + name + "'");
        continue;
      }
      if (*component != ScriptComponent::Entity && !context.reads(*component)) {
        read.errors.push_back("schedule.query component '" + name + "' was not declared in schema.reads or schema.writes");
        continue;
      }
      targets[list]->push_back(*component);
    }
  }
  read.schedule.query->groups = std::move(read.query_names[3]);
}

void read_system_schedule(lua_State* L, ContractRead& read, LuaScriptContext& context) {
  lua_getfield(L, 1, "schedule");
  const int schedule = lua_gettop(L);
  if (lua_isnil(L, schedule)) {
    lua_pop(L, 1);
    return;
  }
  if (!lua_istable(L, schedule)) {
    read.errors.push_back("module.schedule must be a table");
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, schedule, "interval");
  if (const std::optional<double> interval = lua_number_at(L, -1)) {
    read.schedule.interval_seconds = *interval;
    if (!std::isfinite(*interval) || *interval < 0.0) {
      read.errors.push_back("schedule.interval must be a finite non-negative number");
    }
  } else if (!lua_isnil(L, -1)) {
    read.errors.push_back("schedule.interval must be a number");
  }
  lua_pop(L, 1);

  lua_getfield(L, schedule, "query");
  const int query = lua_gettop(L);
  if (lua_istable(L, query)) {
    read.schedule.query.emplace();
    static constexpr const char* lists[4] = {"all", "any", "none", "groups"};
    for (int list = 0; list < 4; ++list) read_schedule_string_list(L, query, lists[list], read.query_names[list], read);
    lua_getfield(L, query, "include_disabled");
    if (lua_isboolean(L, -1)) {
      read.schedule.query->include_disabled = lua_toboolean(L, -1) != 0;
    } else if (!lua_isnil(L, -1)) {
      read.errors.push_back("schedule.query.include_disabled must be a boolean");
    }
    lua_pop(L, 1);
    check_schedule_names(read, context);
  } else if (!lua_isnil(L, query)) {
    read.errors.push_back("schedule.query must be a table");
  }
  lua_pop(L, 2);
}

// Argument 1: the ContractRead; argument 2: what the module's chunk returned.
int check_module_contract(lua_State* L, LuaScriptContext& context) {
  ContractRead& read = *static_cast<ContractRead*>(lua_touserdata(L, 1));
  lua_remove(L, 1);  // the returned value is now at index 1
  if (!lua_istable(L, 1)) {
    read.errors.push_back("module must return a table");
    return 0;
  }
  lua_getfield(L, 1, "schema");
  if (!lua_istable(L, -1)) {
    read.errors.push_back("module.schema must be a table");
    return 0;
  }
  read_schema_list(L, "reads", read.reads, read);
  read_schema_list(L, "writes", read.writes, read);
  lua_pop(L, 1);

  context.declared_reads = 0;
  for (const std::string& name : read.reads) {
    if (const std::optional<ScriptComponent> component = known_component(name)) {
      context.declared_reads |= component_bit(*component);
    } else {
      read.errors.push_back("schema.reads contains unknown component '" + name + "'");
    }
  }
  context.declared_writes = 0;
  for (const std::string& name : read.writes) {
    const std::optional<ScriptComponent> component = known_component(name);
    if (!component) {
      read.errors.push_back("schema.writes contains unknown component '" + name + "'");
    } else if (!script_writable(*component)) {
      read.errors.push_back("component '" + name + "' is not writable from scripts");
    } else {
      context.declared_writes |= component_bit(*component);
    }
  }

  read_system_schedule(L, read, context);

  lua_getfield(L, 1, "update");
  if (!lua_isfunction(L, -1)) read.errors.push_back("module.update must be a function");
  lua_pop(L, 1);

  if (lua_getfield(L, 1, "name") == LUA_TSTRING) lua_text_at(L, -1, read.behaviour);
  lua_pop(L, 1);

  if (read.errors.empty()) {
    lua_pushvalue(L, 1);
    read.table_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  return 0;
}

struct CallRequest {
  int table_ref;
  const char* function;
  double dt;
  bool pass_dt;
  bool missing;
  LuaScriptContext* context;
};

int call_function_protected(lua_State* L) {
  CallRequest& request = *static_cast<CallRequest*>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, request.table_ref);
  lua_getfield(L, -1, request.function);
  if (!lua_isfunction(L, -1)) {
    request.missing = true;
    return 0;
  }
  lua_remove(L, -2);
  push_world_object(L, request.context);
  int arguments = 1;
  if (request.pass_dt) {
    lua_pushnumber(L, request.dt);
    arguments = 2;
  }
  lua_call(L, arguments, 0);
  return 0;
}

}  // namespace

LuaCallResult call_module_function(LuaModule& module, const char* name, float dt, bool required) {
  lua_State* L = module.state.get();
  LuaScriptContext& context = module.context;
  CallRequest request{module.table_ref, name, dt, std::strcmp(name, "update") == 0, false, &context};
  ++context.call_epoch;
  arm_instruction_budget(L, context);
  const int status = run_protected(L, call_function_protected, &request);
  end_call_budget(context);
  // Component handles made during the call stop working now.
  ++context.call_epoch;
  LuaCallResult result;
  if (status != LUA_OK) {
    result.ok = false;
    result.stopped = context.budget_exceeded || status == LUA_ERRMEM;
    // Cut short by the tick's time, and left within its memory: the module may run again.
    result.tick_overrun = context.budget_exceeded && context.out_of_time && context.deadline_from_tick &&
                          context.stop_reason.empty() &&
                          !(context.memory_stop_pending && module.memory.over_limits());
    result.error = status == LUA_ERRMEM && !context.budget_exceeded ? memory_refusal_text(module.memory)
                                                                    : call_error_text(L, context);
    lua_pop(L, 1);
  } else if (context.memory_stop_pending && module.memory.over_limits()) {
    // The call grew past a limit as it ended, before an instruction could settle it.
    result.ok = false;
    result.stopped = true;
    result.error = memory_refusal_text(module.memory);
  } else if (request.missing && required) {
    result.ok = false;
    result.error = std::string("module.") + name + " must be a function";
  }
  return result;
}

void LuaScriptSystem::Impl::reload_module(RuntimeRegistry& registry, const AssetMap& assets, const std::string& name,
                                          StableAssetId asset_id, const CookedAssetBlob& asset) {
  auto record = std::make_unique<LuaModule>();
  record->name = name;
  record->asset_id = asset_id;
  record->content_hash = asset.content_hash;
  record->source_uri = asset.source_uri;
  record->memory.set_limit(limits.memory_bytes);
  LuaScriptContext& context = record->context;
  context.time_limit = limits.call_time_limit;
  context.clock = limits.clock;
  record->memory.share(&pool);
  record->memory.watch(allocation_over_budget, &context, allocation_gate(context));
  record->memory.on_overdraw(stop_at_next_instruction);
  context.registry = &registry;
  context.shared = &shared;
  context.module_name = name;
  shared.assets = &assets;

  ContractRead read;
  read.module = record.get();
  const auto fail = [&] {
    for (const std::string& error : read.errors) append_error(shared.diagnostics, name, error);
    failed_content_hashes.insert(asset.content_hash);
  };

  std::string error;
  record->state = new_module_state(record->memory, context, error);
  if (!record->state) {
    read.errors.push_back(error);
    return fail();
  }
  lua_State* L = record->state.get();

  std::vector<std::uint8_t> source;
  try {
    source = script_source(asset);
  } catch (const std::exception& failure) {
    read.errors.push_back(failure.what());
    return fail();
  }
  // Text only: a precompiled chunk is refused here.
  if (luaL_loadbufferx(L, reinterpret_cast<const char*>(source.data()), source.size(), name.c_str(), "t") != LUA_OK) {
    read.errors.push_back(error_text_at(L, -1));
    return fail();
  }
  source = {};
  arm_instruction_budget(L, context);
  const int chunk_status = lua_pcall(L, 0, 1, 0);
  end_call_budget(context);
  if (chunk_status != LUA_OK) {
    read.errors.push_back(call_error_text(L, context));
    if (context.budget_exceeded || chunk_status == LUA_ERRMEM) tell_stopped(*record, read.errors.back());
    return fail();
  }
  arm_instruction_budget(L, context);
  const int contract_status = run_protected(L, lua_entry<check_module_contract>, &read, 1);
  end_call_budget(context);
  if (contract_status != LUA_OK) {
    read.errors.push_back(call_error_text(L, context));
    return fail();
  }
  if (!read.errors.empty()) return fail();

  record->table_ref = read.table_ref;
  record->schedule = std::move(read.schedule);
  record->behaviour = diagnostic_text(read.behaviour);
  if (const auto old = modules.find(name); old != modules.end()) {
    if (!old->second->stopped) call_module_function(*old->second, "shutdown", 0.0f, false);
    modules.erase(old);
  }
  call_module_function(*record, "init", 0.0f, false);
  modules[name] = std::move(record);
}

std::vector<std::uint8_t> script_source(const CookedAssetBlob& asset) {
  constexpr std::uint64_t longest_source = 1u << 20;
  if (asset.uncompressed_size > longest_source) {
    throw std::runtime_error("the script's source is " + std::to_string(asset.uncompressed_size) +
                             " bytes, more than the 1 MiB a script may be");
  }
  return decompress_cooked_asset_payload(asset);
}

}  // namespace nalvo
