/*
 * Turns component values, script values and plain arrays into compact JSON text. Authored and
 * runtime components each go through a chain of type-name tests: the matching branch decodes the
 * bytes into locals, adds them to an ObjectWriter as named members, and returns the finished
 * object. A type without a branch, or bytes that their decoder refuses, end up as an object
 * holding only the byte count. The two public component functions are the guarded way into those
 * chains, since they turn decoding exceptions into that fallback. Nothing is shared between calls;
 * each one builds its own string.
 */
#include "component_value_json.h"

#include <exception>
#include <optional>

#include "json_scalar.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/state/runtime_state_schema.h"
#include "nalvo/world/authored_components.h"

namespace nalvo::component_value_json {

namespace {

// Declared ahead of its definition because ObjectWriter calls it. It copies the inner text as it
// stands, so callers must pass text that needs no escaping, such as digits, or run it through
// json_escape first.
std::string quoted(std::string_view inner);

// Builds one JSON object member by member: "key":value, separated by commas.
class ObjectWriter {
 public:
  // The opening brace is written at once, so a length of 1 means that no member has been added
  // yet.
  ObjectWriter() : out_("{") {}

  // Every other member function ends here. Neither key nor value is escaped: keys must be plain
  // literals, and the value must already be complete JSON, because a bare word or an unclosed
  // bracket would break the whole object. Keys are not checked for duplicates either.
  ObjectWriter& raw(std::string_view key, std::string_view value) {
    // With only "{" held, no comma is written. After a first member the text is, for example,
    // {"a":1 with length 6, so the next member gets one.
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
    out_ += value;
    return *this;
  }
  // Float fields widen to double on the way in, which is exact, so they share one number format
  // with the script doubles.
  ObjectWriter& scalar(std::string_view key, double value) { return raw(key, scalar_json(value)); }
  ObjectWriter& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  ObjectWriter& unsigned_number(std::string_view key, std::uint64_t value) { return raw(key, std::to_string(value)); }
  // Ids are written as strings because they use all 64 bits, while many JSON readers keep numbers
  // as doubles, exact only up to 2^53. The id 9007199254740993 would come back as 9007199254740992
  // if it were written as a bare number.
  ObjectWriter& quoted_id(std::string_view key, std::uint64_t value) {
    return raw(key, quoted(std::to_string(value)));
  }
  ObjectWriter& text(std::string_view key, std::string_view value) {
    return raw(key, quoted(json_escape(value)));
  }
  // N is deduced from the array and selects a numeric_array_json overload. Overloads for floats
  // exist for 2, 3 and 4 elements here; another size needs its own.
  template <std::size_t N>
  ObjectWriter& floats(std::string_view key, const std::array<float, N>& values) {
    return raw(key, numeric_array_json(values));
  }

