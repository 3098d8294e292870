// World API: animation playback and UV tweens written into their components at once, UI
// changes, and sound, asset and scene requests queued for the frame to carry out.

#include <cctype>
#include <cmath>
#include <string>
#include <string_view>

#include "nalvo/payloads/ui_payloads.h"
#include "lua_bridge.h"
#include "script_objects.h"

namespace nalvo {

namespace {

constexpr float degrees_to_radians = 0.017453292f;
constexpr std::string_view nalvo_asset_folder = "/World/NalvoAssets/";
constexpr std::string_view store_scheme = "nalvo-store://";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::uint64_t make_animation_clip_id(std::string_view clip) {
  std::string key = "animation-clip:";
  for (char c : clip) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return make_stable_asset_id(key).value;
}

// Animation ----------------------------------------------------------------------------------

AnimationPlayback fresh_playback() {
  AnimationPlayback p;
  p.frames_per_second = 30.0f;
  p.playing = true;
  p.speed = 1.0f;
  return p;
}

// The previous clip of `old` (when it names one) becomes the cross-fade source of `next`.
void carry_previous_clip(const AnimationPlayback* old, AnimationPlayback& next, float fade) {
  if (old == nullptr || old->clip.empty()) return;
  next.fade_from_clip = old->clip;
  next.fade_from_clip_id = old->clip_id;
  next.fade_from_clip_range_enabled = old->clip_range_enabled;
  next.fade_from_clip_start_frame = old->clip_start_frame;
  next.fade_from_clip_end_frame = old->clip_end_frame;
  next.fade_from_elapsed_seconds = old->elapsed_seconds;
  next.fade_duration_seconds = fade;
  next.fade_elapsed_seconds = 0.0f;
}

std::optional<ecs::Entity> registry_entity(const LuaScriptContext& context, const EntityArgument& entity) {
  if (context.registry == nullptr || !entity.found) return std::nullopt;
  return context.registry->entt_entity(entity.id);
}

// The registry entity whose playback a call changes: none outside a registry (nothing is
// checked then), else the script must have declared the write; none for an entity the
// registry does not have.
std::optional<ecs::Entity> animated_entity(const LuaScriptContext& context, std::optional<StableEntityId> id) {
  if (context.registry == nullptr) return std::nullopt;
  require_declared_write(context, ScriptComponent::AnimationPlayback);
  if (!id) return std::nullopt;
  return context.registry->entt_entity(*id);
}

std::optional<StableEntityId> found_id(const EntityArgument& entity) {
  return entity.found ? std::optional<StableEntityId>(entity.id) : std::nullopt;
}

// A clip to play, whole (`ranged` false) or between two of its frames.
struct ClipRequest {
  std::string_view name;
  bool ranged = false;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  float fade = 0.0f;
  bool loop = true;
  float speed = 1.0f;
};

// Plays the clip on the entity: the same clip (and range) already there keeps its place and
// takes the new loop and speed; another one starts, cross-fading from what played before.
void play_clip(ecs::Registry& r, ecs::Entity e, const ClipRequest& request) {
  const std::uint64_t clip_id = make_animation_clip_id(request.name);
  AnimationPlayback* current = r.try_get<AnimationPlayback>(e);
  const bool same = current != nullptr && current->clip_id == clip_id &&
                    (request.ranged ? current->clip_range_enabled && current->clip_start_frame == request.start &&
                                          current->clip_end_frame == request.end
                                    : !current->clip.empty() && !current->clip_range_enabled);
  if (same) {
    current->loop = request.loop;
    current->speed = request.speed;
    current->playing = true;
    return;
  }
  AnimationPlayback next = fresh_playback();
  next.clip.assign(request.name);
  next.clip_id = clip_id;
  if (request.ranged) {
    next.clip_range_enabled = true;
    next.clip_start_frame = request.start;
    next.clip_end_frame = request.end;
  }
  next.loop = request.loop;
  next.speed = request.speed;
  carry_previous_clip(current, next, request.fade);
  r.emplace_or_replace<AnimationPlayback>(e, std::move(next));
}

std::uint32_t frame_argument(lua_State* L, int index, const char* name) {
  const double value = std::floor(finite_argument(L, index, name));
  if (!(value > 0.0)) return 0;
  return value >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(value);
}

int world_play_animation(lua_State* L, LuaScriptContext& context) {
  const StableEntityId id{*static_cast<std::uint64_t*>(check_object(L, 2, ScriptObject::Entity))};
  std::size_t clip_length = 0;
  const char* clip = luaL_checklstring(L, 3, &clip_length);
  if (clip_length == 0) script_error("animation clip name must not be empty");
  const int given = lua_gettop(L);
  const float fade = given >= 4 ? std::max(finite_argument(L, 4, "fade_seconds"), 0.0f) : 0.15f;
  const bool loop = given > 4 ? lua_toboolean(L, 5) != 0 : true;
  const float speed = given >= 6 ? std::max(finite_argument(L, 6, "speed"), 0.001f) : 1.0f;
  const std::optional<ecs::Entity> e = animated_entity(context, id);
  if (!e) return 0;
  play_clip(context.registry->entt_registry(), *e,
            {.name = {clip, clip_length}, .fade = fade, .loop = loop, .speed = speed});
  return 0;
}

int world_play_animation_clip_range(lua_State* L, LuaScriptContext& context) {
  const StableEntityId id{*static_cast<std::uint64_t*>(check_object(L, 2, ScriptObject::Entity))};
  std::size_t clip_length = 0;
  const char* clip = luaL_checklstring(L, 3, &clip_length);
  if (clip_length == 0) script_error("animation clip name must not be empty");
  const std::uint32_t start = frame_argument(L, 4, "start_frame");
  const std::uint32_t end = frame_argument(L, 5, "end_frame");
  if (end < start) script_error("animation clip end frame must be at or after start frame");
  const int given = lua_gettop(L);
  const float fade = given >= 6 ? std::max(finite_argument(L, 6, "fade_seconds"), 0.0f) : 0.15f;
  const bool loop = given >= 7 ? lua_toboolean(L, 7) != 0 : false;
  const float speed = given >= 8 ? std::max(finite_argument(L, 8, "speed"), 0.001f) : 1.0f;
  const std::optional<ecs::Entity> e = animated_entity(context, id);
  if (!e) return 0;
  play_clip(context.registry->entt_registry(), *e,
            {.name = {clip, clip_length}, .ranged = true, .start = start, .end = end, .fade = fade, .loop = loop,
             .speed = speed});
  return 0;
}

int world_play_animation_range(lua_State* L, LuaScriptContext& context) {
  const StableEntityId id{*static_cast<std::uint64_t*>(check_object(L, 2, ScriptObject::Entity))};
  const std::uint32_t start = frame_argument(L, 3, "start_frame");
  const std::uint32_t end = frame_argument(L, 4, "end_frame");
  const int given = lua_gettop(L);
  const float fps = given >= 5 ? std::max(finite_argument(L, 5, "frames_per_second"), 0.001f) : 30.0f;
  const bool loop = given > 5 ? lua_toboolean(L, 6) != 0 : true;
  const std::optional<ecs::Entity> e = animated_entity(context, id);
  if (!e) return 0;
  ecs::Registry& r = context.registry->entt_registry();
  const AnimationPlayback* current = r.try_get<AnimationPlayback>(*e);
  if (current != nullptr && current->start_frame == start && current->end_frame == end &&
      std::fabs(current->frames_per_second - fps) <= 1e-4f && current->loop == loop && current->playing) {
    return 0;
  }
  AnimationPlayback next = fresh_playback();
  next.start_frame = start;
  next.end_frame = end;
  next.frames_per_second = fps;
  next.loop = loop;
  r.emplace_or_replace<AnimationPlayback>(*e, std::move(next));
  return 0;
}

int world_stop_animation(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = required_entity_argument(L, 2, context);
  const bool reset = lua_gettop(L) >= 3 && lua_toboolean(L, 3) != 0;
  const std::optional<ecs::Entity> e = animated_entity(context, found_id(entity));
  if (!e) return 0;
  if (AnimationPlayback* p = context.registry->entt_registry().try_get<AnimationPlayback>(*e)) {
    p->playing = false;
    if (reset) {
      p->elapsed_seconds = 0.0f;
      p->fade_from_elapsed_seconds = 0.0f;
    }
  }
  return 0;
}

int world_resume_animation(lua_State* L, LuaScriptContext& context) {
  const EntityArgument entity = required_entity_argument(L, 2, context);
  const std::optional<ecs::Entity> e = animated_entity(context, found_id(entity));
  if (!e) return 0;
  if (AnimationPlayback* p = context.registry->entt_registry().try_get<AnimationPlayback>(*e)) p->playing = true;
  return 0;
}

// UV ---------------------------------------------------------------------------------------------

struct UvChannel {
  float* current;
  float* start;
  float* target;
  float* elapsed;
  float* duration;
};

int world_tween_uv(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr) return 0;
  require_declared_write(context, ScriptComponent::RuntimeUvAnimation);
  luaL_checktype(L, 3, LUA_TTABLE);
  const EntityArgument entity = required_entity_argument(L, 2, context);

