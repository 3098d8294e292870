#pragma once

// The 22 authored component types: the exact names whose hashes are their type ids, in
// the order in which the default entity factories are registered. Their structures and
// payload codecs live with the payloads.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/payloads/ui_payloads.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

inline constexpr std::array<std::string_view, 22> authored_component_type_names{
    "Name",           "Transform",      "RenderShape", "MeshAsset",   "MeshCollider", "MaterialBinding",
    "AudioSource",    "Light",          "Camera",      "Script",      "RigidBody",    "PingPongMotion",
    "Orbit2D",        "Spin2D",         "PulseScale",  "KeyboardMove2D", "UiCanvas",  "UiLayout",
    "UiVisual",       "UiImage",        "UiText",      "UiInteraction"};

// Position of the type in authored_component_type_names, absent for any other type id.
std::optional<std::size_t> authored_component_index(StableComponentTypeId type_id) noexcept;

}  // namespace nalvo
