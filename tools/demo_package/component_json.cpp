#include "component_json.h"

#include <charconv>
#include <string_view>

#include "json_fields.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/payloads/ui_payloads.h"

namespace nalvo::demo {

namespace {

using nlohmann::json;

// A field that names a described asset.
void asset_field(Fields& f, const char* key, StableAssetId& out, AssetKind kind, const AssetLookup& lookup) {
  const json* value = f.find(key);
  if (value == nullptr) return;
  if (!value->is_string()) fail(f.where(), std::string("\"") + key + "\" must name an asset");
  out = lookup(value->get<std::string>(), kind);
}

// A UI length: a number of pixels, "auto", or {"value": v, "unit": "auto" | "px" | "%"}.
void length_field(Fields& f, const char* key, UiLength& out) {
  const json* value = f.find(key);
  if (value == nullptr) return;
  if (value->is_number()) {
    f.read(*value, out.value, key);
    out.unit = UiLengthUnit::Pixels;
    return;
  }
  if (value->is_string() && value->get<std::string>() == "auto") {
    out = UiLength{};
    return;
  }
  Fields length(*value, f.where() + ", \"" + key + "\"");
  length.get("value", out.value);
  std::string unit = "px";
  length.get("unit", unit);
  length.finish();
  if (unit == "auto") {
    out.unit = UiLengthUnit::Auto;
  } else if (unit == "px") {
    out.unit = UiLengthUnit::Pixels;
  } else if (unit == "%") {
    out.unit = UiLengthUnit::Percent;
  } else {
    fail(f.where(), std::string("\"") + key + "\" has an unknown unit \"" + unit + "\"");
  }
}

// Script properties as an object of numbers, booleans and strings, kept in key order.
void properties_field(Fields& f, std::vector<ScriptProperty>& out) {
  const json* value = f.find("properties");
  if (value == nullptr) return;
  if (!value->is_object()) fail(f.where(), "\"properties\" must be an object");
  for (const auto& item : value->items()) {
    ScriptProperty property;
    property.name = item.key();
    const json& v = item.value();
    if (v.is_boolean()) {
      property.kind = "bool";
      property.value = v.get<bool>() ? "true" : "false";
    } else if (v.is_number()) {
      property.kind = "number";
      double number = 0;
      f.read(v, number, item.key().c_str());
      char buffer[64];
      const auto result = std::to_chars(buffer, buffer + sizeof(buffer), number);
      property.value.assign(buffer, result.ptr);
    } else if (v.is_string()) {
      property.kind = "string";
      property.value = v.get<std::string>();
    } else {
      fail(f.where(), "property \"" + item.key() + "\" must be a number, a boolean or a string");
    }
    out.push_back(std::move(property));
  }
}

// Each component type: the record read from its fields and its payload encoder.
Bytes encode_fields(std::string_view type, Fields& f, const AssetLookup& lookup, const std::string& where) {
  if (type == "Name") {
    Name r;
    f.get("value", r.value);
    return encode_name_payload(r);
  }
  if (type == "Transform") {
    Transform r;
    f.get("translation", r.translation);
    f.get("rotation_radians", r.rotation_radians);
    f.get("scale", r.scale);
    return encode_transform_payload(r);
  }
  if (type == "RenderShape") {
    RenderShape r;
    f.get("kind", r.kind);
    f.get("color", r.color);
    f.get("dimensions", r.dimensions);
    return encode_render_shape_payload(r);
  }
  if (type == "MeshAsset") {
    MeshAsset r;
    asset_field(f, "asset", r.asset_id, AssetKind::Mesh, lookup);
    f.get("asset_path", r.asset_path);
    f.get("proxy_dimensions", r.proxy_dimensions);
    return encode_mesh_asset_payload(r);
  }
  if (type == "MeshCollider") {
    MeshCollider r;
    asset_field(f, "asset", r.asset_id, AssetKind::Mesh, lookup);
    f.get("asset_path", r.asset_path);
    return encode_mesh_collider_payload(r);
  }
  if (type == "MaterialBinding") {
    MaterialBinding r;
    asset_field(f, "material", r.material_id, AssetKind::Material, lookup);
    f.get("material_path", r.material_path);
    return encode_material_binding_payload(r);
  }
  if (type == "AudioSource") {
    AudioSource r;
    asset_field(f, "asset", r.asset_id, AssetKind::Sound, lookup);
    f.get("volume", r.volume);
    f.get("loop", r.loop);
    f.get("autoplay", r.autoplay);
    f.get("spatial", r.spatial);
    f.get("min_distance", r.min_distance);
    f.get("max_distance", r.max_distance);
    r.playing = r.autoplay;
    return encode_audio_source_payload(r);
  }
  if (type == "Light") {
    Light r;
    f.get("kind", r.kind);
    f.get("color", r.color);
    f.get("intensity", r.intensity);
    f.get("range", r.range);
    f.get("casts_shadows", r.casts_shadows);
    return encode_light_payload(r);
  }
  if (type == "Camera") {
    Camera r;
    f.get("fov_degrees", r.fov_degrees);
    f.get("near_clip", r.near_clip);
    f.get("far_clip", r.far_clip);
    f.get("primary", r.primary);
    return encode_camera_payload(r);
  }
  if (type == "Script") {
    Script r;
    f.get("module", r.module);
    properties_field(f, r.properties);
    if (r.module.empty()) fail(where, "a Script needs a \"module\"");
    return encode_script_payload(r);
  }
  if (type == "RigidBody") {
    RigidBody r;
    f.get("body_type", r.body_type);
    f.get("collider", r.collider);
    f.get("mass", r.mass);
    f.get("friction", r.friction);
    f.get("restitution", r.restitution);
    f.get("gravity_factor", r.gravity_factor);
    f.get("collider_dimensions", r.collider_dimensions);
    return encode_rigid_body_payload(r);
  }
  if (type == "PingPongMotion") {
    PingPongMotion r;
    f.get("axis", r.axis);
    f.get("amplitude", r.amplitude);
    f.get("speed", r.speed);
    f.get("phase", r.phase);
    return encode_ping_pong_motion_payload(r);
  }
  if (type == "Orbit2D") {
    Orbit2D r;
    f.get("radius", r.radius);
    f.get("speed", r.speed);
    f.get("phase", r.phase);
    return encode_orbit2d_payload(r);
  }
  if (type == "Spin2D") {
    Spin2D r;
    f.get("angular_speed", r.angular_speed);
    f.get("axis", r.axis);
    return encode_spin2d_payload(r);
  }
  if (type == "PulseScale") {
    PulseScale r;
    f.get("amplitude", r.amplitude);
    f.get("speed", r.speed);
    f.get("phase", r.phase);
    return encode_pulse_scale_payload(r);
  }
  if (type == "KeyboardMove2D") {
    KeyboardMove2D r;
    f.get("speed", r.speed);
    return encode_keyboard_move2d_payload(r);
  }
  if (type == "UiCanvas") {
    UiCanvas r;
    f.get("reference_width", r.reference_width);
    f.get("reference_height", r.reference_height);
    f.get("height_weight", r.height_weight);
    f.get("use_safe_area", r.use_safe_area);
    f.get("enabled", r.enabled);
    f.get("touch_only", r.touch_only);
    f.get("hide_with_gamepad", r.hide_with_gamepad);
    f.get("sort_order", r.sort_order);
    return encode_ui_canvas_payload(r);
  }
  if (type == "UiLayout") {
    UiLayout r;
    f.get("positioning", r.positioning);
    f.get("direction", r.direction);
    f.get("justify", r.justify);
    f.get("align", r.align);
    length_field(f, "width", r.width);
    length_field(f, "height", r.height);
    length_field(f, "left", r.left);
    length_field(f, "top", r.top);
    length_field(f, "right", r.right);
    length_field(f, "bottom", r.bottom);
    f.get("margin_left", r.margin_left);
    f.get("margin_top", r.margin_top);
    f.get("margin_right", r.margin_right);
    f.get("margin_bottom", r.margin_bottom);
    f.get("padding_left", r.padding_left);
    f.get("padding_top", r.padding_top);
    f.get("padding_right", r.padding_right);
    f.get("padding_bottom", r.padding_bottom);
    f.get("spacing", r.spacing);
    f.get("grow", r.grow);
    f.get("visible", r.visible);
    f.get("clip_children", r.clip_children);
    f.get("order", r.order);
    return encode_ui_layout_payload(r);
  }
  if (type == "UiVisual") {
    UiVisual r;
    f.get("color", r.color);
    f.get("border_color", r.border_color);
    f.get("border_width", r.border_width);
    f.get("corner_radius", r.corner_radius);
    f.get("opacity", r.opacity);
    return encode_ui_visual_payload(r);
  }
  if (type == "UiImage") {
    UiImage r;
    asset_field(f, "asset", r.asset_id, AssetKind::Texture, lookup);
    f.get("asset_path", r.asset_path);
    f.get("tint", r.tint);
    f.get("fit_mode", r.fit_mode);
    return encode_ui_image_payload(r);
  }
  if (type == "UiText") {
    UiText r;
    f.get("text", r.text);
    asset_field(f, "font", r.font_asset_id, AssetKind::Font, lookup);
    f.get("font_path", r.font_path);
    f.get("font_size", r.font_size);
    f.get("color", r.color);
    f.get("horizontal_alignment", r.horizontal_alignment);
    f.get("vertical_alignment", r.vertical_alignment);
    f.get("wrap", r.wrap);
    if (r.text.size() > kUiTextMaxBytes) fail(where, "UiText \"text\" is longer than 1 MiB");
    return encode_ui_text_payload(r);
  }
  if (type == "UiInteraction") {
    UiInteraction r;
    f.get("action", r.action);
    f.get("enabled", r.enabled);
    f.get("focusable", r.focusable);
    f.get("hover_tint", r.hover_tint);
    f.get("pressed_tint", r.pressed_tint);
    if (r.action.size() > kUiActionMaxBytes) fail(where, "UiInteraction \"action\" is longer than 256 bytes");
    return encode_ui_interaction_payload(r);
  }
  fail(where, "unknown component type \"" + std::string(type) + "\"");
}

}  // namespace

ComponentRecord component_from_json(const json& object, const AssetLookup& lookup, const std::string& where) {
  std::string type_name;
  Fields(object, where).require("type", type_name);
  Fields fields(object, where + " (" + type_name + ")");
  fields.find("type");
  ComponentRecord record;
  record.payload = encode_fields(type_name, fields, lookup, where);
  fields.finish();
  record.type_id = make_component_type_id(type_name);
  return record;
}

}  // namespace nalvo::demo