  // Callable only on an rvalue, hence the std::move(o).finish() at the call sites. It moves the
  // text out, so the writer must not be used afterwards. Without members the result is {}.
  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

// A text between quotation marks, built by appending (operator+ chains on a literal trip a
// false -Wrestrict warning of g++ 12).
std::string quoted(std::string_view inner) {
  std::string out;
  // The extra 2 covers the quotation marks: an inner text of 3 bytes reserves 5, so the appends
  // need no regrowth.
  out.reserve(inner.size() + 2);
  out += '"';
  out += inner;
  out += '"';
  return out;
}

// The fallback for values that cannot be shown by field. A 12-byte value gives {"binaryBytes":12},
// which is still an object, so readers meet the same JSON kind in either case.
std::string size_form(std::size_t size) { return "{\"binaryBytes\":" + std::to_string(size) + "}"; }

template <std::size_t N>
std::string float_array(const std::array<float, N>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ',';
    json_scalar::append_general(out, static_cast<double>(values[i]));
  }
  out += ']';
  return out;
}

// Picks the payload decoder by type name alone; record.payload is trusted to belong to that type
// only as far as the decoder accepts it. Decoders may throw, and the half-built writer is then
// dropped with the stack frame, so no partial object reaches the caller.
std::string authored_value(const ComponentRecord& record, std::string_view type) {
  const ByteSpan p = record.payload;
  ObjectWriter o;
  if (type == "Name") {
    o.text("value", decode_name_payload(p).value);
  } else if (type == "Transform") {
    const Transform c = decode_transform_payload(p);
    o.floats("translation", c.translation).floats("rotationRadians", c.rotation_radians).floats("scale", c.scale);
  } else if (type == "RenderShape") {
    const RenderShape c = decode_render_shape_payload(p);
    // Kinds, like body types, colliders and axes further down, are shown as their stored numbers,
    // with no mapping to names.
    o.unsigned_number("kind", c.kind).floats("color", c.color).floats("dimensions", c.dimensions);
  } else if (type == "MeshAsset") {
    const MeshAsset c = decode_mesh_asset_payload(p);
    o.quoted_id("assetId", c.asset_id.value).text("assetPath", c.asset_path).floats("proxyDimensions", c.proxy_dimensions);
  } else if (type == "MeshCollider") {
    const MeshCollider c = decode_mesh_collider_payload(p);
    o.quoted_id("assetId", c.asset_id.value).text("assetPath", c.asset_path);
  } else if (type == "MaterialBinding") {
    const MaterialBinding c = decode_material_binding_payload(p);
    o.quoted_id("materialId", c.material_id.value).text("materialPath", c.material_path);
  } else if (type == "AudioSource") {
    const AudioSource c = decode_audio_source_payload(p);
    o.quoted_id("assetId", c.asset_id.value).scalar("volume", c.volume).boolean("loop", c.loop).boolean("autoplay", c.autoplay);
  } else if (type == "Light") {
    const Light c = decode_light_payload(p);
    o.unsigned_number("kind", c.kind)
        .floats("color", c.color)
        .scalar("intensity", c.intensity)
        .scalar("range", c.range)
        .boolean("castsShadows", c.casts_shadows);
  } else if (type == "Camera") {
    const Camera c = decode_camera_payload(p);
    o.scalar("fovDegrees", c.fov_degrees).scalar("nearClip", c.near_clip).scalar("farClip", c.far_clip).boolean("primary", c.primary);
  } else if (type == "Script") {
    const Script c = decode_script_payload(p);
    // Properties form an array of objects instead of one object keyed by name, which keeps their
    // stored order and lets repeated names survive.
    std::string properties = "[";
    for (const ScriptProperty& property : c.properties) {
      // Same test as in ObjectWriter: only "[" is present before the first item, so that item gets
      // no comma.
      if (properties.size() > 1) properties += ',';
      ObjectWriter item;
      item.text("name", property.name).text("kind", property.kind).text("value", property.value);
      properties += std::move(item).finish();
    }
    properties += ']';
    // The array goes in through raw because it is finished JSON; text would escape and quote it
    // into a string.
    o.text("module", c.module).raw("properties", properties);
  } else if (type == "RigidBody") {
    const RigidBody c = decode_rigid_body_payload(p);
    o.unsigned_number("bodyType", c.body_type)
        .unsigned_number("collider", c.collider)
        .scalar("mass", c.mass)
        .scalar("friction", c.friction)
        .scalar("restitution", c.restitution)
        .scalar("gravityFactor", c.gravity_factor)
        .floats("colliderDimensions", c.collider_dimensions);
  } else if (type == "PingPongMotion") {
    const PingPongMotion c = decode_ping_pong_motion_payload(p);
    o.unsigned_number("axis", c.axis).scalar("amplitude", c.amplitude).scalar("speed", c.speed).scalar("phase", c.phase);
  } else if (type == "Orbit2D") {
    const Orbit2D c = decode_orbit2d_payload(p);
    o.scalar("radius", c.radius).scalar("speed", c.speed).scalar("phase", c.phase);
  } else if (type == "Spin2D") {
    const Spin2D c = decode_spin2d_payload(p);
    o.unsigned_number("axis", c.axis).scalar("angularSpeed", c.angular_speed);
  } else if (type == "PulseScale") {
    const PulseScale c = decode_pulse_scale_payload(p);
    o.scalar("amplitude", c.amplitude).scalar("speed", c.speed).scalar("phase", c.phase);
  } else if (type == "KeyboardMove2D") {
    const KeyboardMove2D c = decode_keyboard_move2d_payload(p);
    o.scalar("speed", c.speed).floats("runtimeOffset", c.runtime_offset);
  } else {
    // Reached for the name "Unknown" and for a type added to the table without a branch here. The
    // empty writer is simply discarded.
    return size_form(record.payload.size());
  }
  return std::move(o).finish();
}

// Reads the captured bytes field by field, so the statement order in each branch is the byte
// order. Swapping two reads of equal width raises no error but shows values under the wrong names;
// any layout change in capture has to be repeated here. "AudioSource" and "KeyboardMove2D" also
// name authored components, so the caller must choose the function by where the bytes came from.
std::string runtime_value(const RuntimeComponentState& state) {
  const std::string_view type = state.type;
  BinaryReader r(state.bytes);
  ObjectWriter o;
  if (type == "RuntimeTransform" || type == "RuntimeTransformOverride") {
    // Both types hold one transform of 10 f32, or 40 bytes, and transform_json already returns a
    // full object, so the writer is bypassed.
    return transform_json(read_runtime_transform(r));
  } else if (type == "RuntimeTag" || type == "RuntimeDisabled" || type == "RuntimeDisabledInHierarchy") {
    // For these types presence is the whole value, so the bytes are not read.
    return "{}";
  } else if (type == "RuntimeParentOverride") {
    const std::uint64_t parent = r.read_u64();
    const bool had = read_bool8(r);
    o.quoted_id("originalParentId", parent).boolean("hadOriginalParent", had);
  } else if (type == "RuntimeGroups") {
    std::vector<std::string> values;
    const std::uint32_t count = r.read_u32();
    // The count comes from the data, so the list grows as strings are read and nothing is reserved
    // from it. A count larger than the bytes can supply ends in the reader's exception, and the
    // state is then shown by its size.
    for (std::uint32_t i = 0; i < count; ++i) values.push_back(r.read_string());
    o.raw("values", string_values_json(values));
  } else if (type == "AudioSource") {
    const std::uint64_t asset = r.read_u64();
    const float volume = read_f32(r);
    const bool loop = read_bool8(r);
    const bool autoplay = read_bool8(r);
    // The runtime form carries this flag in addition to the fields of the authored AudioSource.
    const bool playing = read_bool8(r);
    o.quoted_id("assetId", asset).scalar("volume", volume).boolean("loop", loop).boolean("autoplay", autoplay).boolean("playing", playing);
  } else if (type == "AnimationPlayback") {
    const std::uint32_t start = r.read_u32();
    const std::uint32_t end = r.read_u32();
    const float fps = read_f32(r);
    const float elapsed = read_f32(r);
    const bool loop = read_bool8(r);
    const bool playing = read_bool8(r);
    o.unsigned_number("startFrame", start)
        .unsigned_number("endFrame", end)
        .scalar("framesPerSecond", fps)
        .scalar("elapsedSeconds", elapsed)
        .boolean("loop", loop)
        .boolean("playing", playing);
    // The clip name is an optional tail: bytes that end after the flags are still accepted. An
    // empty name leaves the member out, so both cases give the same JSON. A tail cut off in the
    // middle makes the read throw, and the fields already read are given up for the size form.
    if (r.remaining() > 0) {
      const std::string clip = r.read_string();
      if (!clip.empty()) o.text("clip", clip);
    }
  } else if (type == "RuntimeUvAnimation") {
    const auto offset = read_f32_array<2>(r);
    const auto scale = read_f32_array<2>(r);
    const float rotation = read_f32(r);
    const auto start_offset = read_f32_array<2>(r);
    const auto start_scale = read_f32_array<2>(r);
    const float start_rotation = read_f32(r);
    const auto target_offset = read_f32_array<2>(r);
    const auto target_scale = read_f32_array<2>(r);
    const float target_rotation = read_f32(r);
    // Offset and scale have an elapsed time and a duration for each of their two components, while
    // rotation has a single pair.
    const auto offset_elapsed = read_f32_array<2>(r);
    const auto offset_duration = read_f32_array<2>(r);
    const auto scale_elapsed = read_f32_array<2>(r);
    const auto scale_duration = read_f32_array<2>(r);
    const float rotation_elapsed = read_f32(r);
    const float rotation_duration = read_f32(r);
    const bool playing = read_bool8(r);
    o.floats("offset", offset)
        .floats("scale", scale)
        .scalar("rotationRadians", rotation)
        .floats("startOffset", start_offset)
        .floats("startScale", start_scale)
        .scalar("startRotationRadians", start_rotation)
        .floats("targetOffset", target_offset)
        .floats("targetScale", target_scale)
        .scalar("targetRotationRadians", target_rotation)
        .floats("offsetElapsedSeconds", offset_elapsed)
        .floats("offsetDurationSeconds", offset_duration)
        .floats("scaleElapsedSeconds", scale_elapsed)
        .floats("scaleDurationSeconds", scale_duration)
        .scalar("rotationElapsedSeconds", rotation_elapsed)
        .scalar("rotationDurationSeconds", rotation_duration)
        .boolean("playing", playing);
  } else if (type == "KeyboardMove2D") {
    const float speed = read_f32(r);
    const auto offset = read_f32_array<2>(r);
    o.scalar("speed", speed).floats("runtimeOffset", offset);
  } else if (type == "RuntimePhysicsControl") {
    const auto linear_velocity = read_f32_array<3>(r);
    // Each vector is followed directly by its flags: three for the velocities, one for each
    // impulse and target. The order must stay interleaved, as grouping the vectors first would
    // read flags as float bytes.
    const auto controlled_axes = read_bool8_array<3>(r);
    const auto angular_velocity = read_f32_array<3>(r);
    const auto controlled_angular_axes = read_bool8_array<3>(r);
    const auto linear_impulse = read_f32_array<3>(r);
    const bool has_linear_impulse = read_bool8(r);
    const auto angular_impulse = read_f32_array<3>(r);
    const bool has_angular_impulse = read_bool8(r);
    const auto target_position = read_f32_array<3>(r);
    const bool has_target_position = read_bool8(r);
    const auto target_rotation = read_f32_array<4>(r);
    const bool has_target_rotation = read_bool8(r);
    o.floats("linearVelocity", linear_velocity)
        .raw("controlledAxes", numeric_array_json(controlled_axes))
        .floats("angularVelocity", angular_velocity)
        .raw("controlledAngularAxes", numeric_array_json(controlled_angular_axes))
        .floats("linearImpulse", linear_impulse)
        .boolean("hasLinearImpulse", has_linear_impulse)
        .floats("angularImpulse", angular_impulse)
        .boolean("hasAngularImpulse", has_angular_impulse)
        .floats("targetPosition", target_position)
        .boolean("hasTargetPosition", has_target_position)
        .floats("targetRotationQuaternion", target_rotation)
        .boolean("hasTargetRotation", has_target_rotation);
  } else if (type == "RuntimeTransformTween") {
    // The start and target transforms take 40 bytes each, so the elapsed time begins at byte 80.
    const RuntimeTransform start = read_runtime_transform(r);
    const RuntimeTransform target = read_runtime_transform(r);
    const float elapsed = read_f32(r);
    const float duration = read_f32(r);
    const std::uint32_t easing = r.read_u32();
    const bool translation = read_bool8(r);
    const bool rotation = read_bool8(r);
    const bool scale = read_bool8(r);
    o.raw("start", transform_json(start))
        .raw("target", transform_json(target))
        .scalar("elapsedSeconds", elapsed)
        .scalar("durationSeconds", duration)
        .unsigned_number("easing", easing)
        .boolean("translation", translation)
        .boolean("rotation", rotation)
        .boolean("scale", scale);
  } else if (type == "RuntimeFollowTarget") {
    const std::uint64_t target = r.read_u64();
    const auto offset = read_f32_array<3>(r);
    const float response = read_f32(r);
    const bool copy_rotation = read_bool8(r);
    o.quoted_id("targetId", target).floats("offset", offset).scalar("response", response).boolean("copyRotation", copy_rotation);
  } else if (type == "RuntimeSpinMotion") {
    // The axis is a vector here, whereas the authored Spin2D and PingPongMotion show "axis" as a
    // number; a JSON reader has to tell the two forms apart by component type.
    const auto axis = read_f32_array<3>(r);
    const float speed = read_f32(r);
    o.floats("axis", axis).scalar("radiansPerSecond", speed);
  } else if (type == "RuntimeOrbitMotion") {
    const auto center = read_f32_array<3>(r);
    const auto axis = read_f32_array<3>(r);
    const float radius = read_f32(r);
    const float speed = read_f32(r);
    const float angle = read_f32(r);
    o.floats("center", center).floats("axis", axis).scalar("radius", radius).scalar("radiansPerSecond", speed).scalar("angle", angle);
  } else if (type == "RuntimePingPongMotion") {
    const auto axis = read_f32_array<3>(r);
    const float amplitude = read_f32(r);
    const float speed = read_f32(r);
    const float phase = read_f32(r);
    o.floats("axis", axis).scalar("amplitude", amplitude).scalar("radiansPerSecond", speed).scalar("phase", phase);
  } else if (type == "RuntimePulseMotion") {
    const float amplitude = read_f32(r);
    const float speed = read_f32(r);
    const float phase = read_f32(r);
    o.scalar("amplitude", amplitude).scalar("radiansPerSecond", speed).scalar("phase", phase);
  } else if (type == "RuntimeLifetime") {
    o.scalar("remainingSeconds", read_f32(r));
  } else {
    // Gives the full stored size; no bytes have been consumed for an unrecognised type.
    return size_form(state.bytes.size());
  }
  return std::move(o).finish();
}

}  // namespace

// Single numbers and float arrays both use append_general, so a value has the same spelling in
// either place.
std::string scalar_json(double value) {
  std::string out;
  json_scalar::append_general(out, value);
  return out;
}

std::string numeric_array_json(const std::array<float, 2>& values) { return float_array(values); }
std::string numeric_array_json(const std::array<float, 3>& values) { return float_array(values); }
std::string numeric_array_json(const std::array<float, 4>& values) { return float_array(values); }

// Booleans are written as JSON words, not as 0 and 1: a control of the x and z axes gives
// [true,false,true].
std::string numeric_array_json(const std::array<bool, 3>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i] ? "true" : "false";
  }
  out += ']';
  return out;
}

