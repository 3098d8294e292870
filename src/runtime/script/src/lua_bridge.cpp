#include "lua_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "call_budget.h"
#include "script_objects.h"

namespace nalvo {

namespace {

constexpr float degrees_to_radians = 0.017453292f;

Quat axis_half_angle(float half, int axis) noexcept {
  Quat q{std::cos(half), 0.0f, 0.0f, 0.0f};
  const float s = std::sin(half);
  if (axis == 0) q.x = s;
  if (axis == 1) q.y = s;
  if (axis == 2) q.z = s;
  return quat_normalize(q);
}

}  // namespace

// Object kinds ---------------------------------------------------------------------------------

const char* object_metatable_name(ScriptObject kind) noexcept {
  static constexpr const char* names[script_object_kinds] = {
      entity_metatable,        transform_metatable,       audio_source_metatable,  world_metatable,
      view_iterator_metatable, entity_iterator_metatable, event_iterator_metatable};
  return names[static_cast<std::size_t>(kind)];
}

void* test_object(lua_State* L, int index, ScriptObject kind) noexcept {
  void* payload = lua_touserdata(L, index);
  if (payload == nullptr || !lua_getmetatable(L, index)) return nullptr;
  const void* metatable = lua_topointer(L, -1);
  lua_pop(L, 1);
  return metatable == context_of(L).object_metatables[static_cast<std::size_t>(kind)] ? payload : nullptr;
}

void* check_object(lua_State* L, int index, ScriptObject kind) {
  void* payload = test_object(L, index, kind);
  if (payload == nullptr) luaL_typeerror(L, index, object_metatable_name(kind));
  return payload;
}

void set_object_metatable(lua_State* L, ScriptObject kind) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, context_of(L).object_metatable_refs[static_cast<std::size_t>(kind)]);
  lua_setmetatable(L, -2);
}

// Errors ---------------------------------------------------------------------------------------

void capture_exception(LuaScriptContext& context) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    context.error_text.clear();
  } catch (const std::exception& error) {
    try {
      context.error_text.assign(error.what());
    } catch (...) {
      context.error_text.clear();
    }
  } catch (...) {
    try {
      context.error_text.assign("native script function failed");
    } catch (...) {
      context.error_text.clear();
    }
  }
}

int raise_context_error(lua_State* L, LuaScriptContext& context) {
  // An empty text only comes from a failed allocation.
  if (context.error_text.empty()) {
    lua_pushliteral(L, "not enough memory");
  } else {
    lua_pushlstring(L, context.error_text.data(), context.error_text.size());
  }
  return lua_error(L);
}

// Budget ------------------------------------------------------------------------------------------

void charge_native_work(LuaScriptContext& context, std::int64_t units) {
  if (!charge_work(context, units)) throw ScriptError(budget_message(context));
}

void charge_queued_bytes(LuaScriptContext& context, std::size_t bytes, const char* method) {
  if (bytes <= queued_bytes_per_update - std::min(context.queued_bytes, queued_bytes_per_update)) {
    context.queued_bytes += bytes;
    return;
  }
  throw ScriptError(std::string(method) + ": one update may queue at most " +
                    std::to_string(queued_bytes_per_update >> 20) + " MiB of events, spawns and world changes");
}

void charge_entity_walk(LuaScriptContext& context) {
  if (context.registry == nullptr) return;
  charge_native_work(context, static_cast<std::int64_t>(context.registry->entity_count() / 4));
}

void charge_text_arguments(lua_State* L) {
  const int count = lua_gettop(L);
  std::size_t bytes = 0;
  for (int i = 2; i <= count; ++i) {
    if (lua_type(L, i) == LUA_TSTRING) bytes += lua_rawlen(L, i);
  }
  // About the speed of a copy, as in the string library.
  if (bytes >= 256) charge_script_work(L, static_cast<std::int64_t>(bytes / 256));
}

// Numbers -----------------------------------------------------------------------------------------

std::string describe_origin(const NumberOrigin& origin) {
  if (origin.option != nullptr) return std::string("option '") + origin.option + "'";
  std::string text = "argument " + std::to_string(origin.index - 1);
  if (origin.name != nullptr) text += std::string(" (") + origin.name + ")";
  return text;
}

