#include "script_objects.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "lua_bridge.h"

namespace nalvo {

namespace {

struct ComponentHandle {
  ecs::Entity entity;
  std::uint64_t epoch;
  bool writable;
};

const luaL_Reg* const method_families[] = {world_query_methods,     world_entity_methods, world_transform_methods,
                                           world_physics_methods,   world_media_methods,  world_state_methods};

// The key of an __index or __newindex call as text for messages.
std::string_view key_text(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING || lua_type(L, index) == LUA_TNUMBER) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return {text, length};
  }
  return luaL_typename(L, index);
}

// Entities -----------------------------------------------------------------------------------------

int entity_index(lua_State* L, LuaScriptContext& context) {
  const StableEntityId id{*static_cast<std::uint64_t*>(check_object(L, 1, ScriptObject::Entity))};
  const std::string_view key = key_text(L, 2);
  RuntimeRegistry* registry = context.registry;
  if (key == "id") {
    lua_pushinteger(L, static_cast<lua_Integer>(id.value));
  } else if (key == "path") {
    bool found = false;
    if (registry != nullptr) {
      if (std::optional<std::string> path = registry->entity_path(id)) {
        context.scratch = std::move(*path);
        found = true;
      }
    }
    if (found) {
      lua_pushlstring(L, context.scratch.data(), context.scratch.size());
    } else {
      lua_pushnil(L);
    }
  } else if (key == "name") {
    const Name* name = registry != nullptr ? registry->try_get<Name>(id) : nullptr;
    if (name != nullptr) {
      lua_pushlstring(L, name->value.data(), name->value.size());
    } else {
      lua_pushnil(L);
    }
  } else if (key == "parent") {
    const std::optional<StableEntityId> parent = registry != nullptr ? registry->parent(id) : std::nullopt;
    if (parent) {
      push_entity(L, *parent);
    } else {
      lua_pushnil(L);
    }
  } else if (key == "enabled") {
    lua_pushboolean(L, registry != nullptr && registry->enabled_in_hierarchy(id));
  } else if (key == "enabled_self") {
    lua_pushboolean(L, registry != nullptr && registry->locally_enabled(id));
  } else {
    script_error("unknown Entity field '" + std::string(key) + "'");
  }
  return 1;
}

// Component handles ---------------------------------------------------------------------------------

template <typename T>
T* live_component(const LuaScriptContext& context, const ComponentHandle& handle) {
  if (handle.epoch != context.call_epoch || context.registry == nullptr) return nullptr;
  return context.registry->entt_registry().try_get<T>(handle.entity);
}

template <typename T>
T& checked_component(const LuaScriptContext& context, const ComponentHandle& handle, const char* invalid_message) {
  T* component = live_component<T>(context, handle);
  if (component == nullptr) script_error(invalid_message);
  return *component;
}

constexpr const char* transform_invalid = "RuntimeTransform component is no longer valid";
constexpr const char* transform_not_declared = "RuntimeTransform was not declared in schema.writes";
constexpr const char* audio_invalid = "AudioSource component is no longer valid";
constexpr const char* audio_not_declared = "AudioSource was not declared in schema.writes";

ComponentHandle& transform_handle_at(lua_State* L, int index) {
  return *static_cast<ComponentHandle*>(check_object(L, index, ScriptObject::RuntimeTransform));
}

// The component behind a handle the script changes: the write must have been declared, and
// the component must still be there.
template <typename T>
T& writable_component(const LuaScriptContext& context, const ComponentHandle& handle, const char* not_declared,
                      const char* invalid_message) {
  if (!handle.writable) script_error(not_declared);
  return checked_component<T>(context, handle, invalid_message);
}

// A handle method's three numbers, arguments 2 to 4, read before the handle is checked.
std::array<float, 3> three_numbers(lua_State* L) {
  const float x = finite_argument(L, 2, "x");
  const float y = finite_argument(L, 3, "y");
  const float z = finite_argument(L, 4, "z");
  return {x, y, z};
}