// The rotation is a quaternion of four numbers under its own key, unlike the three angles of the
// authored Transform under "rotationRadians". The result is a complete object, fit for
// ObjectWriter::raw.
std::string transform_json(const RuntimeTransform& transform) {
  return "{\"translation\":" + numeric_array_json(transform.translation) +
         ",\"rotationQuaternion\":" + numeric_array_json(transform.rotation) +
         ",\"scale\":" + numeric_array_json(transform.scale) + "}";
}

// Escapes each text by itself, so a quotation mark or comma inside one cannot split it into two
// elements. An empty list gives [].
std::string string_values_json(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += json_escape(texts[i]);
    out += '"';
  }
  out += ']';
  return out;
}

std::string lua_value_json(const LuaValue& value) {
  // Tests the alternatives in turn, leaving std::string as the only one for the final std::get.
  // The JSON kind follows the stored alternative: the boolean true is written bare, while the
  // string "true" keeps its quotation marks.
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const double* d = std::get_if<double>(&value)) return scalar_json(*d);
  return quoted(json_escape(std::get<std::string>(value)));
}

std::string_view authored_component_name(StableComponentTypeId type_id) {
  // Only the types up to "KeyboardMove2D" have a JSON form; the UI types show as "Unknown".
  constexpr std::size_t kNamedTypes = 16;
  // Pins the count to the table: index 15 must be the last named type. Inserting or moving a type
  // before it stops the build here, until the limit and the branches of authored_value have been
  // looked at again.
  static_assert(authored_component_type_names[kNamedTypes - 1] == "KeyboardMove2D");
  const std::optional<std::size_t> index = authored_component_index(type_id);
  // The presence test must come first, since an id outside the table has no index to compare.
  // Index 15 still yields its name; index 16 and a missing index both yield "Unknown", which
  // authored_value then shows by size.
  return index && *index < kNamedTypes ? authored_component_type_names[*index] : "Unknown";
}

std::string authored_component_value_json(const ComponentRecord& record, std::string_view type_name) {
  try {
    return authored_value(record, type_name);
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so this handler has to stand before the general
    // one. Otherwise running out of memory would pass for an undecodable payload.
    throw;
  } catch (const std::exception&) {
    // A payload its decoder refuses is shown by its size; the document goes on.
    return size_form(record.payload.size());
  }
}

// Takes the type name from the state itself, so unlike the authored function it needs no separate
// name argument. The state's encoding version has no influence on the result.
std::string runtime_component_value_json(const RuntimeComponentState& state) {
  try {
    return runtime_value(state);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Replaces the whole value: fields read before the failure are not shown, so a reader never
    // mistakes a truncated state for a complete one.
    return size_form(state.bytes.size());
  }
}

}  // namespace nalvo::component_value_json