std::string running_call_name(lua_State* L) {
  lua_Debug frame;
  if (lua_getstack(L, 0, &frame) == 0 || lua_getinfo(L, "f", &frame) == 0) return "world call";
  const lua_CFunction function = lua_tocfunction(L, -1);
  lua_pop(L, 1);
  const char* name = script_call_name(function);
  return name != nullptr ? name : "world call";
}

void refuse_number(lua_State* L, const std::string& what, const std::string& problem) {
  script_error(running_call_name(L) + ": " + what + " " + problem);
}

std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.9g", value);
  return buffer;
}

bool finite_as_float(double value) {
  // Beyond the float range the conversion itself is undefined, so the range comes first.
  return std::isfinite(value) && std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max());
}

float finite_float(lua_State* L, double value, const NumberOrigin& origin, int axis) {
  if (finite_as_float(value)) return static_cast<float>(value);
  std::string what = describe_origin(origin);
  if (axis >= 0) what += std::string(" component ") + "xyz"[axis];
  refuse_number(L, what, "must be a finite number, not " + number_text(value));
}

float finite_argument(lua_State* L, int index, const char* name) {
  const lua_Number value = luaL_checknumber(L, index);
  return finite_float(L, value, NumberOrigin{index, name});
}

float finite_optional_argument(lua_State* L, int index, const char* name, float fallback) {
  if (lua_isnoneornil(L, index)) return fallback;
  return finite_argument(L, index, name);
}

// Arguments -------------------------------------------------------------------------------------

EntityArgument entity_id_argument(lua_State* L, int index, LuaScriptContext& context) {
  EntityArgument argument;
  if (void* handle = test_object(L, index, ScriptObject::Entity)) {
    argument.id = StableEntityId{*static_cast<std::uint64_t*>(handle)};
    argument.found = argument.handle = true;
    return argument;
  }
  argument.type = lua_type(L, index);
  if (argument.type == LUA_TNUMBER) argument.number = static_cast<double>(lua_tonumber(L, index));
  if (lua_isinteger(L, index)) {
    argument.id = StableEntityId{static_cast<std::uint64_t>(lua_tointeger(L, index))};
    argument.found = true;
    return argument;
  }
  if (!lua_isstring(L, index) || context.registry == nullptr) return argument;
  std::size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  const std::optional<StableEntityId> id = context.registry->entity_id_for_path(std::string(text, length));
  if (!id) return argument;
  argument.id = *id;
  argument.found = true;
  return argument;
}

bool context_contains_entity(const LuaScriptContext& context, StableEntityId id) {
  if (context.registry != nullptr && context.registry->contains(id)) return true;
  return context.shared != nullptr && context.shared->reserved_spawn_ids.contains(id);
}

namespace {

// What a value that names no entity was, for the message: "the path "/No/Such"", "the id 7",
// "the number nan", or its type.
std::string not_an_entity(lua_State* L, int index, const EntityArgument& entity) {
  if (entity.type == LUA_TNUMBER && lua_isinteger(L, index)) return "the id " + std::to_string(lua_tointeger(L, index));
  if (entity.type == LUA_TNUMBER) return "the number " + number_text(entity.number);
  if (entity.type == LUA_TSTRING) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    constexpr std::size_t shown = 80;
    return "the path \"" + std::string(text, std::min(length, shown)) + (length > shown ? "...\"" : "\"");
  }
  return entity.type == LUA_TNONE ? "nothing" : lua_typename(L, entity.type);
}

}  // namespace

void require_entity(lua_State* L, int index, const LuaScriptContext& context, const EntityArgument& entity,
                    const char* name) {
  if (entity.handle || context.registry == nullptr) return;
  if (entity.found && context_contains_entity(context, entity.id)) return;
  script_error(running_call_name(L) + ": " + describe_origin(NumberOrigin{index, name}) + " is not an entity (got " +
               not_an_entity(L, index, entity) + ")");
}

EntityArgument required_entity_argument(lua_State* L, int index, LuaScriptContext& context, const char* name) {
  const EntityArgument entity = entity_id_argument(L, index, context);
  require_entity(L, index, context, entity, name);
  return entity;
}