// A number written into a component field: finite as a float, and never a zero scale.
float field_number(lua_State* L, const char* component, std::string_view key, bool scale) {
  const lua_Number value = luaL_checknumber(L, 3);
  if (!finite_as_float(value)) {
    script_error(std::string(component) + "." + std::string(key) + " must be a finite number, not " +
                 number_text(value));
  }
  const float stored = static_cast<float>(value);
  if (scale && stored == 0.0f) script_error(std::string(component) + "." + std::string(key) + " must not be zero");
  return stored;
}

int transform_translate(lua_State* L, LuaScriptContext& context) {
  ComponentHandle& handle = transform_handle_at(L, 1);
  const std::array<float, 3> delta = three_numbers(L);
  RuntimeTransform& t = writable_component<RuntimeTransform>(context, handle, transform_not_declared, transform_invalid);
  std::array<float, 3> moved = t.translation;
  for (std::size_t i = 0; i < 3; ++i) moved[i] += delta[i];
  if (!std::isfinite(moved[0]) || !std::isfinite(moved[1]) || !std::isfinite(moved[2])) {
    script_error("RuntimeTransform:translate: the translation would no longer be finite");
  }
  t.translation = moved;
  return 0;
}

int transform_rotate(lua_State* L, LuaScriptContext& context) {
  ComponentHandle& handle = transform_handle_at(L, 1);
  const auto [x, y, z] = three_numbers(L);
  RuntimeTransform& t = writable_component<RuntimeTransform>(context, handle, transform_not_declared, transform_invalid);
  const Quat current{t.rotation[0], t.rotation[1], t.rotation[2], t.rotation[3]};
  const Quat rotated = quat_normalize(quat_multiply(current, quaternion_from_euler_degrees(x, y, z)));
  t.rotation = {rotated.w, rotated.x, rotated.y, rotated.z};
  return 0;
}

int transform_index(lua_State* L, LuaScriptContext& context) {
  ComponentHandle& handle = transform_handle_at(L, 1);
  const std::string_view key = key_text(L, 2);
  const RuntimeTransform& t = checked_component<RuntimeTransform>(context, handle, transform_invalid);
  static constexpr std::string_view translation_keys[] = {"translation_x", "translation_y", "translation_z"};
  static constexpr std::string_view scale_keys[] = {"scale_x", "scale_y", "scale_z"};
  static constexpr std::string_view rotation_keys[] = {"rotation_w", "rotation_x", "rotation_y", "rotation_z"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (key == translation_keys[i]) return lua_pushnumber(L, t.translation[i]), 1;
    if (key == scale_keys[i]) return lua_pushnumber(L, t.scale[i]), 1;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (key == rotation_keys[i]) return lua_pushnumber(L, t.rotation[i]), 1;
  }
  if (key == "translate") return lua_pushcfunction(L, lua_entry<transform_translate>), 1;
  if (key == "rotate") return lua_pushcfunction(L, lua_entry<transform_rotate>), 1;
  script_error("unknown RuntimeTransform field '" + std::string(key) + "'");
}

int transform_newindex(lua_State* L, LuaScriptContext& context) {
  ComponentHandle& handle = transform_handle_at(L, 1);
  const std::string_view key = key_text(L, 2);
  writable_component<RuntimeTransform>(context, handle, transform_not_declared, transform_invalid);
  static constexpr std::string_view translation_keys[] = {"translation_x", "translation_y", "translation_z"};
  static constexpr std::string_view scale_keys[] = {"scale_x", "scale_y", "scale_z"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (key == translation_keys[i] || key == scale_keys[i]) {
      const float value = field_number(L, "RuntimeTransform", key, key == scale_keys[i]);
      RuntimeTransform& t = checked_component<RuntimeTransform>(context, handle, transform_invalid);
      (key == translation_keys[i] ? t.translation : t.scale)[i] = value;
      return 0;
    }
  }
  script_error("unknown writable RuntimeTransform field '" + std::string(key) + "'");
}

