#pragma once

// The objects scripts hold: entity handles (an id only), live component handles for
// RuntimeTransform and AudioSource, the world object whose methods are the scripting API,
// and the iterators of queries, views, children and events. Scripts never see a native
// pointer; every metatable hides itself from getmetatable.

#include <lua.hpp>

#include <cstddef>
#include <vector>

#include "nalvo/registry/entity.h"
#include "script_context.h"

namespace nalvo {

// Registers the metatables and the world method table in a fresh state. Raises on a memory
// error, so it runs inside a protected call.
void register_script_metatables(lua_State* L);

// A new world object wrapping the context.
void push_world_object(lua_State* L, LuaScriptContext* context);

// A handle on the entity's live component, usable only during the current module call.
void push_transform_handle(lua_State* L, const LuaScriptContext& context, ecs::Entity entity, bool writable);
void push_audio_source_handle(lua_State* L, const LuaScriptContext& context, ecs::Entity entity, bool writable);

// The typed view of an authored Script component: `module` and one key per property.
void push_script_table(lua_State* L, const LuaScriptContext& context, const Script& script);

// Iterators: each pushes its userdata (empty) with its metatable and returns its payload to
// fill; `push_iterator_function` then replaces the userdata on top with the step function
// that has it as its only upvalue.
struct EntityIteratorData {
  std::vector<StableEntityId> ids;
  std::size_t next = 0;
};
struct ViewIteratorData {
  LuaScriptContext* context = nullptr;
  std::vector<ScriptComponent> names;
  std::vector<StableEntityId> ids;
  // The handle each id had when the view was made, so that a step need not look the id up;
  // a step checks that the handle still names that id (an iterator may be kept and resumed
  // after entities were destroyed or the registry rebuilt) and looks it up only when not.
  std::vector<ecs::Entity> entities;
  std::size_t next = 0;
};
struct EventIteratorData {
  std::vector<LuaEvent> events;
  std::size_t next = 0;
};
EntityIteratorData& new_entity_iterator(lua_State* L);
ViewIteratorData& new_view_iterator(lua_State* L);
EventIteratorData& new_event_iterator(lua_State* L);
void push_entity_iterator_function(lua_State* L);
void push_view_iterator_function(lua_State* L);
void push_event_iterator_function(lua_State* L);

// The world methods of each family, null-terminated.
extern const luaL_Reg world_entity_methods[];
extern const luaL_Reg world_transform_methods[];
extern const luaL_Reg world_physics_methods[];
extern const luaL_Reg world_media_methods[];
extern const luaL_Reg world_query_methods[];
extern const luaL_Reg world_state_methods[];

// Every method name of the world object, as registered.
std::vector<std::string> registered_world_method_names();
// "world:translate" for a world method's function, "RuntimeTransform:translate" for a
// handle method's; null for any other function.
const char* script_call_name(lua_CFunction function);

}  // namespace nalvo
