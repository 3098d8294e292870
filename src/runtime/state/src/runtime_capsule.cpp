/*
 * Turns a runtime capsule into a versioned little binary format and back. encode_runtime_capsule
 * writes header strings, frame values, input, an embedded asset snapshot, entities, Lua state and
 * physics bodies in one pass, and decode_runtime_capsule reads them in exactly that order. The
 * helpers come in write and read pairs that must stay mirror images, because the bytes hold no
 * field names. Encoding uses the newest version, while decoding also takes the older ones and
 * fills in what they lack. Any error is thrown, so a caller gets a whole capsule or none.
 */
#include "nalvo/state/runtime_capsule.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "nalvo/cooked/cooked_scene_codec.h"
#include "sorted_entries.h"

namespace nalvo {

namespace {

// "VKRTCAP1" read as a little-endian u64, so the eight bytes stand in reading order.
constexpr std::uint64_t kCapsuleMagic = 0x3150414354524B56ull;
// Version 2 added the look delta and the six primary and secondary flags, version 3 the ambient
// occlusion strength. A further field needs a higher number here and a version check around its
// read, or older capsules would be read out of step. runtime_query_result_json states the same
// number as a literal.
constexpr std::uint32_t kCapsuleVersion = 3;

// Doubles travel as their raw bit pattern, so -0, infinities and NaN come back exactly as they
// were.
void write_f64(BinaryWriter& w, double value) { w.write_u64(std::bit_cast<std::uint64_t>(value)); }
double read_f64(BinaryReader& r) { return std::bit_cast<double>(r.read_u64()); }

// Counts take 32 bits in the format. A larger list throws here, since a truncated count would make
// the reader stop early and take the remaining entries for the next section.
void write_count(BinaryWriter& w, std::size_t count) {
  if (count > UINT32_MAX) throw std::runtime_error("runtime capsule list is too large to encode");
  w.write_u32(static_cast<std::uint32_t>(count));
}

// The tag is the variant's own index, so the order of the alternatives in LuaValue is part of the
// file format: bool is 0, double 1, string 2. Reordering them would break read_lua_value for
// existing capsules.
void write_lua_value(BinaryWriter& w, const LuaValue& value) {
  w.write_u8(static_cast<std::uint8_t>(value.index()));
  if (const bool* b = std::get_if<bool>(&value)) {
    write_bool8(w, *b);
  } else if (const double* d = std::get_if<double>(&value)) {
    write_f64(w, *d);
  } else {
    w.write_string(std::get<std::string>(value));
  }
}

// An unknown tag has to end the decoding: the length of its value is not known, so nothing after
// it could be located.
LuaValue read_lua_value(BinaryReader& r) {
  switch (r.read_u8()) {
    case 0:
      return LuaValue{read_bool8(r)};
    case 1:
      return LuaValue{read_f64(r)};
    case 2:
      return LuaValue{r.read_string()};
    default:
      throw std::runtime_error("runtime capsule contains an unknown Lua value kind");
  }
}

// Entries go out by key and not in the map's iteration order, so equal maps give equal bytes. The
// loop holds pointers into the map, which must therefore not change until it ends.
template <typename Map, typename WriteValue>
void write_string_map(BinaryWriter& w, const Map& map, WriteValue write_value) {
  write_count(w, map.size());
  for (const auto* entry : sorted_entries::by_key(map)) {
    w.write_string(entry->first);
    write_value(w, entry->second);
  }
}

void write_lua_value_map(BinaryWriter& w, const LuaValueMap& map) { write_string_map(w, map, write_lua_value); }

// Repeated keys keep their first value.
void read_lua_value_map_into(BinaryReader& r, LuaValueMap& map) {
  const std::uint32_t count = r.read_u32();
  for (std::uint32_t i = 0; i < count; ++i) {
    // Key and value are read in separate statements because C++ leaves the evaluation order of
    // function arguments open; reading both inside the try_emplace call could swap them. The value
    // is read even for a repeated key, to move past its bytes.
    std::string key = r.read_string();
    LuaValue value = read_lua_value(r);
    map.try_emplace(std::move(key), std::move(value));
  }
}

// Seven sections follow the two leading numbers without any marker between them, each starting
// with its own count. read_lua_state depends on this order.
void write_lua_state(BinaryWriter& w, const LuaNativeState& lua) {
  write_f64(w, lua.elapsed_seconds);
  w.write_u64(lua.spawn_counter);
  write_lua_value_map(w, lua.world_values);
  // Two levels: the number of entities, then for each an id and a complete value map with its own
  // count. An entity with an empty map is kept as an id and a zero.
  write_count(w, lua.entity_values.size());
  for (const auto* entry : sorted_entries::by_key(lua.entity_values)) {
    w.write_u64(entry->first.value);
    write_lua_value_map(w, entry->second);
  }
  write_string_map(w, lua.timers, [](BinaryWriter& out, const LuaNativeTimerState& timer) {
    write_f64(out, timer.deadline_seconds);
    write_f64(out, timer.interval_seconds);
    write_bool8(out, timer.repeating);
    write_bool8(out, timer.fired);
  });
  write_string_map(w, lua.module_random_states, [](BinaryWriter& out, std::uint32_t v) { out.write_u32(v); });
  write_string_map(w, lua.module_next_update_seconds, [](BinaryWriter& out, double v) { write_f64(out, v); });
  write_count(w, lua.input_offsets.size());
  for (const auto* entry : sorted_entries::by_key(lua.input_offsets)) {
    w.write_u64(entry->first.value);
    write_f32_array(w, entry->second);
  }
}

LuaNativeState read_lua_state(BinaryReader& r) {
  LuaNativeState lua;
  lua.elapsed_seconds = read_f64(r);
  lua.spawn_counter = r.read_u64();
  read_lua_value_map_into(r, lua.world_values);
  const std::uint32_t entity_count = r.read_u32();
  for (std::uint32_t i = 0; i < entity_count; ++i) {
    const StableEntityId id{r.read_u64()};
    // A repeated id merges into the first group, whose keys win.
    read_lua_value_map_into(r, lua.entity_values[id]);
  }
  // Here too the first of several equal keys wins, as try_emplace leaves an existing entry alone.
  // The same holds for the three sections below.
  const std::uint32_t timer_count = r.read_u32();
  for (std::uint32_t i = 0; i < timer_count; ++i) {
    std::string key = r.read_string();
    LuaNativeTimerState timer;
    timer.deadline_seconds = read_f64(r);
    timer.interval_seconds = read_f64(r);
    timer.repeating = read_bool8(r);
    timer.fired = read_bool8(r);
    lua.timers.try_emplace(std::move(key), timer);
  }
  const std::uint32_t random_count = r.read_u32();
  for (std::uint32_t i = 0; i < random_count; ++i) {
    std::string key = r.read_string();
    const std::uint32_t value = r.read_u32();
    lua.module_random_states.try_emplace(std::move(key), value);
  }
  const std::uint32_t update_count = r.read_u32();
  for (std::uint32_t i = 0; i < update_count; ++i) {
    std::string key = r.read_string();
    const double value = read_f64(r);
    lua.module_next_update_seconds.try_emplace(std::move(key), value);
  }
  const std::uint32_t offset_count = r.read_u32();
  for (std::uint32_t i = 0; i < offset_count; ++i) {
    // The id is read into a local first, so that it leaves the stream before the two floats of the
    // offset.
    const StableEntityId id{r.read_u64()};
    lua.input_offsets.try_emplace(id, read_f32_array<2>(r));
  }
  return lua;
}

// The parent id is written only after a true flag, so a root entity takes eight bytes less. Both
// component lists keep their given order, unlike the maps of the Lua state, which are written by
// key.
void write_entity(BinaryWriter& w, const RuntimeEntityState& entity) {
  w.write_u64(entity.id.value);
  write_bool8(w, entity.parent.has_value());
  if (entity.parent) w.write_u64(entity.parent->value);
  w.write_string(entity.path);
  write_count(w, entity.authored_components.size());
  for (const ComponentRecord& record : entity.authored_components) {
    w.write_u64(record.type_id.value);
    w.write_bytes(record.payload);
  }
  write_count(w, entity.components.size());
  for (const RuntimeComponentState& state : entity.components) {
    w.write_string(state.type);
    w.write_u32(state.version);
    w.write_bytes(state.bytes);
  }
}

// Component payloads are taken over as plain bytes and not decoded, so a type this build does not
// know survives a round trip unchanged.
RuntimeEntityState read_entity(BinaryReader& r) {
  RuntimeEntityState entity;
  entity.id = StableEntityId{r.read_u64()};
  if (read_bool8(r)) entity.parent = StableEntityId{r.read_u64()};
  entity.path = r.read_string();
  const std::uint32_t authored_count = r.read_u32();
  for (std::uint32_t i = 0; i < authored_count; ++i) {
    ComponentRecord record;
    record.type_id = StableComponentTypeId{r.read_u64()};
    record.payload = r.read_bytes();
    entity.authored_components.push_back(std::move(record));
  }
  const std::uint32_t runtime_count = r.read_u32();
  for (std::uint32_t i = 0; i < runtime_count; ++i) {
    RuntimeComponentState state;
    state.type = r.read_string();
    state.version = r.read_u32();
    state.bytes = r.read_bytes();
    entity.components.push_back(std::move(state));
  }
  return entity;
}

// Bodies refer to their entity by id alone. Neither this nor read_body checks that the entity is
// in the capsule's list.
void write_body(BinaryWriter& w, const PhysicsBodyState& body) {
  w.write_u64(body.entity.value);
  write_runtime_transform(w, body.transform);
  write_f32_array(w, body.linear_velocity);
  write_f32_array(w, body.angular_velocity);
  write_bool8(w, body.active);
}

PhysicsBodyState read_body(BinaryReader& r) {
  PhysicsBodyState body;
  body.entity = StableEntityId{r.read_u64()};
  body.transform = read_runtime_transform(r);
  read_f32_array(r, body.linear_velocity);
  read_f32_array(r, body.angular_velocity);
  body.active = read_bool8(r);
  return body;
}

}  // namespace

// The version written is the constant and not capsule.format_version, so a capsule decoded from
// version 1 is written again as version 3, with the filled-in values stored as ordinary ones.
Bytes encode_runtime_capsule(const RuntimeCapsule& capsule) {
  const RuntimeStateFrame& frame = capsule.state;
  BinaryWriter w;
  w.write_u64(kCapsuleMagic);
  w.write_u32(kCapsuleVersion);
  // Nine strings with nothing to tell them apart but their position. The list in
  // decode_runtime_capsule must name the same members in the same order, or, say, workspace and
  // scene_uri would silently change places.
  for (const std::string* text : {&capsule.id, &capsule.runtime_id, &capsule.runtime_instance_id, &capsule.project_id,
                                  &capsule.workspace, &capsule.scene_uri, &capsule.build_id, &capsule.platform,
                                  &capsule.created_at}) {
    w.write_string(*text);
  }
  w.write_u64(frame.revision);
  w.write_u64(frame.tick);
  write_f64(w, frame.elapsed_seconds);
  write_f64(w, frame.physics_accumulator_seconds);
  write_bool8(w, frame.simulation_enabled);
  write_bool8(w, frame.runtime_paused);
  write_f32_array(w, frame.background_color);
  write_f32_array(w, frame.ambient_color);
  write_bool8(w, frame.ambient_occlusion_enabled);
  write_bool8(w, frame.shadows_enabled);
  // Written as it is, without limits; the range 0 to 3 is applied when the capsule is decoded.
  write_f32(w, frame.ambient_occlusion_strength);

  const RuntimeInputFrame& input = frame.input;
  write_f32_array(w, input.keyboard_axis);
  write_f32_array(w, input.touch_axis);
  write_f32_array(w, input.touch_position);
  write_f32_array(w, input.touch_delta);
  write_f32_array(w, input.tilt);
  write_f32_array(w, input.tap_position);
  w.write_u32(input.tap_count);
  write_bool8(w, input.jump_pressed);
  write_bool8(w, input.touch_active);
  // The look delta and the flags after it stand behind the older input fields, so a version 1
  // capsule is the same layout with this tail left out.
  write_f32_array(w, input.look_delta);
  for (const bool flag : {input.primary_down, input.primary_pressed, input.primary_released, input.secondary_down,
                          input.secondary_pressed, input.secondary_released}) {
    write_bool8(w, flag);
  }

  // The asset blobs travel in a cooked scene snapshot of their own; its entities stay empty
  // (the capsule carries them) and its revision and settings repeat the frame's.
  CookedSceneSnapshot snapshot;
  snapshot.revision = frame.revision;
  snapshot.assets = frame.asset_blobs;
  snapshot.world_settings.background_color = frame.background_color;
  snapshot.world_settings.ambient_color = frame.ambient_color;
  snapshot.world_settings.ambient_occlusion_enabled = frame.ambient_occlusion_enabled;
  snapshot.world_settings.ambient_occlusion_strength = frame.ambient_occlusion_strength;
  snapshot.world_settings.shadows_enabled = frame.shadows_enabled;
  // Stored as one byte block, so the capsule's reader can take it out whole and hand it to
  // decode_snapshot, whose own layout does not affect the fields that follow.
  w.write_bytes(encode_snapshot(snapshot));

  write_count(w, frame.entities.size());
  for (const RuntimeEntityState& entity : frame.entities) write_entity(w, entity);
  write_lua_state(w, frame.lua);
  write_count(w, frame.physics_bodies.size());
  for (const PhysicsBodyState& body : frame.physics_bodies) write_body(w, body);
  return std::move(w).bytes();
}

// Reads strictly front to back, with the version from the header deciding which fields are
// expected. For version 2, for example, the strength is filled in with 1.65 but the look delta and
// flags are read.
RuntimeCapsule decode_runtime_capsule(ByteSpan bytes) {
  BinaryReader r(bytes);
  if (r.read_u64() != kCapsuleMagic) throw std::runtime_error("not a Vesk runtime capsule");
  const std::uint32_t version = r.read_u32();
  if (version < 1 || version > kCapsuleVersion) throw std::runtime_error("unsupported Vesk runtime capsule version");

  RuntimeCapsule capsule;
  RuntimeStateFrame& frame = capsule.state;
  // The version found in the data is kept, not the newest one, so a caller can tell which fields
  // were filled in.
  capsule.format_version = version;
  frame.version = version;
  for (std::string* text : {&capsule.id, &capsule.runtime_id, &capsule.runtime_instance_id, &capsule.project_id,
                            &capsule.workspace, &capsule.scene_uri, &capsule.build_id, &capsule.platform,
                            &capsule.created_at}) {
    *text = r.read_string();
  }
  frame.revision = r.read_u64();
  frame.tick = r.read_u64();
  frame.elapsed_seconds = read_f64(r);
  frame.physics_accumulator_seconds = read_f64(r);
  frame.simulation_enabled = read_bool8(r);
  frame.runtime_paused = read_bool8(r);
  read_f32_array(r, frame.background_color);
  read_f32_array(r, frame.ambient_color);
  frame.ambient_occlusion_enabled = read_bool8(r);
  frame.shadows_enabled = read_bool8(r);
  if (version >= 3) {
    // Brought into 0 to 3 while reading: 4.5 becomes 3 and -0.5 becomes 0.
    const float strength = read_f32(r);
    // A NaN stays NaN: neither comparison holds for it.
    frame.ambient_occlusion_strength = strength > 3.0f ? 3.0f : (strength < 0.0f ? 0.0f : strength);
  } else {
    frame.ambient_occlusion_strength = 1.65f;
  }

  RuntimeInputFrame& input = frame.input;
  read_f32_array(r, input.keyboard_axis);
  read_f32_array(r, input.touch_axis);
  read_f32_array(r, input.touch_position);
  read_f32_array(r, input.touch_delta);
  read_f32_array(r, input.tilt);
  read_f32_array(r, input.tap_position);
  input.tap_count = r.read_u32();
  input.jump_pressed = read_bool8(r);
  input.touch_active = read_bool8(r);
  // For version 1 nothing is read here, and these members keep the values RuntimeInputFrame starts
  // with. Reading them anyway would eat into the asset snapshot that comes next.
  if (version >= 2) {
    read_f32_array(r, input.look_delta);
    for (bool* flag : {&input.primary_down, &input.primary_pressed, &input.primary_released, &input.secondary_down,
                       &input.secondary_pressed, &input.secondary_released}) {
      *flag = read_bool8(r);
    }
  }

  // Only the snapshot's assets count; the header fields above are authoritative.
  frame.asset_blobs = std::move(decode_snapshot(r.read_bytes_view()).assets);

  // Entries are appended as they are read, never reserved from a count, so a count larger
  // than the data ends in the reader's error without a large allocation.
  const std::uint32_t entity_count = r.read_u32();
  for (std::uint32_t i = 0; i < entity_count; ++i) frame.entities.push_back(read_entity(r));
  frame.lua = read_lua_state(r);
  const std::uint32_t body_count = r.read_u32();
  for (std::uint32_t i = 0; i < body_count; ++i) frame.physics_bodies.push_back(read_body(r));
  // Everything must be used up. Leftover bytes mean that the data does not match the layout its
  // version promises, even though each single read succeeded.
  if (r.remaining() != 0) throw std::runtime_error("runtime capsule has trailing data");
  return capsule;
}

}  // namespace nalvo