ComponentHandle& audio_handle_at(lua_State* L, int index) {
  return *static_cast<ComponentHandle*>(check_object(L, index, ScriptObject::AudioSource));
}

int audio_source_index(lua_State* L, LuaScriptContext& context) {
  ComponentHandle& handle = audio_handle_at(L, 1);
  const std::string_view key = key_text(L, 2);
  const AudioSource& a = checked_component<AudioSource>(context, handle, audio_invalid);
  if (key == "asset_id") {
    lua_pushinteger(L, static_cast<lua_Integer>(a.asset_id.value));
  } else if (key == "volume") {
    lua_pushnumber(L, a.volume);
  } else if (key == "loop") {
    lua_pushboolean(L, a.loop);
  } else if (key == "autoplay") {
    lua_pushboolean(L, a.autoplay);
  } else if (key == "playing") {
    lua_pushboolean(L, a.playing);
  } else {
    script_error("unknown AudioSource field '" + std::string(key) + "'");
  }
  return 1;
}

int audio_source_newindex(lua_State* L, LuaScriptContext& context) {
  ComponentHandle& handle = audio_handle_at(L, 1);
  const std::string_view key = key_text(L, 2);
  writable_component<AudioSource>(context, handle, audio_not_declared, audio_invalid);
  if (key == "volume") {
    const float value = field_number(L, "AudioSource", key, false);
    checked_component<AudioSource>(context, handle, audio_invalid).volume = value;
    return 0;
  }
  const bool flag = lua_toboolean(L, 3) != 0;
  AudioSource& a = checked_component<AudioSource>(context, handle, audio_invalid);
  if (key == "loop") {
    a.loop = flag;
  } else if (key == "autoplay") {
    a.autoplay = flag;
    a.playing = flag;
  } else if (key == "playing") {
    a.playing = flag;
  } else {
    script_error("unknown writable AudioSource field '" + std::string(key) + "'");
  }
  return 0;
}

// World ----------------------------------------------------------------------------------------------

// The world's methods are a plain table that Lua indexes without a native call; this is
// the table's own __index, reached only for a name that is not a method.
int unknown_world_field(lua_State* L) {
  lua_pushfstring(L, "unknown World field '%s'", key_text(L, 2).data());
  return lua_error(L);
}

// Iterators ---------------------------------------------------------------------------------------------

template <typename T>
T& new_iterator(lua_State* L, ScriptObject kind) {
  void* memory = lua_newuserdatauv(L, sizeof(T), 0);
  T* data = new (memory) T();
  set_object_metatable(L, kind);
  return *data;
}

template <typename T>
int iterator_gc(lua_State* L) {
  static_cast<T*>(lua_touserdata(L, 1))->~T();
  return 0;
}

