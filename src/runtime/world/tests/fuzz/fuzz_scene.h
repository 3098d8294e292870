#pragma once
// The scene the world harnesses load before they apply what the input holds: a ground, a
// dynamic box with a child, a kinematic mover, a light, a camera and a mesh asset, so that
// patches and restores have bodies, a hierarchy and assets to touch.
#include "nalvo/runtime_world/runtime_world.h"
#include "world_fixture.h"

namespace nalvo::fuzz {

inline CookedSceneSnapshot fuzz_scene() {
    using namespace nalvo::test;
    MeshAsset mesh{make_stable_asset_id("crate"), "assets/crate", {1, 1, 1}};
    Light light;
    light.kind = 1;
    light.color = {1, 1, 1};
    light.intensity = 2;
    Camera camera;
    camera.fov_degrees = 60;
    camera.near_clip = 0.1f;
    camera.far_clip = 100;
    return SceneBuilder()
        .revision(7)
        .entity("ground", std::nullopt,
                {record("Name", encode_name_payload({"Ground"})), transform_record(0, 0, 0),
                 render_shape_record(0, {0.5f, 0.5f, 0.5f, 1}, {20, 0.2f, 20}), box_body_record(0, {20, 0.2f, 20})})
        .entity("box", std::nullopt,
                {transform_record(0, 3, 0), render_shape_record(0, {1, 0, 0, 1}, {1, 1, 1}), box_body_record(1)})
        .entity("child", std::string("box"),
                {transform_record(0, 1, 0), record("MeshAsset", encode_mesh_asset_payload(mesh)),
                 record("Spin2D", encode_spin2d_payload({1.5f, 1}))})
        .entity("mover", std::nullopt,
                {transform_record(2, 1, 0), box_body_record(2),
                 record("PingPongMotion", encode_ping_pong_motion_payload({0, 1, 1, 0}))})
        .entity("sun", std::nullopt, {transform_record(0, 10, 0), record("Light", encode_light_payload(light))})
        .entity("eye", std::nullopt, {transform_record(0, 2, 8), record("Camera", encode_camera_payload(camera))})
        .asset(asset_blob("crate", AssetKind::Mesh, 11))
        .build();
}

}  // namespace nalvo::fuzz
