/*
 * Renders a runtime capsule or a query result as JSON text. Both public functions go through
 * write_capsule, which takes identity and summary from a capsule and the large lists from a
 * FrameContents, so a query result can be shown in capsule form without copying its lists. The
 * write_ functions append to one shared JsonText in document order, and each leaves behind exactly
 * one finished value, apart from write_capsule, whose object stays open for the caller. Maps are
 * written by key, so equal states give equal text.
 */
#include "nalvo/state/runtime_capsule_json.h"

#include <algorithm>
#include <string_view>

#include "component_value_json.h"
#include "json_scalar.h"
#include "sorted_entries.h"
#include "nalvo/state/runtime_state_schema.h"

namespace nalvo {

namespace {

using namespace component_value_json;

// Builds JSON by appending and places the commas itself; nesting is left to the caller, who must
// pair open and close. For example, open('{'), key("a"), count(1), key("b") gives {"a":1,"b":
// because the key after a finished value gets a comma, and the value after a key does not.
class JsonText {
 public:
  // Appends a key (with the comma before it unless the enclosing value just opened).
  JsonText& key(std::string_view name) {
    separate();
    out_ += '"';
    out_ += json_escape(name);
    out_ += "\":";
    // Marks the spot after the colon as fresh, so the value that follows gets no comma.
    fresh_ = true;
    return *this;
  }
  // Takes text that is already valid JSON and appends it unescaped. Plain strings must go through
  // text() instead, or a quote inside them would end the string early.
  JsonText& value(std::string_view json) {
    separate();
    out_ += json;
    fresh_ = false;
    return *this;
  }
  JsonText& text(std::string_view plain) {
    separate();
    out_ += '"';
    out_ += json_escape(plain);
    out_ += '"';
    fresh_ = false;
    return *this;
  }
  // Ids are written as quoted strings because many JSON readers hold numbers as doubles, which are
  // exact only up to 2^53: 9007199254740993 would come back as 9007199254740992.
  JsonText& id(std::uint64_t id) {
    separate();
    out_ += '"';
    out_ += std::to_string(id);
    out_ += '"';
    fresh_ = false;
    return *this;
  }
  JsonText& count(std::uint64_t n) { return value(std::to_string(n)); }
  JsonText& boolean(bool b) { return value(b ? "true" : "false"); }
  // Appends straight to the output with six significant digits, so 1234567 becomes 1.23457e+06; a
  // NaN or infinity becomes null.
  JsonText& scalar(double v) {
    separate();
    json_scalar::append_general(out_, v);
    fresh_ = false;
    return *this;
  }
  template <std::size_t N>
  JsonText& scalars(const std::array<float, N>& values) {
    open('[');
    for (const float v : values) scalar(v);
    return close(']');
  }
  JsonText& open(char bracket) {
    separate();
    out_ += bracket;
    fresh_ = true;
    return *this;
  }
  // A closed container counts as a finished value, so the next sibling gets a comma, even when the
  // container was empty and still marked fresh.
  JsonText& close(char bracket) {
    out_ += bracket;
    fresh_ = false;
    return *this;
  }

  // Callable only on an expiring object, as in std::move(j).take(), since it moves the text out
  // and leaves the writer without it.
  std::string take() && { return std::move(out_); }

 private:
  // A comma goes before every value or key that does not directly follow an opening bracket
  // or a key.
  void separate() {
    if (!fresh_ && !out_.empty()) out_ += ',';
    fresh_ = false;
  }