template <typename T>
T& iterator_upvalue(lua_State* L) {
  return *static_cast<T*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int entity_iterator_next(lua_State* L) {
  EntityIteratorData& it = iterator_upvalue<EntityIteratorData>(L);
  if (it.next >= it.ids.size()) return 0;
  push_entity(L, it.ids[it.next++]);
  return 1;
}

int event_iterator_next(lua_State* L) {
  EventIteratorData& it = iterator_upvalue<EventIteratorData>(L);
  if (it.next >= it.events.size()) return 0;
  const LuaEvent& event = it.events[it.next++];
  lua_createtable(L, 0, 4);
  lua_pushlstring(L, event.name.data(), event.name.size());
  lua_setfield(L, -2, "name");
  if (event.source.value != 0) {
    push_entity(L, event.source);
    lua_setfield(L, -2, "source");
  }
  if (event.target.value != 0) {
    push_entity(L, event.target);
    lua_setfield(L, -2, "target");
  }
  if (event.value) {
    push_lua_value(L, *event.value);
    lua_setfield(L, -2, "value");
  }
  return 1;
}

// The script-visible numbers of a playback, copied out of the registry before anything is
// pushed: a garbage collection step during a push may run script finalizers that change the
// component's storage.
struct AnimationView {
  std::uint32_t start_frame, end_frame;
  float frames_per_second, elapsed_seconds;
  bool loop, playing, clip_range_enabled;
  std::uint32_t clip_start_frame, clip_end_frame;
  float speed, transition_alpha;
};

AnimationView animation_view(const AnimationPlayback& p) {
  float alpha = 1.0f;
  if (p.fade_duration_seconds > 0.0f) alpha = std::clamp(p.fade_elapsed_seconds / p.fade_duration_seconds, 0.0f, 1.0f);
  return {p.start_frame,        p.end_frame,       p.frames_per_second, p.elapsed_seconds,
          p.loop,               p.playing,         p.clip_range_enabled, p.clip_start_frame,
          p.clip_end_frame,     p.speed,           alpha};
}

// `clip` (empty for none) is pushed first, so its bytes are copied before any collection.
void push_animation_table(lua_State* L, const AnimationView& p, const std::string& clip) {
  const bool has_clip = !clip.empty();
  if (has_clip) lua_pushlstring(L, clip.data(), clip.size());
  lua_createtable(L, 0, 12);
  if (has_clip) {
    lua_rotate(L, -2, 1);  // table below, clip on top
    lua_setfield(L, -2, "clip");
  }
  set_integer_field(L, "start_frame", p.start_frame);
  set_integer_field(L, "end_frame", p.end_frame);
  set_number_field(L, "frames_per_second", p.frames_per_second);
  set_number_field(L, "elapsed_seconds", p.elapsed_seconds);
  set_boolean_field(L, "loop", p.loop);
  set_boolean_field(L, "playing", p.playing);
  set_boolean_field(L, "clip_range_enabled", p.clip_range_enabled);
  if (p.clip_range_enabled) {
    set_integer_field(L, "clip_start_frame", p.clip_start_frame);
    set_integer_field(L, "clip_end_frame", p.clip_end_frame);
  }
  set_number_field(L, "speed", p.speed);
  set_number_field(L, "transition_alpha", p.transition_alpha);
}

void push_number_pair(lua_State* L, float first, float second) {
  lua_createtable(L, 2, 0);
  lua_pushnumber(L, first);
  lua_rawseti(L, -2, 1);
  lua_pushnumber(L, second);
  lua_rawseti(L, -2, 2);
}

void push_uv_table(lua_State* L, const RuntimeUvAnimation uv) {
  lua_createtable(L, 0, 6);
  push_number_pair(L, uv.offset[0], uv.offset[1]);
  lua_setfield(L, -2, "offset");
  push_number_pair(L, uv.scale[0], uv.scale[1]);
  lua_setfield(L, -2, "scale");
  set_number_field(L, "rotation_degrees", static_cast<double>(uv.rotation_radians) * 57.29577951308232);
  const float elapsed = std::max({uv.offset_elapsed_seconds[0], uv.offset_elapsed_seconds[1], uv.scale_elapsed_seconds[0],
                                  uv.scale_elapsed_seconds[1], uv.rotation_elapsed_seconds});
  const float duration = std::max({uv.offset_duration_seconds[0], uv.offset_duration_seconds[1],
                                   uv.scale_duration_seconds[0], uv.scale_duration_seconds[1],
                                   uv.rotation_duration_seconds});
  set_number_field(L, "elapsed_seconds", elapsed);
  set_number_field(L, "duration_seconds", duration);
  set_boolean_field(L, "playing", uv.playing);
}

int view_next(lua_State* L, LuaScriptContext& context) {
  ViewIteratorData& it = iterator_upvalue<ViewIteratorData>(L);
  if (context.registry == nullptr) return 0;
  ecs::Registry& r = context.registry->entt_registry();
  while (it.next < it.ids.size()) {
    const std::size_t position = it.next++;
    const StableEntityId id = it.ids[position];
    std::optional<ecs::Entity> entity = it.entities[position];
    const StableIdComponent* named = r.valid(*entity) ? r.try_get<StableIdComponent>(*entity) : nullptr;
    if (named == nullptr || named->id != id) entity = context.registry->entt_entity(id);
    if (!entity || r.all_of<RuntimeDisabledInHierarchy>(*entity)) continue;
    bool complete = true;
    for (ScriptComponent name : it.names) complete = complete && entity_has_component(r, *entity, name);
    if (!complete) continue;
    if (!lua_checkstack(L, static_cast<int>(it.names.size()) + 4)) script_error("stack overflow");
    push_entity(L, id);
    for (ScriptComponent name : it.names) {
      switch (name) {
        case ScriptComponent::Script:
          push_script_table(L, context, r.get<Script>(*entity));
          break;
        case ScriptComponent::RuntimeTransform:
          push_transform_handle(L, context, *entity, context.writes(ScriptComponent::RuntimeTransform));
          break;
        case ScriptComponent::AudioSource:
          push_audio_source_handle(L, context, *entity, context.writes(ScriptComponent::AudioSource));
          break;
        case ScriptComponent::AnimationPlayback: {
          const AnimationPlayback& playback = r.get<AnimationPlayback>(*entity);
          const AnimationView view = animation_view(playback);
          context.scratch = playback.clip;
          push_animation_table(L, view, context.scratch);
          break;
        }
        default:
          push_uv_table(L, r.get<RuntimeUvAnimation>(*entity));
          break;
      }
    }
    return static_cast<int>(it.names.size()) + 1;
  }
  return 0;
}

// Registers the kind's metatable under its name and remembers it in the state's context.
void new_metatable(lua_State* L, ScriptObject kind) {
  luaL_newmetatable(L, object_metatable_name(kind));
  // getmetatable on a script object answers false: scripts cannot reach the native
  // metamethods (a second __gc call would free an iterator twice).
  set_boolean_field(L, "__metatable", false);
  LuaScriptContext& context = context_of(L);
  context.object_metatables[static_cast<std::size_t>(kind)] = lua_topointer(L, -1);
  lua_pushvalue(L, -1);
  context.object_metatable_refs[static_cast<std::size_t>(kind)] = luaL_ref(L, LUA_REGISTRYINDEX);
}

void set_method(lua_State* L, const char* name, lua_CFunction function) {
  lua_pushcfunction(L, function);
  lua_setfield(L, -2, name);
}

}  // namespace

