/*
 * Builds deterministic sample data in layers. A transform helper feeds the runtime components,
 * which are placed on a registry entity; a separate list encodes the authored components; the
 * capsule builder then captures the first set, attaches the second and fills in the remaining
 * state by hand. No clock or random source is read, so repeated calls give the same values. Many
 * of those values are picked so that swapped, dropped or narrowed fields change the result.
 */
#pragma once

// A world holding every runtime component kind and every authored component kind, and a
// capsule built from it, for round trips of the codecs and the JSON view.

#include <limits>
#include <string>

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/state/runtime_capsule.h"
#include "nalvo/state/runtime_component_state.h"
#include "nalvo/world/runtime_registry.h"

namespace nalvo::test {

// One number yields three different translation values, so swapped axes show: 1.5 gives 1.5, 2.5,
// 3.5. The rotation has length 1, as four times 0.25 is 1, and like the scale it is the same for
// each base.
inline RuntimeTransform sample_transform(float base) {
  RuntimeTransform t;
  t.translation = {base, base + 1.0f, base + 2.0f};
  t.rotation = {0.5f, 0.5f, -0.5f, 0.5f};
  t.scale = {2.0f, 3.0f, 4.0f};
  return t;
}

// Puts all 19 runtime component kinds on the entity, each with values that differ from
// the defaults so a lost field shows.
inline void add_every_runtime_component(RuntimeRegistry& registry, StableEntityId id) {
  // The entity has to exist before its handle is looked up and dereferenced two lines below.
  registry.ensure_entity(id);
  ecs::Registry& r = registry.entt_registry();
  const ecs::Entity e = *registry.entt_entity(id);
  // Replacing as well as adding lets this run on an entity that already holds some of these
  // components; a plain emplace requires that the component is absent.
  r.emplace_or_replace<RuntimeTransform>(e, sample_transform(1.5f));
  // The next three are added without values, so only their presence can be checked after a round
  // trip.
  r.emplace_or_replace<RuntimeTag>(e);
  r.emplace_or_replace<RuntimeDisabled>(e);
  r.emplace_or_replace<RuntimeDisabledInHierarchy>(e);
  // Entity 77 is not created here; the parent id is plain data for the codecs.
  r.emplace_or_replace<RuntimeParentOverride>(e, RuntimeParentOverride{StableEntityId{77}, true});
  // Non-ASCII text, quotes and a tab make the JSON view escape some characters and copy others.
  r.emplace_or_replace<RuntimeGroups>(e, RuntimeGroups{{"enemies", "grün \"quoted\"", "tab\there"}});
  AudioSource audio;
  // Too large for a signed 64-bit integer, and a double would round it to 2 to the power of 64, so
  // a detour through either type loses the id.
  audio.asset_id = StableAssetId{0xFFFFFFFFFFFFFFF0ull};
  audio.volume = 0.75f;
  audio.loop = true;
  // Opposite to playing, so mixing up the two flags shows.
  audio.autoplay = false;
  audio.playing = true;
  r.emplace_or_replace<AudioSource>(e, audio);
  AnimationPlayback anim;
  // The three frame ranges differ, 3 to 90, 4 to 40 and 5 to 50, so reading one in place of
  // another is caught.
  anim.start_frame = 3;
  anim.end_frame = 90;
  anim.frames_per_second = 30.0f;
  anim.elapsed_seconds = 1.25f;
  anim.loop = true;
  anim.playing = true;
  anim.clip = "walk";
  anim.fade_from_clip = "idle";
  anim.clip_id = 11;
  anim.fade_from_clip_id = 12;
  anim.clip_range_enabled = true;
  anim.clip_start_frame = 4;
  anim.clip_end_frame = 40;
  anim.fade_from_clip_range_enabled = true;
  anim.fade_from_clip_start_frame = 5;
  anim.fade_from_clip_end_frame = 50;
  anim.fade_from_elapsed_seconds = 0.5f;
  // Sits a third of the way through the fade, 0.25 of 0.75 seconds, so neither a fresh nor a
  // finished fade can pass for it.
  anim.fade_elapsed_seconds = 0.25f;
  anim.fade_duration_seconds = 0.75f;
  anim.speed = 1.5f;
  r.emplace_or_replace<AnimationPlayback>(e, anim);
  RuntimeUvAnimation uv;
  uv.offset = {0.1f, 0.2f};
  uv.scale = {1.5f, 2.5f};
  // From here to the rotation duration the values climb by 0.1, from 0.3 to 2.3, so a shifted
  // field gets a neighbour's number. Most of these tenths have no exact binary form, which also
  // tests how text output rounds them.
  uv.rotation_radians = 0.3f;
  uv.start_offset = {0.4f, 0.5f};
  uv.start_scale = {0.6f, 0.7f};
  uv.start_rotation_radians = 0.8f;
  uv.target_offset = {0.9f, 1.0f};
  uv.target_scale = {1.1f, 1.2f};
  uv.target_rotation_radians = 1.3f;
  uv.offset_elapsed_seconds = {1.4f, 1.5f};
  uv.offset_duration_seconds = {1.6f, 1.7f};
  uv.scale_elapsed_seconds = {1.8f, 1.9f};
  uv.scale_duration_seconds = {2.0f, 2.1f};
  uv.rotation_elapsed_seconds = 2.2f;
  uv.rotation_duration_seconds = 2.3f;
  uv.playing = true;
  r.emplace_or_replace<RuntimeUvAnimation>(e, uv);
  r.emplace_or_replace<KeyboardMove2D>(e, KeyboardMove2D{4.0f, {0.25f, -0.5f}});
  RuntimePhysicsControl physics;
  physics.linear_velocity = {1.0f, 2.0f, 3.0f};
  // The angular axes below use the inverse pattern, so exchanging the two masks changes all three
  // entries.
  physics.controlled_axes = {true, false, true};
  physics.angular_velocity = {4.0f, 5.0f, 6.0f};
  physics.controlled_angular_axes = {false, true, false};
  physics.linear_impulse = {7.0f, 8.0f, 9.0f};
  physics.has_linear_impulse = true;
  physics.angular_impulse = {10.0f, 11.0f, 12.0f};
  physics.has_angular_impulse = true;
  physics.target_position = {13.0f, 14.0f, 15.0f};
  physics.has_target_position = true;
  physics.target_rotation = {0.0f, 1.0f, 0.0f, 0.0f};
  physics.has_target_rotation = true;
  r.emplace_or_replace<RuntimePhysicsControl>(e, physics);
  RuntimeTransformOverride override_pose;
  override_pose.value = sample_transform(-3.0f);
  // Sets all three masks, unlike the tween below, which selects translation and scale and leaves
  // its rotation flag at the default.
  override_pose.translation = override_pose.rotation = override_pose.scale = true;
  r.emplace_or_replace<RuntimeTransformOverride>(e, override_pose);
  RuntimeTransformTween tween;
  tween.start = sample_transform(10.0f);
  tween.target = sample_transform(20.0f);
  // A quarter of the way through, 0.5 of 2 seconds, which keeps the tween in progress.
  tween.elapsed_seconds = 0.5f;
  tween.duration_seconds = 2.0f;
  tween.easing = 3;
  tween.translation = true;
  tween.scale = true;
  r.emplace_or_replace<RuntimeTransformTween>(e, tween);
  r.emplace_or_replace<RuntimeFollowTarget>(
      e, RuntimeFollowTarget{StableEntityId{99}, {1.0f, 0.0f, -1.0f}, 6.5f, true, true, true});
  // These motion values are given by position. Reordering members of the same type in the structs
  // would still compile and silently assign the numbers to other fields.
  r.emplace_or_replace<RuntimeSpinMotion>(e, RuntimeSpinMotion{{0.0f, 1.0f, 0.0f}, 3.25f});
  r.emplace_or_replace<RuntimeOrbitMotion>(
      e, RuntimeOrbitMotion{{1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 1.0f}, 4.5f, 0.75f, 1.125f});
  r.emplace_or_replace<RuntimePingPongMotion>(e, RuntimePingPongMotion{{1.0f, 0.0f, 0.0f}, 2.5f, 1.5f, 0.25f});
  r.emplace_or_replace<RuntimePulseMotion>(e, RuntimePulseMotion{0.125f, 6.0f, 0.5f});
  r.emplace_or_replace<RuntimeLifetime>(e, RuntimeLifetime{12.5f});
}

// One record of each of the 16 plain authored component kinds.
inline std::vector<ComponentRecord> every_authored_record() {
  // Pairs a type name with bytes from that type's encoder. The compiler cannot check the match, so
  // a name put beside another kind's encoder would only fail on decoding.
  auto record = [](std::string_view name, Bytes payload) {
    return ComponentRecord{make_component_type_id(name), std::move(payload)};
  };
  Script script;
  script.module = "behaviours/door.lua";
  script.properties = {{"speed", "number", "2.5"}, {"label", "string", "Open \"now\""}};
  MeshAsset mesh;
  mesh.asset_id = StableAssetId{1234};
  mesh.asset_path = "meshes/door.glb";
  mesh.proxy_dimensions = {1.0f, 2.0f, 0.25f};
  // AudioSource is also a runtime component. The authored values differ from the runtime ones,
  // volume 0.5 against 0.75 and autoplay on against off, so taking one for the other shows.
  AudioSource audio;
  audio.asset_id = StableAssetId{555};
  audio.volume = 0.5f;
  audio.loop = true;
  audio.autoplay = true;
  Light light;
  light.kind = 1;
  light.color = {1.0f, 0.5f, 0.25f};
  light.intensity = 800.0f;
  light.range = 12.0f;
  return {
      record("Name", encode_name_payload(Name{"Door"})),
      record("Transform", encode_transform_payload(Transform{{1.0f, 2.0f, 3.0f}, {0.0f, 1.5f, 0.0f}, {1.0f, 1.0f, 1.0f}})),
      record("RenderShape", encode_render_shape_payload(RenderShape{2, {0.1f, 0.2f, 0.3f, 1.0f}, {1.0f, 2.0f, 3.0f}})),
      record("MeshAsset", encode_mesh_asset_payload(mesh)),
      record("MeshCollider", encode_mesh_collider_payload(MeshCollider{StableAssetId{77}, "colliders/door"})),
      record("MaterialBinding", encode_material_binding_payload(MaterialBinding{StableAssetId{88}, "materials/wood"})),
      record("AudioSource", encode_audio_source_payload(audio)),
      record("Light", encode_light_payload(light)),
      record("Camera", encode_camera_payload(Camera{60.0f, 0.1f, 1000.0f, false})),
      record("Script", encode_script_payload(script)),
      record("RigidBody", encode_rigid_body_payload(RigidBody{2, 1, 3.0f, 0.5f, 0.25f, 1.0f, {1.0f, 2.0f, 3.0f}})),
      record("PingPongMotion", encode_ping_pong_motion_payload(PingPongMotion{1, 2.0f, 3.0f, 0.5f})),
      record("Orbit2D", encode_orbit2d_payload(Orbit2D{5.0f, 1.0f, 0.25f})),
      record("Spin2D", encode_spin2d_payload(Spin2D{1.5f, 1})),
      record("PulseScale", encode_pulse_scale_payload(PulseScale{0.2f, 4.0f, 0.0f})),
      record("KeyboardMove2D", encode_keyboard_move2d_payload(KeyboardMove2D{6.0f, {0.0f, 0.0f}})),
  };
}

// A capsule with every field set: identity texts, clock, world settings, input, asset blobs
// with and without payloads, an entity with every runtime and authored component, a second
// entity with a parent, Lua state of every kind (keys inserted out of order) and a body.
inline RuntimeCapsule full_capsule() {
  // Exists only to be captured from and is destroyed on return; the capsule keeps the captured
  // components.
  RuntimeRegistry registry;
  const StableEntityId first{42};
  add_every_runtime_component(registry, first);

  RuntimeCapsule capsule;
  capsule.id = "capsule-1";
  capsule.runtime_id = "runtime-7";
  capsule.runtime_instance_id = "instance-9";
  capsule.project_id = "project-x";
  capsule.workspace = "main";
  capsule.scene_uri = "scenes/level \"one\".usda";
  capsule.build_id = "vesk-engine-0.1.1";
  capsule.platform = "linux";
  // A fixed text in place of the current time keeps encoded capsules comparable between runs.
  capsule.created_at = "2026-03-07T09:05:01Z";
  RuntimeStateFrame& f = capsule.state;
  f.revision = 17;
  f.tick = 1200;
  f.elapsed_seconds = 20.5;
  f.physics_accumulator_seconds = 0.004;
  f.simulation_enabled = false;
  f.runtime_paused = true;
  f.background_color = {0.1f, 0.2f, 0.3f};
  f.ambient_color = {0.4f, 0.5f, 0.6f};
  f.ambient_occlusion_enabled = true;
  f.ambient_occlusion_strength = 2.25f;
  f.shadows_enabled = false;
  f.input.keyboard_axis = {1.0f, -1.0f};
  f.input.look_delta = {0.5f, 0.25f};
  f.input.touch_axis = {0.1f, 0.2f};
  f.input.touch_position = {100.0f, 200.0f};
  f.input.touch_delta = {3.0f, 4.0f};
  f.input.tilt = {0.0f, 0.5f, 1.0f};
  f.input.tap_position = {10.0f, 20.0f};
  f.input.tap_count = 2;
  f.input.jump_pressed = true;
  // The primary flags run true, false, true and the secondary ones false, true, false, so
  // exchanging the two buttons alters all six.
  f.input.primary_down = true;
  f.input.primary_pressed = false;
  f.input.primary_released = true;
  f.input.secondary_down = false;
  f.input.secondary_pressed = true;
  f.input.secondary_released = false;
  f.input.touch_active = true;

  CookedAssetBlob mesh;
  mesh.asset_id = StableAssetId{1234};
  mesh.kind = AssetKind::Mesh;
  mesh.source_uri = "meshes/door.glb";
  mesh.content_hash = 0xABCDEF;
  mesh.uncompressed_size = 4096;
  mesh.compressed_payload = {1, 2, 3, 4, 5, 6, 7, 8};
  // Set by hand to the payload's length; changing the bytes above means changing this too.
  mesh.compressed_size = 8;
  mesh.content_url = "/api/content/sha256/abc";
  mesh.mesh_bounds_center = {0.0f, 1.0f, 0.0f};
  mesh.mesh_bounds_dimensions = {1.0f, 2.0f, 0.25f};
  mesh.name = "Door";
  mesh.source_recipe_hash = 0x1122334455667788ull;
  // Has the shape of a SHA-256 key, 64 hex digits for 256 bits, but is not a digest of the
  // payload.
  mesh.content_key = "sha256:" + std::string(64, 'a');
  // Listed with the larger id first, so a codec that sorted dependencies would change the order.
  // Asset 555 is the sound below, while 77 has no blob in this capsule.
  mesh.dependencies = {StableAssetId{555}, StableAssetId{77}};
  mesh.dependency_generation_complete = false;
  mesh.dependency_generation = 12;
  DerivedArtifactDescriptor gpu_mesh;
  gpu_mesh.logical_asset_id = mesh.asset_id;
  gpu_mesh.asset_kind = 2;
  // Copied from the blob, so the hash has to be set before this point.
  gpu_mesh.source_generation = mesh.content_hash;
  gpu_mesh.artifact_id = "door-gpu";
  gpu_mesh.representation = "gpu-mesh";
  gpu_mesh.runtime_requirements = {"float16"};
  gpu_mesh.state = DerivedArtifactState::Ready;
  gpu_mesh.dependencies = {{StableAssetId{77}, "door-albedo", "sha256:" + std::string(64, 'b')}};
  GpuMeshArtifactMetadata gpu;
  gpu.encoding = 1;
  gpu.artifact_version = 1;
  gpu.vertex_layout_version = 1;
  // 24 bytes for each of 8 vertices make 192, the number that appears twice in the chunk below;
  // keep them in step.
  gpu.vertex_stride = 24;
  gpu.vertex_count = 8;
  gpu.lod_count = 1;
  gpu.chunks = {{1, 0, 0, 192, 192, 16}};
  gpu_mesh.metadata = gpu;
  // Most members stay at their defaults, giving the codecs a sparse descriptor next to the full
  // one, with the other kind of metadata.
  DerivedArtifactDescriptor collision;
  collision.logical_asset_id = mesh.asset_id;
  collision.representation = "physics-mesh";
  PhysicsMeshArtifactMetadata physics;
  physics.backend_version = "1";
  collision.metadata = physics;
  mesh.representations = {gpu_mesh, collision};
  CookedAssetBlob sound;
  sound.asset_id = StableAssetId{555};
  sound.kind = AssetKind::Sound;
  sound.content_hash = 7;
  // The braces copy both blobs, so later edits to mesh or sound would not reach the capsule.
  f.asset_blobs = {mesh, sound};

  RuntimeEntityState entity;
  entity.id = first;
  entity.path = "/World/Door";
  entity.authored_components = every_authored_record();
  // Captures what was put on the registry near the top; a component added there after this line
  // would be missed.
  entity.components = capture_runtime_components(registry, first);
  f.entities.push_back(entity);
  RuntimeEntityState child;
  // Has the highest bit and the lowest bit set: it turns negative as a signed number, and a double
  // would drop the final 1.
  child.id = StableEntityId{0x8000000000000001ull};
  child.parent = first;
  child.path = "/World/Door/Handle";
  // A kind outside the authored list above, with two raw bytes not produced by an encoder here, so
  // codecs must carry the payload without interpreting it.
  child.authored_components = {ComponentRecord{make_component_type_id("UiCanvas"), {9, 9}}};
  RuntimeComponentState transform_only;
  transform_only.type = "RuntimeTransform";
  // This child is not in the registry, so its one component is written directly instead of
  // captured.
  BinaryWriter w;
  write_runtime_transform(w, sample_transform(0.0f));
  transform_only.bytes = std::move(w).bytes();
  child.components = {transform_only};
  f.entities.push_back(child);

  f.lua.elapsed_seconds = 19.75;
  f.lua.spawn_counter = 3;
  f.lua.world_values["score"] = 12.5;
  // Spelling out std::string selects the text form outright, without relying on a conversion from
  // a character pointer.
  f.lua.world_values["name"] = std::string("Ada \"Lovelace\"\n");
  f.lua.world_values["alive"] = true;
  // Entity 9 goes in before 2, and later 42 before 7, so output that followed insertion would
  // differ from output ordered by key.
  f.lua.entity_values[StableEntityId{9}]["hp"] = 3.0;
  f.lua.entity_values[StableEntityId{2}]["open"] = false;
  f.lua.timers["spawn"] = LuaNativeTimerState{25.0, 5.0, true, false};
  f.lua.timers["intro"] = LuaNativeTimerState{1.0, 0.0, false, true};
  f.lua.module_random_states["door"] = 12345;
  // The largest 32-bit unsigned value, which would become -1 if handled as signed.
  f.lua.module_random_states["ai"] = 0xFFFFFFFFu;
  f.lua.module_next_update_seconds["door"] = 20.0;
  f.lua.input_offsets[StableEntityId{42}] = {0.5f, -0.5f};
  f.lua.input_offsets[StableEntityId{7}] = {1.0f, 0.0f};

  PhysicsBodyState body;
  body.entity = first;
  body.transform = sample_transform(5.0f);
  body.linear_velocity = {0.0f, -9.8f, 0.0f};
  body.angular_velocity = {0.0f, 0.5f, 0.0f};
  body.active = true;
  f.physics_bodies.push_back(body);
  return capsule;
}

}  // namespace nalvo::test
