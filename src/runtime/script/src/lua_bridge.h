#pragma once

// How native functions meet Lua. The interpreter is C and raises errors with longjmp, which
// must never cross a live C++ object. So every native function is an `Impl` run through
// `lua_entry`/`world_entry`: script errors are thrown as ScriptError (or std::bad_alloc) and
// turned into Lua errors only after the C++ frames are gone, and an Impl makes Lua calls
// that can raise (argument checks, pushes that allocate) only while it holds no object with
// a destructor; working text lives in the context instead.

#include <lua.hpp>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "nalvo/world/stable_id.h"
#include "nalvo/world/transform_math.h"
#include "script_context.h"

namespace nalvo {

inline constexpr const char* entity_metatable = "nalvo.Entity";
inline constexpr const char* transform_metatable = "nalvo.RuntimeTransform";
inline constexpr const char* audio_source_metatable = "nalvo.AudioSource";
inline constexpr const char* world_metatable = "nalvo.World";
inline constexpr const char* view_iterator_metatable = "nalvo.ViewIterator";
inline constexpr const char* entity_iterator_metatable = "nalvo.EntityIterator";
inline constexpr const char* event_iterator_metatable = "nalvo.EventIterator";

// The registry name of the kind's metatable.
const char* object_metatable_name(ScriptObject kind) noexcept;
// The payload of the userdata at `index` when it carries the kind's metatable, else null.
void* test_object(lua_State* L, int index, ScriptObject kind) noexcept;
// As test_object, raising the standard argument error ("nalvo.Entity expected, got ...").
void* check_object(lua_State* L, int index, ScriptObject kind);
// Gives the value on top of the stack the kind's metatable.
void set_object_metatable(lua_State* L, ScriptObject kind);

class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void script_error(const std::string& message) { throw ScriptError(message); }

using ContextImpl = int (*)(lua_State*, LuaScriptContext&);

// Raises the context's error text as a plain Lua string error (never returns).
int raise_context_error(lua_State* L, LuaScriptContext& context);
// Stores the message of the exception being handled in the context (never throws).
void capture_exception(LuaScriptContext& context) noexcept;

// A native function whose context comes from the state's extra space.
template <ContextImpl Impl>
int lua_entry(lua_State* L) {
  LuaScriptContext& context = context_of(L);
  int results = 0;
  bool failed = false;
  try {
    results = Impl(L, context);
  } catch (...) {
    capture_exception(context);
    failed = true;
  }
  if (failed) return raise_context_error(L, context);
  return results;
}

// Native work of a world method (entities visited, entries copied), charged against the
// running call before it is done; throws the budget's error once the budget is spent.
void charge_native_work(LuaScriptContext& context, std::int64_t units);
// Bytes a world method leaves outside the state until the tick applies or drops them
// (events, spawns, queued changes and requests), held against what one update may queue;
// throws "<method>: one update may queue at most 8 MiB ..." beyond it.
inline constexpr std::size_t queued_bytes_per_update = 8u << 20;
void charge_queued_bytes(LuaScriptContext& context, std::size_t bytes, const char* method);
// What a world call's text arguments cost to copy, hash or compare: charged before the
// method runs.
void charge_text_arguments(lua_State* L);
// A walk over every entity of the registry (a search, a query, the children of an entity).
void charge_entity_walk(LuaScriptContext& context);

// A world method: argument 1 must be the world object, whose context it works on. The
// state's own world object, which nearly every call passes, is known by its address.
template <ContextImpl Impl>
int world_entry(lua_State* L) {
  charge_text_arguments(L);
  LuaScriptContext& own = context_of(L);
  void* world = lua_touserdata(L, 1);
  if (world == nullptr || world != own.world_object) world = check_object(L, 1, ScriptObject::World);
  LuaScriptContext* context = *static_cast<LuaScriptContext**>(world);
  int results = 0;
  bool failed = false;
  try {
    results = Impl(L, *context);
  } catch (...) {
    capture_exception(*context);
    failed = true;
  }
  if (failed) return raise_context_error(L, *context);
  return results;
}

// Argument readers ----------------------------------------------------------------------

struct EntityArgument {
  StableEntityId id;
  bool found = false;
  // What the argument was, for a message that refuses it: an Entity handle, or its Lua type
  // (and its value, for a number) before the reader turned a float into its text.
  bool handle = false;
  int type = LUA_TNONE;
  double number = 0.0;
};

// An Entity handle, a Lua integer (the id itself, unchecked) or a scene path known to the
// registry; anything else is not found.
EntityArgument entity_id_argument(lua_State* L, int index, LuaScriptContext& context);
// The registry has the entity, or a spawn queued in this update reserved its id.
bool context_contains_entity(const LuaScriptContext& context, StableEntityId id);
// The entity of a call that answers nothing, so that a script is told when it names none: an
// Entity handle is taken as it is (one whose entity has gone simply finds nothing), and any
// other value must name an entity of the world, or one a spawn of this update reserved; else
// the call raises "world:rotate: argument 1 (entity) is not an entity (got the path "/No")".
// Without a registry it reads as entity_id_argument.
EntityArgument required_entity_argument(lua_State* L, int index, LuaScriptContext& context,
                                        const char* name = "entity");
// The same check on an argument read before.
void require_entity(lua_State* L, int index, const LuaScriptContext& context, const EntityArgument& entity,
                    const char* name = "entity");

// Numbers -----------------------------------------------------------------------------------
//
// Every number a world call takes ends up as a 32-bit float in a transform, a body, a
// motion, a timer or a voice, where a NaN or an infinity spreads to everything it touches and
// the entity (or the whole view) disappears. So each one is checked as that float: NaN,
// infinity and doubles beyond the float range are refused with a script error that names the
// call and the argument: "world:translate: argument 2 (x) must be a finite number, not nan".
// Argument numbers count from the first after the world object.

// Where a number came from: argument `index` (the stack index; `name` may be null), or the
// option `option` of the table at that index.
struct NumberOrigin {
  int index = 0;
  const char* name = nullptr;
  const char* option = nullptr;
};
// "argument 2 (x)", or "option 'duration'".
std::string describe_origin(const NumberOrigin& origin);

// Whether the double is a finite float once converted.
bool finite_as_float(double value);
// "nan", "inf", "-inf" or the number.
std::string number_text(double value);
// "world:translate" for the world method running now, else "world call".
std::string running_call_name(lua_State* L);
// Raises "<call>: <what> <problem>".
[[noreturn]] void refuse_number(lua_State* L, const std::string& what, const std::string& problem);
// The value as a float when it is finite as one; else raises "<call>: <origin> must be a
// finite number, not <value>" (`axis` >= 0 adds " component x", "y" or "z").
float finite_float(lua_State* L, double value, const NumberOrigin& origin, int axis = -1);
// A required number argument (luaL_checknumber), finite.
float finite_argument(lua_State* L, int index, const char* name);
// An optional one: `fallback` when the argument is absent or nil.
float finite_optional_argument(lua_State* L, int index, const char* name, float fallback);

// Keys 1, 2, 3 and then x, y, z of a table (read raw); each numeric value replaces its
// component and sets `found`, and must be finite. Anything but a table gives the default.
std::array<float, 3> table_vec3(lua_State* L, int index, std::array<float, 3> fallback, bool* found,
                                const NumberOrigin& origin);
// table_vec3 of argument `index`, named `name` in messages.
std::array<float, 3> vec3_argument(lua_State* L, int index, const char* name, std::array<float, 3> fallback,
                                   bool* found = nullptr);
// Fields of the options table at `index`, read raw, leaving the stack as it was; numbers
// must be finite.
bool option_bool(lua_State* L, int index, const char* key);
float option_number(lua_State* L, int index, const char* key, float fallback);
std::array<float, 3> option_vec3(lua_State* L, int index, const char* key, std::array<float, 3> fallback,
                                 bool* found = nullptr);
// Pushes the string option (a string or number) or nothing; true when it pushed one.
bool push_option_string(lua_State* L, int index, const char* key);
// The number Lua sees at `index` (numbers and numeric strings), or nothing.
std::optional<double> lua_number_at(lua_State* L, int index);
// The Lua type at the field `key` of the table at `index` (read raw), left on the stack.
int raw_field(lua_State* L, int index, const char* key);

// Pushers ----------------------------------------------------------------------------------

void push_entity(lua_State* L, StableEntityId id);
void push_vec3_array(lua_State* L, float x, float y, float z);
void push_transform_table(lua_State* L, const RuntimeTransform& transform);
void push_lua_value(lua_State* L, const LuaValue& value);
// Set the field `key` of the table on top of the stack.
void set_integer_field(lua_State* L, const char* key, lua_Integer value);
void set_number_field(lua_State* L, const char* key, double value);
void set_boolean_field(lua_State* L, const char* key, bool value);

// A boolean, a number or numeric string (as a number) or another string; else nothing.
std::optional<LuaValue> read_state_value(lua_State* L, int index);

// Declaration checks -------------------------------------------------------------------------

// "component '<name>' was not declared in schema.reads or schema.writes"
void require_declared_read(const LuaScriptContext& context, ScriptComponent component);
// "<name> was not declared in schema.writes"
void require_declared_write(const LuaScriptContext& context, ScriptComponent component);

// Rotations ----------------------------------------------------------------------------------

// Euler degrees applied X first, then Y, then Z about the fixed axes: qz ⊗ (qy ⊗ qx), each
// step normalised.
Quat quaternion_from_euler_degrees(float x, float y, float z) noexcept;

// Text helpers ---------------------------------------------------------------------------------

// "Spawn" when empty; other bytes than ASCII letters, digits and "_" become "_"; a leading
// digit gets a "_" in front.
std::string sanitize_runtime_name(std::string_view text);
// Decimal digits only, without overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

}  // namespace nalvo
