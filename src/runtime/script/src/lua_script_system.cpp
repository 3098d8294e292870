/*
 * Keeps one Lua module per script asset and runs them tick by tick. refresh() brings the modules
 * in line with the assets; tick() calls each due module's update within a share of the tick's
 * time, then closes stopped states, collects garbage and applies the commands the scripts queued.
 * The modules work on one shared record, which holds events, requests, timers and script values.
 * The host takes the requests after a tick, before the next one clears the sound and asset lists.
 */
#include "nalvo/script/lua_script_system.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "module_collector.h"
#include "script_motion.h"
#include "script_queries.h"
#include "script_system_impl.h"

namespace nalvo {

namespace {

// Counted in bytes, so a name with multi-byte characters may hold fewer characters.
constexpr std::size_t max_event_name_bytes = 128;

}  // namespace

// Impl ---------------------------------------------------------------------------------------------

void LuaScriptSystem::Impl::clear() {
  // References are released while their state is still open; a stopped module has LUA_NOREF or no
  // state and is passed over.
  for (auto& [name, module] : modules) {
    if (module->state && module->table_ref != LUA_NOREF) {
      luaL_unref(module->state.get(), LUA_REGISTRYINDEX, module->table_ref);
    }
  }
  modules.clear();
  stopped_behaviours.clear();
  const AssetMap* assets = shared.assets;
  // Done before the record is replaced, while it still holds its old byte count and pool.
  set_state_bytes(shared, 0);
  shared = LuaScriptShared{};
  shared.assets = assets;
  shared.state_limit = limits.memory_bytes;
  shared.pool = &pool;
  // Sources that failed before get another try after a clear.
  failed_content_hashes.clear();
}

// Looks modules up by asset id, not by name, and also drops one whose asset is no longer a script.
// erase() returns the next entry, so the loop steps on only when nothing was erased.
void LuaScriptSystem::Impl::remove_missing_modules(const AssetMap& assets) {
  for (auto it = modules.begin(); it != modules.end();) {
    const auto found = assets.find(it->second->asset_id);
    if (found == assets.end() || found->second.kind != AssetKind::Script) {
      it = modules.erase(it);
    } else {
      ++it;
    }
  }
}

void LuaScriptSystem::Impl::refresh(RuntimeRegistry& registry, const AssetMap& assets) {
  // The pointer is kept after the call, so the map must live until another one replaces it.
  shared.assets = &assets;
  remove_missing_modules(assets);
  for (const auto& [id, asset] : assets) {
    if (asset.kind != AssetKind::Script) continue;
    const std::string& name = !asset.name.empty() ? asset.name : asset.source_uri;
    if (name.empty()) {
      append_error(shared.diagnostics, std::string(), "script asset is missing a module name");
      continue;
    }
    const auto loaded = modules.find(name);
    const bool current = loaded != modules.end() && loaded->second->content_hash == asset.content_hash;
    // A module whose content hash is unchanged keeps its running state. A hash known to fail is
    // skipped, so the same broken source is not loaded again at each refresh.
    if (!current && !failed_content_hashes.contains(asset.content_hash)) reload_module(registry, assets, name, id, asset);
  }
}

void LuaScriptSystem::Impl::tick(RuntimeRegistry& registry, float dt, const RuntimeInputFrame& input,
                                 const ScriptPhysicsQueries& queries) {
  // Requests nobody took since the last tick are dropped here. Scene requests are not among them
  // and wait until they are taken.
  shared.sound_requests.clear();
  shared.asset_requests.clear();
  shared.immediate_physics_step = false;
  shared.ui_changed = false;
  if (dt > 0.0f) shared.script_clock += dt;
  // Swapped rather than moved, so that both lists keep their room from tick to tick.
  shared.incoming_events.swap(shared.outgoing_events);
  shared.outgoing_events.clear();
  // Forgets the values of entities that have left the registry and gives their bytes back. The
  // count starts with the cost of the entity's own entry, and std::min keeps the unsigned total
  // from wrapping below zero.
  std::erase_if(shared.entity_state, [&](const auto& entry) {
    if (registry.contains(entry.first)) return false;
    std::size_t freed = state_entry_bytes(std::string(), LuaValue(false));
    for (const auto& [key, value] : entry.second) freed += state_entry_bytes(key, value);
    set_state_bytes(shared, shared.state_bytes - std::min(freed, shared.state_bytes));
    return true;
  });

  // The modules that still run share the tick's time: every one keeps an equal share for
  // itself. A stopped module keeps none.
  const auto running = static_cast<std::int64_t>(
      std::count_if(modules.begin(), modules.end(), [](const auto& entry) { return !entry.second->stopped; }));
  // At least 1, so that a tick with no running module does not divide by zero. With a limit of 8
  // ms and four modules the share is 2 ms.
  const std::chrono::nanoseconds share = limits.tick_time_limit / std::max<std::int64_t>(running, 1);
  const std::chrono::nanoseconds tick_deadline = limits.clock() + limits.tick_time_limit;
  // A state of a module stopped for the shared memory that the last tick had no time to
  // close: the others get it back before they run, in the time the tick keeps for closes.
  late_close_left = true;
  for (auto& [name, module] : modules) {
    if (!module->stopped || !module->state || !module->memory_wanted) continue;
    std::chrono::nanoseconds now = limits.clock();
    // The shares of the running modules fill almost the whole tick, so while any module runs, a
    // close here is normally past this deadline and uses up the tick's one late close. Further
    // states wait.
    close_state(*module, now, tick_deadline - share * running, true);
  }
  std::int64_t still_to_come = running;
  for (auto& [name, module] : modules) {
    LuaScriptContext& context = module->context;
    context.registry = &registry;
    context.shared = &shared;
    context.physics = queries;
    context.input = input;
    if (module->stopped) continue;
    // Counted before the due test, so a module that is not due leaves its share to those after it.
    --still_to_come;
    if (!module_due(*module, registry, shared.script_clock)) continue;
    context.tick_deadline = tick_deadline;
    // What the modules after this one keep: with four of them and a share of 2 ms, the first is
    // given a reserve of 6 ms and the last 0.
    context.tick_reserve = share * still_to_come;
    context.tick_share = share;
    const LuaCallResult result = call_module_function(*module, "update", dt, true);
    // Lifted again, so that later calls through this context are not held to a tick that has
    // passed.
    context.tick_deadline = std::chrono::nanoseconds::max();
    // An update cut short by its share of the tick fails alone; the module is stopped once it
    // has overrun in several updates in a row.
    module->tick_overruns = result.tick_overrun ? module->tick_overruns + 1 : 0;
    // Short of the limit an overrun is only reported. One update that ends in time sets the count
    // back to 0; a tick in which the module was not due leaves it as it was.
    if (result.tick_overrun && module->tick_overruns < tick_overruns_to_stop) {
      append_error(shared.diagnostics, name, result.error);
      continue;
    }
    const std::string why = result.tick_overrun
                                ? result.error + " in " + std::to_string(tick_overruns_to_stop) + " updates in a row"
                                : result.error;
    if (!result.ok) append_error(shared.diagnostics, name, why);
    // An error alone does not stop the module: it is reported and the update runs again when next
    // due.
    if (result.stopped) {
      stop_module(*module, why);
      // Stopped for the memory the scripts share: the others need it back now, not once the
      // state has waited for a tick with the time to close it, or they are stopped in turn.
      // The time the modules still to come keep is theirs; past it, the tick's one late close.
      if (module->memory.last_refusal() == LuaMemoryRefusal::SharedLimit) {
        // Stays set if the close below is refused, so the next tick tries this state before any
        // module runs.
        module->memory_wanted = true;
        std::chrono::nanoseconds now = limits.clock();
        close_state(*module, now, tick_deadline - share * still_to_come, true);
      }
    }
  }
  // Closing and collecting get at least collector_time, even when the updates have used up the
  // tick, so a tick can run past its limit by about that much.
  const std::chrono::nanoseconds housekeeping_deadline = std::max(tick_deadline, limits.clock() + limits.collector_time);
  close_stopped(housekeeping_deadline);
  collect(housekeeping_deadline);

  // Worked out before the commands are applied, from the queues as the scripts left them. Only
  // spawns, destroys, enabling and reparenting call for the hierarchy refresh and an empty overlap
  // cache.
  const bool structural_work =
      !shared.spawn_commands.empty() || !shared.destroy_commands.empty() ||
      std::any_of(shared.structural_commands.begin(), shared.structural_commands.end(), [](const LuaStructuralCommand& c) {
        return c.kind == LuaStructuralCommandKind::SetEnabled || c.kind == LuaStructuralCommandKind::Reparent;
      });
  apply_queued_commands(shared, registry);
  if (structural_work) {
    refresh_disabled_hierarchy(registry);
    shared.overlap_cache.clear();
  }
  shared.reserved_spawn_ids.clear();
  shared.reserved_spawn_paths.clear();
}

// Reports a module once; a later reason for the same module is dropped. The name falls back to the
// module's own when it has no behaviour name.
void LuaScriptSystem::Impl::tell_stopped(LuaModule& module, const std::string& why) {
  if (module.stop_told) return;
  module.stop_told = true;
  stopped_behaviours.push_back(LuaStoppedBehaviour{module.behaviour.empty() ? module.name : module.behaviour,
                                                   module.name, module.source_uri, why});
}

void LuaScriptSystem::Impl::collect(std::chrono::nanoseconds deadline) {
  // In turn from where the last tick's time ran out, so every module's garbage is reached.
  auto start = modules.lower_bound(collect_next);
  // One round at most, wrapping at the end of the map. lower_bound() also copes with a
  // collect_next that has since been removed: it gives the next name in order.
  for (std::size_t visited = 0; visited < modules.size(); ++visited, ++start) {
    if (start == modules.end()) start = modules.begin();
    LuaModule& module = *start->second;
    if (module.stopped || !collection_due(module.context)) continue;
    if (limits.clock() >= deadline) {
      collect_next = start->first;
      return;
    }
    if (collect_garbage(module.state.get(), module.context, deadline) == CollectionOutcome::WeakKeys) {
      append_error(shared.diagnostics, module.name, weak_keys_message);
      stop_module(module, weak_keys_message);
    }
  }
  // The round was finished, so the next tick starts from the first module again.
  collect_next.clear();
}

// Only marks the module. Its state stays open until close_state() finds time for it, and clear()
// skips the table reference because it is LUA_NOREF.
void LuaScriptSystem::Impl::stop_module(LuaModule& module, const std::string& why) {
  tell_stopped(module, why);
  module.stopped = true;
  module.table_ref = LUA_NOREF;
}

void LuaScriptSystem::Impl::close_stopped(std::chrono::nanoseconds deadline) {
  // A state that has waited a second for a tick with the time is closed in whatever tick
  // that is, one a tick.
  constexpr int longest_wait = 60;
  // Zero means not read yet, so the clock is read only when there is a state to close.
  std::chrono::nanoseconds now{};
  for (auto& [name, module] : modules) {
    if (!module->stopped || !module->state) continue;
    if (now == std::chrono::nanoseconds{}) now = limits.clock();
    // Each refusal adds one to close_wait; from 60 on the close counts as urgent and may use the
    // late close.
    if (close_state(*module, now, deadline, module->memory_wanted || module->close_wait >= longest_wait)) continue;
    ++module->close_wait;
  }
}

// Returns false when the state stays open. An urgent close may pass the deadline, but only once
// per tick, as late_close_left is shared by all callers.
bool LuaScriptSystem::Impl::close_state(LuaModule& module, std::chrono::nanoseconds& now,
                                        std::chrono::nanoseconds deadline, bool urgent) {
  // Closing frees every object of the state at once, about 20 ns an object, so a state near
  // its object limit takes 5 ms.
  constexpr std::chrono::nanoseconds per_object{25};
  // An estimate: 40,000 objects count as 1 ms.
  const auto cost = per_object * static_cast<std::int64_t>(module.memory.objects());
  if (now + cost > deadline) {
    if (!urgent || !late_close_left) return false;
    late_close_left = false;
  }
  // The state goes first, because closing it still hands memory back; the slabs are released after
  // that.
  module.state.reset();
  module.memory.release_slabs();
  // Moved on by the estimate instead of reading the clock again, so several closes in one pass add
  // up against the deadline.
  now += cost;
  return true;
}

bool module_due(LuaModule& module, const RuntimeRegistry& registry, double clock) {
  LuaSystemSchedule& schedule = module.schedule;
  if (schedule.interval_seconds > 0.0) {
    // The small tolerance lets an update run on time when the summed clock falls just short of it.
    if (clock + 1e-9 < schedule.next_update_seconds) return false;
    if (schedule.next_update_seconds <= 0.0) {
      // The first update runs at once and the interval counts from there.
      schedule.next_update_seconds = clock + schedule.interval_seconds;
    } else {
      // Skips missed updates instead of catching up, yet stays on the original grid. With next
      // 1.0, interval 0.5 and clock 2.2, floor(2.4) + 1 = 3 steps lead to 2.5. Within the
      // tolerance the sum can be 0, hence the minimum of 1.
      const double missed = std::floor((clock - schedule.next_update_seconds) / schedule.interval_seconds) + 1.0;
      schedule.next_update_seconds += schedule.interval_seconds * std::max(missed, 1.0);
    }
  }
  // Tested after the schedule has moved on, so a module whose query matches no entity waits a full
  // interval before the next look.
  if (schedule.query) return first_query_match(registry, *schedule.query).has_value();
  return true;
}

// Public ---------------------------------------------------------------------------------------------

LuaScriptSystem::LuaScriptSystem() : LuaScriptSystem(LuaScriptLimits{}) {}
LuaScriptSystem::LuaScriptSystem(LuaScriptLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
// Defaulted here, where Impl is a complete type, as the owning pointer needs to delete it.
LuaScriptSystem::~LuaScriptSystem() = default;
// The source is left without an Impl, so it can only be assigned to or destroyed.
LuaScriptSystem::LuaScriptSystem(LuaScriptSystem&&) noexcept = default;
LuaScriptSystem& LuaScriptSystem::operator=(LuaScriptSystem&&) noexcept = default;

void LuaScriptSystem::load_snapshot(RuntimeRegistry& registry, const AssetMap& assets) {
  impl_->clear();
  impl_->refresh(registry, assets);
}

// The patch itself is not read: refresh() finds changed scripts by their content hashes, and
// unchanged modules keep their state. The overlap cache and the disabled hierarchy are renewed
// because entities may have changed.
void LuaScriptSystem::apply_patch(RuntimeRegistry& registry, const AssetMap& assets, const LiveEditPatch&) {
  impl_->shared.overlap_cache.clear();
  impl_->refresh(registry, assets);
  refresh_disabled_hierarchy(registry);
}

void LuaScriptSystem::reset(RuntimeRegistry& registry, const AssetMap& assets) {
  // Must come before clear(), which drops the modules and the shared record.
  undo_script_effects(registry);
  impl_->clear();
  impl_->refresh(registry, assets);
}

void LuaScriptSystem::tick(RuntimeRegistry& registry, float delta_seconds, const RuntimeInputFrame& input,
                           const ScriptPhysicsQueries& queries) {
  impl_->tick(registry, delta_seconds, input, queries);
}

bool LuaScriptSystem::has_modules() const { return !impl_->modules.empty(); }

const std::vector<LuaScriptDiagnostic>& LuaScriptSystem::diagnostics() const { return impl_->shared.diagnostics; }

// Each take leaves an empty list behind, so a request is handed out once.
std::vector<LuaSoundRequest> LuaScriptSystem::take_sound_requests() { return std::exchange(impl_->shared.sound_requests, {}); }
std::vector<LuaAssetRequest> LuaScriptSystem::take_asset_requests() { return std::exchange(impl_->shared.asset_requests, {}); }
std::vector<LuaSceneRequest> LuaScriptSystem::take_scene_requests() { return std::exchange(impl_->shared.scene_requests, {}); }
std::vector<LuaStoppedBehaviour> LuaScriptSystem::take_stopped_behaviours() {
  return std::exchange(impl_->stopped_behaviours, {});
}
LuaEntityMutations LuaScriptSystem::take_entity_mutations() { return std::exchange(impl_->shared.mutations, {}); }
bool LuaScriptSystem::consume_immediate_physics_step_request() { return std::exchange(impl_->shared.immediate_physics_step, false); }
bool LuaScriptSystem::consume_ui_changed() { return std::exchange(impl_->shared.ui_changed, false); }

// Empty and overlong names are dropped without a diagnostic. The event joins the outgoing list,
// which the next tick() swaps in as incoming, so scripts can see it in that tick.
void LuaScriptSystem::queue_event(std::string name, StableEntityId target, LuaValue value) {
  if (name.empty() || name.size() > max_event_name_bytes) return;
  impl_->shared.outgoing_events.push_back(LuaEvent{std::move(name), StableEntityId{}, target, std::move(value)});
}

// Copies the values kept on the C++ side. What a script holds in its own Lua variables is not
// included, nor are waiting events and requests.
LuaNativeState LuaScriptSystem::capture_native_state() const {
  const LuaScriptShared& shared = impl_->shared;
  LuaNativeState state;
  state.world_values = shared.shared_state;
  state.entity_values = shared.entity_state;
  state.timers = shared.timers;
  state.input_offsets = shared.input_offsets;
  state.elapsed_seconds = shared.script_clock;
  state.spawn_counter = shared.spawn_counter;
  for (const auto& [name, module] : impl_->modules) {
    state.module_random_states[name] = module->context.random_state;
    state.module_next_update_seconds[name] = module->schedule.next_update_seconds;
  }
  return state;
}

// Expects the modules to be loaded already: entries for unknown names are ignored, and a module
// without an entry keeps its present random state and schedule.
void LuaScriptSystem::restore_native_state(const LuaNativeState& state) {
  LuaScriptShared& shared = impl_->shared;
  shared.script_clock = state.elapsed_seconds;
  shared.spawn_counter = state.spawn_counter;
  shared.input_offsets = state.input_offsets;
  shared.shared_state = state.world_values;
  shared.entity_state = state.entity_values;
  shared.timers = state.timers;
  // Recounted from the restored containers, so it has to follow their assignment; the old total
  // belonged to the values just replaced.
  set_state_bytes(shared, count_state_bytes(shared));
  for (auto& [name, module] : impl_->modules) {
    if (const auto random = state.module_random_states.find(name); random != state.module_random_states.end()) {
      module->context.random_state = random->second;
    }
    if (const auto next = state.module_next_update_seconds.find(name); next != state.module_next_update_seconds.end()) {
      module->schedule.next_update_seconds = next->second;
    }
  }
}

}  // namespace nalvo
