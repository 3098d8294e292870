#include "demo_scene.h"

#include <array>
#include <string>

#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/payloads/material_payload.h"
#include "nalvo/payloads/mesh_geometry_payload.h"
#include "nalvo/payloads/ui_payloads.h"

namespace nalvo::frame::testing {
namespace {

ComponentRecord record(const char* type, Bytes payload) { return {make_component_type_id(type), std::move(payload)}; }

CookedAssetBlob blob(const char* name, AssetKind kind, const Bytes& payload, uint64_t hash) {
  CookedAssetBlob b;
  b.asset_id = make_stable_asset_id(name);
  b.kind = kind;
  b.name = name;
  b.content_hash = hash;
  b.uncompressed_size = payload.size();
  b.compressed_payload = compress_cooked_asset_payload(payload);
  b.compressed_size = b.compressed_payload.size();
  return b;
}

// A box or a four-sided pyramid of unit size, counter-clockwise from outside.
MeshGeometry mesh(bool pyramid) {
  MeshGeometry g;
  auto add = [&](std::array<float, 3> p, std::array<float, 3> n, std::array<float, 2> uv) {
    MeshVertex v;
    v.position = p;
    v.normal = n;
    v.uv = uv;
    g.indices.push_back(static_cast<uint32_t>(g.vertices.size()));
    g.vertices.push_back(v);
  };
  if (pyramid) {
    const std::array<float, 3> apex{0, 0.5f, 0};
    const std::array<std::array<float, 3>, 4> base{{{-0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, -0.5f}, {-0.5f, -0.5f, -0.5f}}};
    for (int i = 0; i < 4; ++i) {
      const auto& a = base[static_cast<size_t>(i)];
      const auto& b = base[static_cast<size_t>((i + 1) % 4)];
      const float nx = (a[0] + b[0]), nz = (a[2] + b[2]);
      add(a, {nx, 0.5f, nz}, {0, 0});
      add(b, {nx, 0.5f, nz}, {1, 0});
      add(apex, {nx, 0.5f, nz}, {0.5f, 1});
    }
    add(base[0], {0, -1, 0}, {0, 0});
    add(base[3], {0, -1, 0}, {0, 1});
    add(base[2], {0, -1, 0}, {1, 1});
    add(base[0], {0, -1, 0}, {0, 0});
    add(base[2], {0, -1, 0}, {1, 1});
    add(base[1], {0, -1, 0}, {1, 0});
  } else {
    struct Face {
      std::array<float, 3> n;
      std::array<std::array<float, 3>, 4> c;
    };
    const Face faces[6] = {
        {{0, 0, 1}, {{{-.5f, -.5f, .5f}, {.5f, -.5f, .5f}, {.5f, .5f, .5f}, {-.5f, .5f, .5f}}}},
        {{0, 0, -1}, {{{.5f, -.5f, -.5f}, {-.5f, -.5f, -.5f}, {-.5f, .5f, -.5f}, {.5f, .5f, -.5f}}}},
        {{-1, 0, 0}, {{{-.5f, -.5f, -.5f}, {-.5f, -.5f, .5f}, {-.5f, .5f, .5f}, {-.5f, .5f, -.5f}}}},
        {{1, 0, 0}, {{{.5f, -.5f, .5f}, {.5f, -.5f, -.5f}, {.5f, .5f, -.5f}, {.5f, .5f, .5f}}}},
        {{0, 1, 0}, {{{-.5f, .5f, -.5f}, {-.5f, .5f, .5f}, {.5f, .5f, .5f}, {.5f, .5f, -.5f}}}},
        {{0, -1, 0}, {{{-.5f, -.5f, -.5f}, {.5f, -.5f, -.5f}, {.5f, -.5f, .5f}, {-.5f, -.5f, .5f}}}},
    };
    const std::array<std::array<float, 2>, 4> uv{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
    for (const Face& f : faces) {
      for (int k : {0, 1, 2, 0, 2, 3}) add(f.c[static_cast<size_t>(k)], f.n, uv[static_cast<size_t>(k)]);
    }
  }
  g.bounds_dimensions = {1, 1, 1};
  return g;
}

CookedEntity entity(const std::string& path, std::vector<ComponentRecord> components,
                    std::optional<StableEntityId> parent = std::nullopt) {
  CookedEntity e;
  e.entity_id = make_stable_entity_id(path);
  e.entity_path = path;
  e.parent_id = parent;
  e.components = std::move(components);
  return e;
}

Transform at(std::array<float, 3> t, std::array<float, 3> r = {0, 0, 0}) {
  Transform x;
  x.translation = t;
  x.rotation_radians = r;
  return x;
}

}  // namespace

CookedSceneSnapshot demo_scene() {
  CookedSceneSnapshot s;
  s.revision = 1;
  s.world_settings.background_color = {0.05f, 0.07f, 0.1f};
  s.world_settings.ambient_color = {0.2f, 0.2f, 0.22f};
  s.world_settings.ambient_occlusion_enabled = true;
  s.world_settings.ambient_occlusion_strength = 1.2f;
  s.world_settings.shadows_enabled = true;

  Material wood;
  wood.name = "wood";
  wood.base_color = {0.62f, 0.42f, 0.22f, 1};
  wood.roughness = 0.8f;
  Material gold;
  gold.name = "gold";
  gold.base_color = {1, 0.78f, 0.3f, 1};
  gold.roughness = 0.3f;
  gold.metallic = 1;
  gold.emissive_color = {1.6f, 1.2f, 0.4f};
  s.assets = {blob("crate", AssetKind::Mesh, encode_mesh_geometry_payload(mesh(false), false), 0x1001),
              blob("beacon", AssetKind::Mesh, encode_mesh_geometry_payload(mesh(true), false), 0x1002),
              blob("wood", AssetKind::Material, encode_material_payload(wood), 0x2001),
              blob("gold", AssetKind::Material, encode_material_payload(gold), 0x2002)};

  Camera camera;
  camera.fov_degrees = 60;
  camera.near_clip = 0.1f;
  camera.far_clip = 200;
  Light sun;
  sun.kind = 1;
  sun.color = {1, 0.96f, 0.9f};
  sun.intensity = 3;
  RenderShape ground{0, {0.35f, 0.4f, 0.35f, 1}, {20, 1, 20}};
  RenderShape ball{1, {0.2f, 0.5f, 1, 1}, {0.6f, 0.6f, 0.6f}};
  RenderShape pillar{2, {0.8f, 0.8f, 0.85f, 1}, {0.5f, 2.0f, 0.5f}};
  RigidBody ground_body{0, 1, 0, 0.8f, 0, 0, {20, 1, 20}};
  RigidBody ball_body{1, 2, 0.5f, 0.4f, 0.5f, 1, {0, 0, 0}};
  MeshAsset crate_mesh{make_stable_asset_id("crate"), "Assets/crate.mesh", {1, 1, 1}};
  MeshAsset beacon_mesh{make_stable_asset_id("beacon"), "Assets/beacon.mesh", {1, 1, 1}};
  Spin2D spin{1.5f, 1};

  UiCanvas canvas;
  canvas.reference_width = 1280;
  canvas.reference_height = 720;
  UiLayout panel_layout;
  panel_layout.positioning = UiPositioning::Absolute;
  panel_layout.left = {24, UiLengthUnit::Pixels};
  panel_layout.top = {24, UiLengthUnit::Pixels};
  panel_layout.width = {420, UiLengthUnit::Pixels};
  panel_layout.padding_left = panel_layout.padding_right = 16;
  panel_layout.padding_top = panel_layout.padding_bottom = 12;
  UiVisual panel_visual;
  panel_visual.color = {0.08f, 0.1f, 0.14f, 0.85f};
  panel_visual.corner_radius = 8;
  UiText title;
  title.text = "Hello, World";
  title.font_size = 28;
  UiText status;
  status.text = "A crate, a beacon and a ball";
  status.font_size = 18;
  status.color = {0.8f, 0.85f, 0.9f, 1};

  const StableEntityId hud = make_stable_entity_id("/World/Hud");
  const StableEntityId panel = make_stable_entity_id("/World/Hud/Panel");
  s.entities = {
      entity("/World/Camera", {record("Name", encode_name_payload({"Camera"})),
                               record("Transform", encode_transform_payload(at({0, 4, 10}, {-0.35f, 0, 0}))),
                               record("Camera", encode_camera_payload(camera))}),
      entity("/World/Sun", {record("Name", encode_name_payload({"Sun"})),
                            record("Transform", encode_transform_payload(at({0, 5, 0}, {-0.9f, 0.5f, 0}))),
                            record("Light", encode_light_payload(sun))}),
      entity("/World/Ground", {record("Name", encode_name_payload({"Ground"})),
                               record("Transform", encode_transform_payload(at({0, -0.5f, 0}))),
                               record("RenderShape", encode_render_shape_payload(ground)),
                               record("RigidBody", encode_rigid_body_payload(ground_body))}),
      entity("/World/Crate", {record("Name", encode_name_payload({"Crate"})),
                              record("Transform", encode_transform_payload(at({0, 0.5f, 0}, {0, 0.4f, 0}))),
                              record("MeshAsset", encode_mesh_asset_payload(crate_mesh)),
                              record("MaterialBinding", encode_material_binding_payload({make_stable_asset_id("wood"), "wood"}))}),
      entity("/World/Beacon", {record("Name", encode_name_payload({"Beacon"})),
                               record("Transform", encode_transform_payload(at({3, 0.6f, 0}))),
                               record("MeshAsset", encode_mesh_asset_payload(beacon_mesh)),
                               record("MaterialBinding", encode_material_binding_payload({make_stable_asset_id("gold"), "gold"})),
                               record("Spin2D", encode_spin2d_payload(spin))}),
      entity("/World/Ball", {record("Name", encode_name_payload({"Ball"})),
                             record("Transform", encode_transform_payload(at({-2, 4, 0.5f}))),
                             record("RenderShape", encode_render_shape_payload(ball)),
                             record("RigidBody", encode_rigid_body_payload(ball_body))}),
      entity("/World/Pillar", {record("Name", encode_name_payload({"Pillar"})),
                               record("Transform", encode_transform_payload(at({-3, 1, -2}))),
                               record("RenderShape", encode_render_shape_payload(pillar))}),
      entity("/World/Hud", {record("Name", encode_name_payload({"Hud"})), record("UiCanvas", encode_ui_canvas_payload(canvas))}),
      entity("/World/Hud/Panel",
             {record("Name", encode_name_payload({"Panel"})), record("UiLayout", encode_ui_layout_payload(panel_layout)),
              record("UiVisual", encode_ui_visual_payload(panel_visual))},
             hud),
      entity("/World/Hud/Panel/Title",
             {record("Name", encode_name_payload({"Title"})), record("UiLayout", encode_ui_layout_payload({})),
              record("UiText", encode_ui_text_payload(title))},
             panel),
      entity("/World/Hud/Panel/Status",
             {record("Name", encode_name_payload({"Status"})), record("UiLayout", encode_ui_layout_payload({})),
              record("UiText", encode_ui_text_payload(status))},
             panel),
  };
  return s;
}

}  // namespace nalvo::frame::testing