  std::string out_;
  // True at the start, after an opening bracket and after a key: the places where no comma may
  // stand.
  bool fresh_ = true;
};

void write_world_settings(JsonText& j, const RuntimeStateFrame& f) {
  j.open('{');
  j.key("backgroundColor").value(numeric_array_json(f.background_color));
  j.key("ambientColor").value(numeric_array_json(f.ambient_color));
  j.key("ambientOcclusionEnabled").boolean(f.ambient_occlusion_enabled);
  std::string strength;
  // Six fixed fraction digits here, unlike the other numbers: 1.65 is written as 1.650000. The
  // number is built in a separate string, as JsonText itself offers only the general form.
  json_scalar::append_fixed6(strength, f.ambient_occlusion_strength);
  j.key("ambientOcclusionStrength").value(strength);
  j.key("shadowsEnabled").boolean(f.shadows_enabled);
  j.close('}');
}

// The order of the members is that of the JSON view and is independent of the binary capsule,
// where the look delta comes after touch_active.
void write_input(JsonText& j, const RuntimeInputFrame& in) {
  j.open('{');
  j.key("keyboardAxis").scalars(in.keyboard_axis);
  j.key("lookDelta").scalars(in.look_delta);
  j.key("touchAxis").scalars(in.touch_axis);
  j.key("touchPosition").scalars(in.touch_position);
  j.key("touchDelta").scalars(in.touch_delta);
  j.key("tilt").scalars(in.tilt);
  j.key("tapPosition").scalars(in.tap_position);
  j.key("tapCount").count(in.tap_count);
  j.key("jumpPressed").boolean(in.jump_pressed);
  j.key("primaryDown").boolean(in.primary_down);
  j.key("primaryPressed").boolean(in.primary_pressed);
  j.key("primaryReleased").boolean(in.primary_released);
  j.key("secondaryDown").boolean(in.secondary_down);
  j.key("secondaryPressed").boolean(in.secondary_pressed);
  j.key("secondaryReleased").boolean(in.secondary_released);
  j.key("touchActive").boolean(in.touch_active);
  j.close('}');
}

// Relies on lua_value_json returning a complete JSON value, since value() adds no quotes. An empty
// map gives {}.
void write_lua_values(JsonText& j, const LuaValueMap& values) {
  j.open('{');
  for (const auto* entry : sorted_entries::by_key(values)) j.key(entry->first).value(lua_value_json(entry->second));
  j.close('}');
}

void write_lua_state(JsonText& j, const LuaNativeState& lua) {
  j.open('{');
  j.key("elapsedSeconds").scalar(lua.elapsed_seconds);
  j.key("spawnCounter").count(lua.spawn_counter);
  j.key("worldValues");
  write_lua_values(j, lua.world_values);
  // Maps keyed by entity become arrays of objects that carry the id as a member, while maps keyed
  // by strings, such as the module states below, become JSON objects. Timers are keyed by string
  // too but are listed as an array with a key member.
  j.key("entityValues").open('[');
  for (const auto* entry : sorted_entries::by_key(lua.entity_values)) {
    j.open('{').key("entityId").id(entry->first.value).key("values");
    write_lua_values(j, entry->second);
    j.close('}');
  }
  j.close(']');
  j.key("timers").open('[');
  for (const auto* entry : sorted_entries::by_key(lua.timers)) {
    const LuaNativeTimerState& timer = entry->second;
    j.open('{')
        .key("key").text(entry->first)
        .key("deadlineSeconds").scalar(timer.deadline_seconds)
        .key("intervalSeconds").scalar(timer.interval_seconds)
        .key("repeating").boolean(timer.repeating)
        .key("fired").boolean(timer.fired)
        .close('}');
  }
  j.close(']');
  j.key("moduleRandomStates").open('{');
  for (const auto* entry : sorted_entries::by_key(lua.module_random_states)) j.key(entry->first).count(entry->second);
  j.close('}');
  j.key("moduleNextUpdateSeconds").open('{');
  for (const auto* entry : sorted_entries::by_key(lua.module_next_update_seconds)) {
    j.key(entry->first).scalar(entry->second);
  }
  j.close('}');
  j.key("inputOffsets").open('[');
  for (const auto* entry : sorted_entries::by_key(lua.input_offsets)) {
    j.open('{').key("entityId").id(entry->first.value).key("value").value(numeric_array_json(entry->second)).close('}');
  }
  j.close(']');
  j.close('}');
}

void write_entity(JsonText& j, const RuntimeEntityState& entity) {
  // An entity counts as enabled unless its runtime components include this marker; with no
  // components at all none_of is true. The marker is also listed under components like any other
  // entry.
  const bool enabled = std::none_of(entity.components.begin(), entity.components.end(),
                                    [](const RuntimeComponentState& s) { return s.type == "RuntimeDisabledInHierarchy"; });
  j.open('{');
  j.key("id").id(entity.id.value);
  j.key("path").text(entity.path);
  // The key is written first and exactly one value must follow in either branch. A root gets an
  // explicit null, so the member is there for every entity.
  j.key("parentId");
  if (entity.parent) {
    j.id(entity.parent->value);
  } else {
    j.value("null");
  }
  j.key("authoredComponentCount").count(entity.authored_components.size());
  j.key("enabled").boolean(enabled);
  j.key("authoredComponents").open('[');
  for (const ComponentRecord& record : entity.authored_components) {
    // A type id without a known name is shown as "Unknown", and the same text is passed on to the
    // value function. The typeId member is what still tells such components apart.
    const std::string_view name = authored_component_name(record.type_id);
    j.open('{')
        .key("name").text(name)
        .key("typeId").id(record.type_id.value)
        .key("value").value(authored_component_value_json(record, name))
        .close('}');
  }
  j.close(']');
  j.key("components").open('[');
  for (const RuntimeComponentState& state : entity.components) {
    j.open('{')
        .key("name").text(state.type)
        .key("version").count(state.version)
        .key("value").value(runtime_component_value_json(state))
        .close('}');
  }
  j.close(']');
  j.close('}');
}

void write_body(JsonText& j, const PhysicsBodyState& body) {
  j.open('{')
      .key("entityId").id(body.entity.value)
      .key("transform").value(transform_json(body.transform))
      .key("linearVelocity").value(numeric_array_json(body.linear_velocity))
      .key("angularVelocity").value(numeric_array_json(body.angular_velocity))
      .key("active").boolean(body.active)
      .close('}');
}

// What the detailed view lists besides the frame's summary. A capsule shows its own frame's,
// a query result its own, so neither is copied into the other.
struct FrameContents {
  // References, not copies: the capsule or query result they point into must outlive the object.
  // Both callers build it inside the write_capsule call, where that holds.
  const LuaNativeState& lua;
  const std::vector<RuntimeEntityState>& entities;
  const std::vector<PhysicsBodyState>& physics_bodies;
};

// Opens the capsule's object and writes its members; the caller closes it, after any members
// of its own.
void write_capsule(JsonText& j, const RuntimeCapsule& capsule, const FrameContents& contents, bool include_details) {
  const RuntimeStateFrame& f = capsule.state;
  j.open('{');
  j.key("formatVersion").count(capsule.format_version);
  j.key("id").text(capsule.id);
  j.key("runtimeId").text(capsule.runtime_id);
  j.key("runtimeInstanceId").text(capsule.runtime_instance_id);
  j.key("projectId").text(capsule.project_id);
  j.key("workspace").text(capsule.workspace);
  j.key("sceneUri").text(capsule.scene_uri);
  j.key("buildId").text(capsule.build_id);
  j.key("platform").text(capsule.platform);
  j.key("createdAt").text(capsule.created_at);
  j.key("revision").count(f.revision);
  j.key("tick").count(f.tick);
  j.key("elapsedSeconds").scalar(f.elapsed_seconds);
  j.key("simulationEnabled").boolean(f.simulation_enabled);
  j.key("runtimePaused").boolean(f.runtime_paused);
  j.key("worldSettings");
  write_world_settings(j, f);
  j.key("input");
  write_input(j, f.input);
  // The counts come from contents and not from capsule.state, whose lists are empty when a query
  // result is shown. They are written without the details as well, so a summary still tells how
  // much there is.
  j.key("luaWorldValueCount").count(contents.lua.world_values.size());
  j.key("luaEntityStateCount").count(contents.lua.entity_values.size());
  j.key("luaTimerCount").count(contents.lua.timers.size());
  j.key("entityCount").count(contents.entities.size());
  j.key("physicsBodyCount").count(contents.physics_bodies.size());
  if (include_details) {
    j.key("luaState");
    write_lua_state(j, contents.lua);
    j.key("entities").open('[');
    for (const RuntimeEntityState& entity : contents.entities) write_entity(j, entity);
    j.close(']');
    j.key("physicsBodies").open('[');
    for (const PhysicsBodyState& body : contents.physics_bodies) write_body(j, body);
    j.close(']');
  }
}

}  // namespace

// Without details the lists are left out altogether, not written as empty arrays, so a reader can
// tell a summary from an empty scene.
std::string runtime_capsule_json(const RuntimeCapsule& capsule, bool include_details) {
  const RuntimeStateFrame& f = capsule.state;
  JsonText j;
  write_capsule(j, capsule, {f.lua, f.entities, f.physics_bodies}, include_details);
  j.close('}');
  return std::move(j).take();
}

std::string runtime_query_result_json(const RuntimeQueryResult& result) {
  // The identity and summary of a capsule of this build; the contents stay in the result.
  RuntimeCapsule capsule;
  // Must agree with the version the binary capsule writer uses; both are set by hand.
  capsule.format_version = 3;
  capsule.build_id = runtime_build_id();
  capsule.platform = runtime_platform_id();
  // The time at which this text is made, not the time of the queried tick. The capsule, runtime,
  // project, workspace and scene identities are not set here and appear with the capsule's initial
  // values.
  capsule.created_at = runtime_timestamp_utc();
  RuntimeStateFrame& f = capsule.state;
  f.version = 3;
  f.revision = result.revision;
  f.tick = result.tick;
  f.elapsed_seconds = result.elapsed_seconds;
  f.simulation_enabled = result.simulation_enabled;
  f.runtime_paused = result.runtime_paused;
  f.background_color = result.background_color;
  f.ambient_color = result.ambient_color;
  f.ambient_occlusion_enabled = result.ambient_occlusion_enabled;
  f.ambient_occlusion_strength = result.ambient_occlusion_strength;
  f.shadows_enabled = result.shadows_enabled;
  f.input = result.input;
  JsonText j;
  // Details are always included here. The lists are read directly from the result, which has to
  // stay unchanged during the call.
  write_capsule(j, capsule, {result.lua, result.entities, result.physics_bodies}, true);
  // Possible only because write_capsule leaves its object open; the extra member must come before
  // the closing brace.
  j.key("truncated").boolean(result.truncated);
  j.close('}');
  return std::move(j).take();
}

}  // namespace nalvo
