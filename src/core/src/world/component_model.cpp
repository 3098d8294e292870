#include "component_model.h"

#include <optional>

#include "nalvo/world/authored_components.h"
#include "nalvo/world/runtime_components.h"
#include "nalvo/world/transform_math.h"

namespace nalvo {

namespace {

template <std::size_t... I>
constexpr std::array<StableComponentTypeId, sizeof...(I)> make_type_ids(std::index_sequence<I...>) {
  return {make_component_type_id(authored_component_type_names[I])...};
}

constexpr auto authored_type_ids = make_type_ids(std::make_index_sequence<authored_component_type_names.size()>{});

constexpr std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < authored_component_type_names.size(); ++i) {
    if (authored_component_type_names[i] == name) return i;
  }
  return authored_component_type_names.size();
}

template <typename T>
void set(ecs::Registry& registry, ecs::Entity entity, T value) {
  registry.emplace_or_replace<T>(entity, std::move(value));
}

}  // namespace

std::optional<std::size_t> authored_component_index(StableComponentTypeId type_id) noexcept {
  for (std::size_t i = 0; i < authored_type_ids.size(); ++i) {
    if (authored_type_ids[i] == type_id) return i;
  }
  return std::nullopt;
}

namespace component_model {

void build_components(ecs::Registry& registry, ecs::Entity entity, StableComponentTypeId type_id, ByteSpan payload) {
  const std::optional<std::size_t> index = authored_component_index(type_id);
  if (!index) return;
  switch (*index) {
    case index_of("Name"):
      set(registry, entity, decode_name_payload(payload));
      break;
    case index_of("Transform"): {
      const Transform transform = decode_transform_payload(payload);
      const RuntimeTransform runtime = runtime_transform_from_transform(transform);
      set(registry, entity, transform);
      set(registry, entity, BaseTransform{transform});
      // The live pose becomes the authored pose; motions on the entity stay.
      set(registry, entity, runtime);
      set(registry, entity, BaseRuntimeTransform{runtime});
      break;
    }
    case index_of("RenderShape"):
      set(registry, entity, decode_render_shape_payload(payload));
      break;
    case index_of("MeshAsset"):
      set(registry, entity, decode_mesh_asset_payload(payload));
      break;
    case index_of("MeshCollider"):
      set(registry, entity, decode_mesh_collider_payload(payload));
      break;
    case index_of("MaterialBinding"):
      set(registry, entity, decode_material_binding_payload(payload));
      break;
    case index_of("AudioSource"):
      // The decoder starts playing at autoplay.
      set(registry, entity, decode_audio_source_payload(payload));
      break;
    case index_of("Light"):
      set(registry, entity, decode_light_payload(payload));
      break;
    case index_of("Camera"):
      set(registry, entity, decode_camera_payload(payload));
      break;
    case index_of("Script"):
      set(registry, entity, decode_script_payload(payload));
      break;
    case index_of("RigidBody"):
      set(registry, entity, decode_rigid_body_payload(payload));
      break;
    case index_of("PingPongMotion"):
      set(registry, entity, decode_ping_pong_motion_payload(payload));
      break;
    case index_of("Orbit2D"):
      set(registry, entity, decode_orbit2d_payload(payload));
      break;
    case index_of("Spin2D"):
      set(registry, entity, decode_spin2d_payload(payload));
      break;
    case index_of("PulseScale"):
      set(registry, entity, decode_pulse_scale_payload(payload));
      break;
    case index_of("KeyboardMove2D"): {
      KeyboardMove2D move = decode_keyboard_move2d_payload(payload);
      // The offset is runtime state: an edit of the speed must not snap the entity back.
      if (const KeyboardMove2D* current = registry.try_get<KeyboardMove2D>(entity)) {
        move.runtime_offset = current->runtime_offset;
      }
      set(registry, entity, move);
      break;
    }
    case index_of("UiCanvas"):
      set(registry, entity, decode_ui_canvas_payload(payload));
      break;
    case index_of("UiLayout"):
      set(registry, entity, decode_ui_layout_payload(payload));
      break;
    case index_of("UiVisual"):
      set(registry, entity, decode_ui_visual_payload(payload));
      break;
    case index_of("UiImage"):
      set(registry, entity, decode_ui_image_payload(payload));
      break;
    case index_of("UiText"):
      set(registry, entity, decode_ui_text_payload(payload));
      break;
    case index_of("UiInteraction"):
      set(registry, entity, decode_ui_interaction_payload(payload));
      // Hover and press state survive an edit of the interaction.
      if (!registry.all_of<RuntimeUiInteraction>(entity)) registry.emplace<RuntimeUiInteraction>(entity);
      break;
    default:
      break;
  }
}

void remove_components(ecs::Registry& registry, ecs::Entity entity, StableComponentTypeId type_id) {
  const std::optional<std::size_t> index = authored_component_index(type_id);
  if (!index) return;
  switch (*index) {
    case index_of("Name"):
      registry.remove<Name>(entity);
      break;
    case index_of("Transform"):
      // Without an authored pose nothing may keep moving the entity.
      registry.remove<Transform, BaseTransform, RuntimeTransform, BaseRuntimeTransform, RuntimeTransformOverride,
                      RuntimeTransformTween, RuntimeFollowTarget, RuntimeSpinMotion, RuntimeOrbitMotion,
                      RuntimePingPongMotion, RuntimePulseMotion>(entity);
      break;
    case index_of("RenderShape"):
      registry.remove<RenderShape>(entity);
      break;
    case index_of("MeshAsset"):
      registry.remove<MeshAsset>(entity);
      break;
    case index_of("MeshCollider"):
      registry.remove<MeshCollider>(entity);
      break;
    case index_of("MaterialBinding"):
      registry.remove<MaterialBinding>(entity);
      break;
    case index_of("AudioSource"):
      registry.remove<AudioSource>(entity);
      break;
    case index_of("Light"):
      registry.remove<Light>(entity);
      break;
    case index_of("Camera"):
      registry.remove<Camera>(entity);
      break;
    case index_of("Script"):
      registry.remove<Script>(entity);
      break;
    case index_of("RigidBody"):
      registry.remove<RigidBody>(entity);
      break;
    case index_of("PingPongMotion"):
      registry.remove<PingPongMotion>(entity);
      break;
    case index_of("Orbit2D"):
      registry.remove<Orbit2D>(entity);
      break;
    case index_of("Spin2D"):
      registry.remove<Spin2D>(entity);
      break;
    case index_of("PulseScale"):
      registry.remove<PulseScale>(entity);
      break;
    case index_of("KeyboardMove2D"):
      registry.remove<KeyboardMove2D>(entity);
      break;
    case index_of("UiCanvas"):
      registry.remove<UiCanvas, UiComputedLayout>(entity);
      break;
    case index_of("UiLayout"):
      registry.remove<UiLayout, UiComputedLayout>(entity);
      break;
    case index_of("UiVisual"):
      registry.remove<UiVisual>(entity);
      break;
    case index_of("UiImage"):
      registry.remove<UiImage>(entity);
      break;
    case index_of("UiText"):
      registry.remove<UiText>(entity);
      break;
    case index_of("UiInteraction"):
      registry.remove<UiInteraction, RuntimeUiInteraction>(entity);
      break;
    default:
      break;
  }
}

}  // namespace component_model

}  // namespace nalvo