int raw_field(lua_State* L, int index, const char* key) {
  index = lua_absindex(L, index);
  lua_pushstring(L, key);
  return lua_rawget(L, index);
}

std::optional<double> lua_number_at(lua_State* L, int index) {
  int is_number = 0;
  const lua_Number value = lua_tonumberx(L, index, &is_number);
  if (!is_number) return std::nullopt;
  return value;
}

namespace {

// Which of the six vector keys the key at `index` is: 0 to 2 for 1, 2, 3 and 3 to 5 for
// "x", "y", "z"; -1 for any other key. Never converts the key in place (a table walk
// needs it as it is).
int vector_key_slot(lua_State* L, int index) {
  if (lua_isinteger(L, index)) {
    const lua_Integer k = lua_tointeger(L, index);
    return k >= 1 && k <= 3 ? static_cast<int>(k - 1) : -1;
  }
  if (lua_type(L, index) != LUA_TSTRING) return -1;
  std::size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  if (length != 1 || text[0] < 'x' || text[0] > 'z') return -1;
  return 3 + (text[0] - 'x');
}

// Most vectors are small tables: walking their entries once finds the six keys with a
// few steps instead of six lookups. A table with more entries than this is read by key.
constexpr int walked_vector_entries = 8;

}  // namespace

std::array<float, 3> table_vec3(lua_State* L, int index, std::array<float, 3> fallback, bool* found,
                                const NumberOrigin& origin) {
  if (found != nullptr) *found = false;
  if (lua_type(L, index) != LUA_TTABLE) return fallback;
  index = lua_absindex(L, index);
  // The values of keys 1, 2, 3, x, y, z, in that order; the named ones win.
  std::array<std::optional<double>, 6> values;
  bool walked = true;
  lua_pushnil(L);
  for (int entries = 0; lua_next(L, index) != 0; ++entries) {
    if (entries == walked_vector_entries) {
      lua_pop(L, 2);
      walked = false;
      break;
    }
    const int slot = vector_key_slot(L, -2);
    if (slot >= 0) values[static_cast<std::size_t>(slot)] = lua_number_at(L, -1);
    lua_pop(L, 1);  // the value; the key stays for the next step
  }
  if (!walked) {
    for (int i = 0; i < 3; ++i) {
      lua_rawgeti(L, index, i + 1);
      values[static_cast<std::size_t>(i)] = lua_number_at(L, -1);
      lua_pop(L, 1);
    }
    static constexpr const char* axes[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
      raw_field(L, index, axes[i]);
      values[static_cast<std::size_t>(3 + i)] = lua_number_at(L, -1);
      lua_pop(L, 1);
    }
  }
  std::array<float, 3> result = fallback;
  for (std::size_t slot = 0; slot < values.size(); ++slot) {
    if (!values[slot]) continue;
    result[slot % 3] = finite_float(L, *values[slot], origin, static_cast<int>(slot % 3));
    if (found != nullptr) *found = true;
  }
  return result;
}

std::array<float, 3> vec3_argument(lua_State* L, int index, const char* name, std::array<float, 3> fallback,
                                   bool* found) {
  return table_vec3(L, index, fallback, found, NumberOrigin{index, name});
}

bool option_bool(lua_State* L, int index, const char* key) {
  raw_field(L, index, key);
  const bool value = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1);
  lua_pop(L, 1);
  return value;
}

float option_number(lua_State* L, int index, const char* key, float fallback) {
  raw_field(L, index, key);
  const std::optional<double> value = lua_number_at(L, -1);
  lua_pop(L, 1);
  return value ? finite_float(L, *value, NumberOrigin{index, nullptr, key}) : fallback;
}

std::array<float, 3> option_vec3(lua_State* L, int index, const char* key, std::array<float, 3> fallback, bool* found) {
  raw_field(L, index, key);
  const std::array<float, 3> value = table_vec3(L, -1, fallback, found, NumberOrigin{index, nullptr, key});
  lua_pop(L, 1);
  return value;
}

bool push_option_string(lua_State* L, int index, const char* key) {
  raw_field(L, index, key);
  if (lua_isstring(L, -1)) {
    lua_tostring(L, -1);  // a number becomes its text
    return true;
  }
  lua_pop(L, 1);
  return false;
}