// Public --------------------------------------------------------------------------------------------------

void register_script_metatables(lua_State* L) {
  new_metatable(L, ScriptObject::Entity);
  set_method(L, "__index", lua_entry<entity_index>);
  lua_pop(L, 1);

  new_metatable(L, ScriptObject::RuntimeTransform);
  set_method(L, "__index", lua_entry<transform_index>);
  set_method(L, "__newindex", lua_entry<transform_newindex>);
  lua_pop(L, 1);

  new_metatable(L, ScriptObject::AudioSource);
  set_method(L, "__index", lua_entry<audio_source_index>);
  set_method(L, "__newindex", lua_entry<audio_source_newindex>);
  lua_pop(L, 1);

  new_metatable(L, ScriptObject::World);
  lua_newtable(L);
  for (const luaL_Reg* family : method_families) {
    for (const luaL_Reg* method = family; method->name != nullptr; ++method) set_method(L, method->name, method->func);
  }
  lua_createtable(L, 0, 1);
  set_method(L, "__index", unknown_world_field);
  lua_setmetatable(L, -2);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);

  new_metatable(L, ScriptObject::ViewIterator);
  set_method(L, "__gc", iterator_gc<ViewIteratorData>);
  lua_pop(L, 1);
  new_metatable(L, ScriptObject::EntityIterator);
  set_method(L, "__gc", iterator_gc<EntityIteratorData>);
  lua_pop(L, 1);
  new_metatable(L, ScriptObject::EventIterator);
  set_method(L, "__gc", iterator_gc<EventIteratorData>);
  lua_pop(L, 1);
}