  bool offset_given = false;
  bool scale_given = false;
  const std::array<float, 3> offset = option_vec3(L, 3, "offset", {0.0f, 0.0f, 0.0f}, &offset_given);
  const std::array<float, 3> scale = option_vec3(L, 3, "scale", {1.0f, 1.0f, 1.0f}, &scale_given);
  const bool relative = option_bool(L, 3, "relative");
  const float duration = std::max(option_number(L, 3, "duration", 0.0f), 0.0f);
  // Per channel (offset u, offset v, scale u, scale v, rotation): whether given and its value.
  bool given[5] = {false, false, false, false, false};
  float value[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  static constexpr const char* keys[5] = {"offset_u", "offset_v", "scale_u", "scale_v", "rotation_degrees"};
  for (int i = 0; i < 5; ++i) {
    raw_field(L, 3, keys[i]);
    if (const std::optional<double> number = lua_number_at(L, -1)) {
      given[i] = true;
      value[i] = finite_float(L, *number, NumberOrigin{3, nullptr, keys[i]});
    }
    lua_pop(L, 1);
  }
  value[4] *= degrees_to_radians;
  if (offset_given) {
    given[0] = given[1] = true;
    value[0] = offset[0];
    value[1] = offset[1];
  }
  if (scale_given) {
    given[2] = given[3] = true;
    value[2] = scale[0];
    value[3] = scale[1];
  }

  const std::optional<ecs::Entity> e = registry_entity(context, entity);
  if (!e) return 0;
  ecs::Registry& r = context.registry->entt_registry();
  const RuntimeUvAnimation* existing = r.try_get<RuntimeUvAnimation>(*e);
  RuntimeUvAnimation uv = existing != nullptr ? *existing : RuntimeUvAnimation{};
  UvChannel channels[5] = {
      {&uv.offset[0], &uv.start_offset[0], &uv.target_offset[0], &uv.offset_elapsed_seconds[0],
       &uv.offset_duration_seconds[0]},
      {&uv.offset[1], &uv.start_offset[1], &uv.target_offset[1], &uv.offset_elapsed_seconds[1],
       &uv.offset_duration_seconds[1]},
      {&uv.scale[0], &uv.start_scale[0], &uv.target_scale[0], &uv.scale_elapsed_seconds[0], &uv.scale_duration_seconds[0]},
      {&uv.scale[1], &uv.start_scale[1], &uv.target_scale[1], &uv.scale_elapsed_seconds[1], &uv.scale_duration_seconds[1]},
      {&uv.rotation_radians, &uv.start_rotation_radians, &uv.target_rotation_radians, &uv.rotation_elapsed_seconds,
       &uv.rotation_duration_seconds},
  };
  const bool instant = duration <= 1e-6f;
  static constexpr int order[5] = {0, 2, 1, 3, 4};  // offset u, scale u, offset v, scale v, rotation
  for (int i : order) {
    if (!given[i]) continue;
    UvChannel& c = channels[i];
    const bool multiplies = i == 2 || i == 3;
    *c.start = *c.current;
    *c.target = relative ? (multiplies ? *c.current * value[i] : *c.current + value[i]) : value[i];
    *c.elapsed = 0.0f;
    *c.duration = duration;
    if (instant) *c.current = *c.target;
  }
  uv.playing = false;
  for (const UvChannel& c : channels) uv.playing = uv.playing || *c.elapsed < *c.duration;
  r.emplace_or_replace<RuntimeUvAnimation>(*e, uv);
  return 0;
}

int world_stop_uv_animation(lua_State* L, LuaScriptContext& context) {
  if (context.registry == nullptr) return 0;
  require_declared_write(context, ScriptComponent::RuntimeUvAnimation);
  const EntityArgument entity = required_entity_argument(L, 2, context);
  const bool reset = lua_gettop(L) >= 3 && lua_toboolean(L, 3) != 0;
  const std::optional<ecs::Entity> e = registry_entity(context, entity);
  if (!e) return 0;
  RuntimeUvAnimation* uv = context.registry->entt_registry().try_get<RuntimeUvAnimation>(*e);
  if (uv == nullptr) return 0;
  uv->playing = false;
  if (reset) *uv = RuntimeUvAnimation{};
  return 0;
}

// Sound -------------------------------------------------------------------------------------------

bool is_sound(const CookedAssetBlob& blob) { return blob.kind == AssetKind::Sound; }

std::optional<StableAssetId> resolve_sound_asset_id(LuaScriptContext& context, std::string_view text) {
  if (text.empty()) return std::nullopt;
  const AssetMap* assets = context.shared != nullptr ? context.shared->assets : nullptr;
  if (const std::optional<std::uint64_t> number = parse_u64(text)) {
    const StableAssetId id{*number};
    if (assets == nullptr || assets->contains(id)) return id;
    return std::nullopt;
  }
  const auto holds_sound = [&](StableAssetId id) {
    if (assets == nullptr) return false;
    const auto found = assets->find(id);
    return found != assets->end() && is_sound(found->second);
  };
  const StableAssetId direct = make_stable_asset_id(text);
  if (holds_sound(direct)) return direct;
  if (!starts_with(text, "/") && !starts_with(text, store_scheme)) {
    const StableAssetId in_folder = make_stable_asset_id(std::string(nalvo_asset_folder) + std::string(text));
    if (assets == nullptr || holds_sound(in_folder)) return in_folder;
  }
  if (assets == nullptr) return std::nullopt;
  charge_native_work(context, static_cast<std::int64_t>(assets->size() / 4));
  for (const auto& [id, blob] : *assets) {
    if (is_sound(blob) && (blob.name == text || blob.source_uri == text)) return id;
  }
  return std::nullopt;
}

// A sound reference at `index`: an integer id (accepted when the asset table has it, or
// there is no table) or a text resolved as above. The reference text goes to the scratch.
std::optional<StableAssetId> sound_reference(lua_State* L, int index, LuaScriptContext& context) {
  if (lua_isinteger(L, index)) {
    const StableAssetId id{static_cast<std::uint64_t>(lua_tointeger(L, index))};
    context.scratch = std::to_string(id.value);
    const AssetMap* assets = context.shared->assets;
    if (assets == nullptr || assets->contains(id)) return id;
    return std::nullopt;
  }
  std::size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  // The reference is copied, hashed twice, compared with asset names and quoted in a
  // warning: several passes over a text a script may make as long as it likes.
  charge_native_work(context, static_cast<std::int64_t>(length / 32));
  context.scratch.assign(text != nullptr ? text : "", text != nullptr ? length : 0);
  if (text == nullptr) return std::nullopt;
  return resolve_sound_asset_id(context, context.scratch);
}

int world_play_sound(lua_State* L, LuaScriptContext& context) {
  if (context.shared == nullptr) script_error("world is not bound to a script context");
  const float volume = finite_optional_argument(L, 3, "volume", 1.0f);
  if (!lua_isinteger(L, 2)) lua_tolstring(L, 2, nullptr);  // a float reference is read as its text
  const std::optional<StableAssetId> id = sound_reference(L, 2, context);
  if (!id) {
    report_runtime_warning(context, "world:play_sound could not resolve sound asset '" + context.scratch +
                                        "'; use a registered sound asset id, name, path, or project-relative "
                                        "source path");
    return 0;
  }
  if (!(volume > 0.0f)) return 0;
  charge_queued_bytes(context, sizeof(LuaSoundRequest), "world:play_sound");
  context.shared->sound_requests.push_back(LuaSoundRequest{*id, std::min(volume, 4.0f), std::string(), false, true});
  return 0;
}

int world_set_loop_sound(lua_State* L, LuaScriptContext& context) {
  if (context.shared == nullptr) script_error("world is not bound to a script context");
  std::size_t key_length = 0;
  const char* key = luaL_checklstring(L, 2, &key_length);
  const bool playing = lua_toboolean(L, 4) != 0;
  const float volume = std::clamp(finite_optional_argument(L, 5, "volume", 1.0f), 0.0f, 16.0f);
  if (key_length == 0) return 0;
  const bool has_reference = !lua_isnoneornil(L, 3);
  if (has_reference && !lua_isinteger(L, 3)) lua_tolstring(L, 3, nullptr);
  std::optional<StableAssetId> id;
  if (has_reference) {
    id = sound_reference(L, 3, context);
  } else {
    context.scratch.clear();
  }
  if (playing && !id) {
    report_runtime_warning(context, "world:set_loop_sound could not resolve sound asset '" + context.scratch +
                                        "'; use a registered sound asset id, name, path, or project-relative "
                                        "source path");
    return 0;
  }
  charge_queued_bytes(context, sizeof(LuaSoundRequest) + key_length, "world:set_loop_sound");
  context.shared->sound_requests.push_back(
      LuaSoundRequest{id.value_or(StableAssetId{}), volume, std::string(key, key_length), true, playing});
  return 0;
}

// UI -----------------------------------------------------------------------------------------------

template <typename T>
T* ui_component(LuaScriptContext& context, const EntityArgument& entity) {
  const std::optional<ecs::Entity> e = registry_entity(context, entity);
  return e ? context.registry->entt_registry().try_get<T>(*e) : nullptr;
}

// Sets `field` to `value`; true when that changed it.
template <typename Field, typename Value>
bool assign_changed(Field& field, const Value& value) {
  if (field == value) return false;
  field = value;
  return true;
}

// Whether a UI call goes on: outside a bound update it answers nothing; the script must have
// declared the write of the component it changes.
bool ui_call_ready(const LuaScriptContext& context, ScriptComponent written) {
  if (context.registry == nullptr || context.shared == nullptr) return false;
  require_declared_write(context, written);
  return true;
}

// Answers false for an entity without the component; else `change` edits it (answering
// whether anything changed, which marks the UI changed) and the call answers true.
template <typename T, typename Change>
int change_ui_component(lua_State* L, LuaScriptContext& context, const EntityArgument& entity, Change change) {
  T* component = ui_component<T>(context, entity);
  if (component == nullptr) return lua_pushboolean(L, 0), 1;
  if (change(*component)) context.shared->ui_changed = true;
  lua_pushboolean(L, 1);
  return 1;
}

int world_ui_set_text(lua_State* L, LuaScriptContext& context) {
  if (!ui_call_ready(context, ScriptComponent::UiText)) return 0;
  std::size_t length = 0;
  const char* text = luaL_checklstring(L, 3, &length);
  // A label holds what its component can carry, so the text stays one that can be saved.
  if (length > kUiTextMaxBytes) script_error("Vesk UI text exceeds the one MiB component limit");
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const std::string_view wanted(text, length);
  return change_ui_component<UiText>(L, context, entity, [wanted](UiText& ui) { return assign_changed(ui.text, wanted); });
}

int world_ui_set_visible(lua_State* L, LuaScriptContext& context) {
  if (!ui_call_ready(context, ScriptComponent::UiLayout)) return 0;
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const bool visible = lua_toboolean(L, 3) != 0;
  return change_ui_component<UiLayout>(L, context, entity,
                                       [visible](UiLayout& layout) { return assign_changed(layout.visible, visible); });
}

int world_ui_set_enabled(lua_State* L, LuaScriptContext& context) {
  if (!ui_call_ready(context, ScriptComponent::UiInteraction)) return 0;
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const bool enabled = lua_toboolean(L, 3) != 0;
  return change_ui_component<UiInteraction>(
      L, context, entity, [enabled](UiInteraction& interaction) { return assign_changed(interaction.enabled, enabled); });
}

int world_ui_focus(lua_State* L, LuaScriptContext& context) {
  if (!ui_call_ready(context, ScriptComponent::UiInteraction)) return 0;
  const EntityArgument entity = entity_id_argument(L, 2, context);
  const UiInteraction* interaction = ui_component<UiInteraction>(context, entity);
  if (interaction == nullptr || !interaction->enabled || !interaction->focusable) return lua_pushboolean(L, 0), 1;
  ecs::Registry& r = context.registry->entt_registry();
  r.view<RuntimeUiInteraction>().each([](RuntimeUiInteraction& state) { state.focused = false; });
  const ecs::Entity e = *registry_entity(context, entity);
  RuntimeUiInteraction* state = r.try_get<RuntimeUiInteraction>(e);
  if (state == nullptr) state = &r.emplace<RuntimeUiInteraction>(e);
  state->focused = true;
  lua_pushboolean(L, 1);
  return 1;
}

// Assets and scenes ----------------------------------------------------------------------------------

int asset_request(lua_State* L, LuaScriptContext& context, bool preload) {
  if (context.shared == nullptr) return lua_pushboolean(L, 0), 1;
  const AssetMap* assets = context.shared->assets;
  std::optional<StableAssetId> id;
  if (lua_isinteger(L, 2)) {
    id = StableAssetId{static_cast<std::uint64_t>(lua_tointeger(L, 2))};
  } else {
    std::size_t length = 0;
    const char* raw = luaL_checklstring(L, 2, &length);
    const std::string_view text(raw, length);
    if (text.empty()) return lua_pushboolean(L, 0), 1;
    if (const std::optional<std::uint64_t> number = parse_u64(text)) {
      if (assets == nullptr || assets->contains(StableAssetId{*number})) id = StableAssetId{*number};
    }
    if (!id && assets != nullptr) {
      charge_native_work(context, static_cast<std::int64_t>(assets->size() / 2));
      for (const auto& [asset_id, blob] : *assets) {
        if (blob.name == text || blob.source_uri == text || std::to_string(asset_id.value) == text) {
          id = asset_id;
          break;
        }
      }
    }
    if (!id) {
      const StableAssetId direct = make_stable_asset_id(text);
      if (assets == nullptr || assets->contains(direct)) {
        id = direct;
      } else if (!starts_with(text, "/") && !starts_with(text, store_scheme)) {
        const StableAssetId in_folder = make_stable_asset_id(std::string(nalvo_asset_folder) + std::string(text));
        if (assets->contains(in_folder)) id = in_folder;
      }
    }
  }
  if (!id) return lua_pushboolean(L, 0), 1;
  std::vector<LuaAssetRequest>& queue = context.shared->asset_requests;
  charge_native_work(context, static_cast<std::int64_t>(queue.size() / 4));
  const bool queued = std::any_of(queue.begin(), queue.end(), [&](const LuaAssetRequest& request) {
    return request.asset_id == *id && request.preload == preload;
  });
  if (!queued) queue.push_back(LuaAssetRequest{*id, preload});
  lua_pushboolean(L, 1);
  return 1;
}

int world_preload_asset(lua_State* L, LuaScriptContext& context) { return asset_request(L, context, true); }
int world_release_asset(lua_State* L, LuaScriptContext& context) { return asset_request(L, context, false); }

constexpr const char* scene_id_error = "load_scene requires a project-relative .usd, .usda, or .usdc scene id without '..'";

int world_load_scene(lua_State* L, LuaScriptContext& context) {
  if (context.shared == nullptr) return lua_pushboolean(L, 0), 1;
  std::size_t length = 0;
  const char* raw = luaL_checklstring(L, 2, &length);
  const std::string_view id(raw, length);
  const bool shape_ok = length >= 1 && length <= 1024 && id.front() != '/' && id.find('\0') == std::string_view::npos &&
                        id.find('\\') == std::string_view::npos && id.find(':') == std::string_view::npos;
  if (!shape_ok) script_error(scene_id_error);
  std::string normalized;
  std::size_t start = 0;
  while (start <= id.size()) {
    const std::size_t slash = std::min(id.find('/', start), id.size());
    const std::string_view segment = id.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") script_error(scene_id_error);
    if (!normalized.empty()) normalized.push_back('/');
    normalized.append(segment);
  }
  const std::size_t dot = normalized.rfind('.');
  if (normalized.empty() || dot == std::string::npos) script_error(scene_id_error);
  std::string extension = normalized.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".usd" && extension != ".usda" && extension != ".usdc") script_error(scene_id_error);
  std::vector<LuaSceneRequest>& queue = context.shared->scene_requests;
  if (queue.empty()) queue.push_back(LuaSceneRequest{normalized});
  lua_pushboolean(L, queue.front().scene_id == normalized);
  return 1;
}

}  // namespace

const luaL_Reg world_media_methods[] = {
    {"play_animation", world_entry<world_play_animation>},
    {"play_animation_range", world_entry<world_play_animation_range>},
    {"play_animation_clip_range", world_entry<world_play_animation_clip_range>},
    {"stop_animation", world_entry<world_stop_animation>},
    {"pause_animation", world_entry<world_stop_animation>},
    {"resume_animation", world_entry<world_resume_animation>},
    {"tween_uv", world_entry<world_tween_uv>},
    {"stop_uv_animation", world_entry<world_stop_uv_animation>},
    {"play_sound", world_entry<world_play_sound>},
    {"set_loop_sound", world_entry<world_set_loop_sound>},
    {"ui_set_text", world_entry<world_ui_set_text>},
    {"ui_set_visible", world_entry<world_ui_set_visible>},
    {"ui_set_enabled", world_entry<world_ui_set_enabled>},
    {"ui_focus", world_entry<world_ui_focus>},
    {"preload_asset", world_entry<world_preload_asset>},
    {"release_asset", world_entry<world_release_asset>},
    {"load_scene", world_entry<world_load_scene>},
    {nullptr, nullptr},
};

}  // namespace nalvo