std::optional<LuaValue> read_state_value(lua_State* L, int index) {
  std::optional<LuaValue> value;
  switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
      value.emplace(std::in_place_index<0>, lua_toboolean(L, index) != 0);
      break;
    case LUA_TNUMBER:
      value.emplace(std::in_place_index<1>, static_cast<double>(lua_tonumber(L, index)));
      break;
    case LUA_TSTRING:
      if (const std::optional<double> number = lua_number_at(L, index)) {
        value.emplace(std::in_place_index<1>, *number);
      } else {
        std::size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        value.emplace(std::in_place_index<2>, text, length);
      }
      break;
    default:
      break;
  }
  return value;
}

// Pushers -------------------------------------------------------------------------------------------

void push_entity(lua_State* L, StableEntityId id) {
  auto* payload = static_cast<std::uint64_t*>(lua_newuserdatauv(L, sizeof(std::uint64_t), 0));
  *payload = id.value;
  set_object_metatable(L, ScriptObject::Entity);
}

void push_vec3_array(lua_State* L, float x, float y, float z) {
  lua_createtable(L, 3, 0);
  lua_pushnumber(L, x);
  lua_rawseti(L, -2, 1);
  lua_pushnumber(L, y);
  lua_rawseti(L, -2, 2);
  lua_pushnumber(L, z);
  lua_rawseti(L, -2, 3);
}

void push_transform_table(lua_State* L, const RuntimeTransform& t) {
  lua_createtable(L, 0, 3);
  push_vec3_array(L, t.translation[0], t.translation[1], t.translation[2]);
  lua_setfield(L, -2, "position");
  lua_createtable(L, 4, 0);
  for (int i = 0; i < 4; ++i) {
    lua_pushnumber(L, t.rotation[static_cast<std::size_t>(i)]);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setfield(L, -2, "rotation_quaternion");
  push_vec3_array(L, t.scale[0], t.scale[1], t.scale[2]);
  lua_setfield(L, -2, "scale");
}

void set_integer_field(lua_State* L, const char* key, lua_Integer value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}

void set_number_field(lua_State* L, const char* key, double value) {
  lua_pushnumber(L, value);
  lua_setfield(L, -2, key);
}

void set_boolean_field(lua_State* L, const char* key, bool value) {
  lua_pushboolean(L, value);
  lua_setfield(L, -2, key);
}

void push_lua_value(lua_State* L, const LuaValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) {
    lua_pushboolean(L, *b);
  } else if (const double* d = std::get_if<double>(&value)) {
    lua_pushnumber(L, *d);
  } else {
    const std::string& s = std::get<std::string>(value);
    lua_pushlstring(L, s.data(), s.size());
  }
}

// Declarations ----------------------------------------------------------------------------------------

void require_declared_read(const LuaScriptContext& context, ScriptComponent component) {
  if (component == ScriptComponent::Entity || context.reads(component)) return;
  script_error("component '" + std::string(component_name(component)) +
               "' was not declared in schema.reads or schema.writes");
}

void require_declared_write(const LuaScriptContext& context, ScriptComponent component) {
  if (context.writes(component)) return;
  script_error(std::string(component_name(component)) + " was not declared in schema.writes");
}

// Rotations ---------------------------------------------------------------------------------------------

Quat quaternion_from_euler_degrees(float x, float y, float z) noexcept {
  const Quat qx = axis_half_angle(x * degrees_to_radians * 0.5f, 0);
  const Quat qy = axis_half_angle(y * degrees_to_radians * 0.5f, 1);
  const Quat qz = axis_half_angle(z * degrees_to_radians * 0.5f, 2);
  return quat_normalize(quat_multiply(qz, quat_normalize(quat_multiply(qy, qx))));
}

// Text ------------------------------------------------------------------------------------------------------

std::string sanitize_runtime_name(std::string_view text) {
  if (text.empty()) return "Spawn";
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(keep ? c : '_');
  }
  if (out.front() >= '0' && out.front() <= '9') out.insert(out.begin(), '_');
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace nalvo