void push_world_object(lua_State* L, LuaScriptContext* context) {
  if (context->world_object_ref != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, context->world_object_ref);
    return;
  }
  auto** payload = static_cast<LuaScriptContext**>(lua_newuserdatauv(L, sizeof(LuaScriptContext*), 0));
  *payload = context;
  set_object_metatable(L, ScriptObject::World);
  lua_pushvalue(L, -1);
  context->world_object_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  context->world_object = payload;
}

void push_transform_handle(lua_State* L, const LuaScriptContext& context, ecs::Entity entity, bool writable) {
  auto* handle = static_cast<ComponentHandle*>(lua_newuserdatauv(L, sizeof(ComponentHandle), 0));
  *handle = ComponentHandle{entity, context.call_epoch, writable};
  set_object_metatable(L, ScriptObject::RuntimeTransform);
}

void push_audio_source_handle(lua_State* L, const LuaScriptContext& context, ecs::Entity entity, bool writable) {
  auto* handle = static_cast<ComponentHandle*>(lua_newuserdatauv(L, sizeof(ComponentHandle), 0));
  *handle = ComponentHandle{entity, context.call_epoch, writable};
  set_object_metatable(L, ScriptObject::AudioSource);
}

void push_script_table(lua_State* L, const LuaScriptContext& context, const Script& script) {
  lua_createtable(L, 0, static_cast<int>(script.properties.size()) + 1);
  for (const ScriptProperty& property : script.properties) {
    lua_pushlstring(L, property.name.data(), property.name.size());
    if (property.kind == "number") {
      lua_pushnumber(L, std::strtof(property.value.c_str(), nullptr));
    } else if (property.kind == "bool") {
      lua_pushboolean(L, property.value == "true" || property.value == "1");
    } else {
      lua_pushlstring(L, property.value.data(), property.value.size());
    }
    lua_rawset(L, -3);
  }
  (void)context;
  lua_pushlstring(L, script.module.data(), script.module.size());
  lua_setfield(L, -2, "module");
}

EntityIteratorData& new_entity_iterator(lua_State* L) {
  return new_iterator<EntityIteratorData>(L, ScriptObject::EntityIterator);
}
ViewIteratorData& new_view_iterator(lua_State* L) { return new_iterator<ViewIteratorData>(L, ScriptObject::ViewIterator); }
EventIteratorData& new_event_iterator(lua_State* L) {
  return new_iterator<EventIteratorData>(L, ScriptObject::EventIterator);
}

void push_entity_iterator_function(lua_State* L) { lua_pushcclosure(L, entity_iterator_next, 1); }
void push_view_iterator_function(lua_State* L) { lua_pushcclosure(L, lua_entry<view_next>, 1); }
void push_event_iterator_function(lua_State* L) { lua_pushcclosure(L, event_iterator_next, 1); }

const char* script_call_name(lua_CFunction function) {
  if (function == nullptr) return nullptr;
  if (function == lua_entry<transform_translate>) return "RuntimeTransform:translate";
  if (function == lua_entry<transform_rotate>) return "RuntimeTransform:rotate";
  // Built once: the qualified names, in the order of the families.
  static const std::vector<std::pair<lua_CFunction, std::string>> names = [] {
    std::vector<std::pair<lua_CFunction, std::string>> all;
    for (const luaL_Reg* family : method_families) {
      for (const luaL_Reg* method = family; method->name != nullptr; ++method) {
        all.emplace_back(method->func, std::string("world:") + method->name);
      }
    }
    return all;
  }();
  for (const auto& [candidate, name] : names) {
    if (candidate == function) return name.c_str();
  }
  return nullptr;
}

std::vector<std::string> registered_world_method_names() {
  std::vector<std::string> names;
  for (const luaL_Reg* family : method_families) {
    for (const luaL_Reg* method = family; method->name != nullptr; ++method) names.emplace_back(method->name);
  }
  return names;
}

}  // namespace nalvo
