#include <algorithm>
#include <array>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <mutex>
#include <optional>
#include <string>

#include "nalvo/host/renderer_control.h"
#include "nalvo/host/runtime_app_state.h"
#include "property_preview_parsers.h"
#include "view_state.h"

namespace nalvo::runtime {
namespace {

// Numbers are read the same in every process locale.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads one number at `pos` (leading spaces allowed), moving `pos` past it.
std::optional<float> read_number(const std::string& text, std::size_t& pos) {
  const char* begin = text.c_str() + pos;
  char* end = nullptr;
  float value = strtof_l(begin, &end, c_locale());
  if (end == begin) return std::nullopt;
  pos += static_cast<std::size_t>(end - begin);
  return value;
}

std::optional<std::array<float, 3>> read_three(const std::string& text) {
  std::array<float, 3> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::optional<float> value = read_number(text, pos);
    if (!value) return std::nullopt;
    out[i] = *value;
    if (i == 2) break;
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != ',') return std::nullopt;
    ++pos;
  }
  return out;
}

}  // namespace

std::optional<std::array<float, 3>> parse_color3(const std::string& text) {
  std::optional<std::array<float, 3>> values = read_three(text);
  if (!values) return std::nullopt;
  for (float& v : *values) {
    if (std::isnan(v)) return std::nullopt;
    v = std::clamp(v, 0.0f, 1.0f);
  }
  return values;
}

std::optional<std::array<float, 3>> parse_preview_vec3(const std::string& text) {
  std::optional<std::array<float, 3>> values = read_three(text);
  if (!values) return std::nullopt;
  for (float v : *values) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return values;
}

std::optional<float> parse_preview_float(const std::string& text) {
  std::size_t pos = 0;
  std::optional<float> value = read_number(text, pos);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<bool> parse_preview_bool(const std::string& text) {
  std::string word;
  for (char c : text) {
    if (is_space(c)) continue;
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::nullopt;
}

void sokol_renderer_property_preview(const std::string& entity_path, const std::string& component_type,
                                     const std::string& property_name, const std::string& value, bool clear) {
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  PropertyPreviewOverrides& o = s.property_previews;

  if (component_type == "WorldSettings") {
    if (property_name == "backgroundColor") {
      o.background_color_preview = clear ? std::nullopt : parse_color3(value);
    } else if (property_name == "ambientColor") {
      o.ambient_color_preview = clear ? std::nullopt : parse_color3(value);
    } else if (property_name == "ambientOcclusionEnabled") {
      o.ambient_occlusion_enabled_preview = clear ? std::nullopt : parse_preview_bool(value);
    } else if (property_name == "shadowsEnabled") {
      o.shadows_enabled_preview = clear ? std::nullopt : parse_preview_bool(value);
    } else if (property_name == "ambientOcclusionStrength") {
      if (clear) {
        o.ambient_occlusion_strength_preview.reset();
      } else if (std::optional<float> number = parse_preview_float(value)) {
        o.ambient_occlusion_strength_preview = std::clamp(*number, 0.0f, 3.0f);
      }
    }
    return;
  }

  if (component_type == "Material") {
    if (property_name == "baseColor") {
      if (clear) {
        o.material_base_color_previews.erase(entity_path);
      } else if (auto color = parse_color3(value)) {
        o.material_base_color_previews[entity_path] = *color;
      }
    } else if (property_name == "roughness" || property_name == "metallic") {
      auto& table = property_name == "roughness" ? o.material_roughness_previews : o.material_metallic_previews;
      const float low = property_name == "roughness" ? 0.04f : 0.0f;
      if (clear) {
        table.erase(entity_path);
      } else if (auto number = parse_preview_float(value)) {
        table[entity_path] = std::clamp(*number, low, 1.0f);
      }
    }
    return;
  }

  std::optional<StableEntityId> entity = s.world.registry().entity_id_for_path(entity_path);
  if (!entity) return;
  auto store_vec3 = [&](std::unordered_map<StableEntityId, std::array<float, 3>>& table, float low) {
    if (clear) {
      table.erase(*entity);
    } else if (auto v = parse_preview_vec3(value)) {
      for (float& c : *v) c = std::max(c, low);
      table[*entity] = *v;
    }
  };
  auto store_float = [&](std::unordered_map<StableEntityId, float>& table, float low) {
    if (clear) {
      table.erase(*entity);
    } else if (auto number = parse_preview_float(value)) {
      table[*entity] = std::max(*number, low);
    }
  };
  if (component_type == "RenderShape" && property_name == "color") {
    if (clear) {
      o.render_shape_color_previews.erase(*entity);
    } else if (auto color = parse_color3(value)) {
      o.render_shape_color_previews[*entity] = {(*color)[0], (*color)[1], (*color)[2], 1.0f};
    }
  } else if (component_type == "RenderShape" && property_name == "dimensions") {
    store_vec3(o.render_shape_dimensions_previews, 0.001f);
  } else if (component_type == "MeshAsset" && property_name == "proxyDimensions") {
    store_vec3(o.mesh_proxy_dimensions_previews, 0.001f);
  } else if (component_type == "RigidBody" && property_name == "colliderDimensions") {
    store_vec3(o.collider_dimensions_previews, 0.0f);
  } else if (component_type == "Light" && property_name == "color") {
    if (clear) {
      o.light_color_previews.erase(*entity);
    } else if (auto color = parse_color3(value)) {
      o.light_color_previews[*entity] = *color;
    }
  } else if (component_type == "Light" && property_name == "intensity") {
    store_float(o.light_intensity_previews, 0.0f);
  } else if (component_type == "Light" && property_name == "range") {
    store_float(o.light_range_previews, 0.001f);
  } else {
    return;
  }
  s.view_state_dirty = true;
  refresh_view_state_for_locked(s, {*entity});
  s.view_state_dirty = false;
}

}  // namespace nalvo::runtime
