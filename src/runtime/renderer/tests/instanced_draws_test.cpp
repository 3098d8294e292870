// Instanced drawing on Mesa's software rasteriser: a frame drawn with runs of boxes (primitives
// or retained meshes) as instanced draws is the frame drawn one box at a time, lit, shadowed and
// occluded, and the GPU pick of an instanced box returns that box.
#include <cmath>
#include <cstring>

#include "gpu_picking.h"
#include "instanced_draws.h"
#include "renderer_state.h"
#include "scene_fixture.h"
#include "vector_math.h"

namespace nalvo::render::testing {
namespace {

// Base of the tests here: a camera above and in front of the ground and one light that casts
// shadows. Each test fills in the items and sets the world switches it depends on.
class InstancedDraws : public RenderedScene {
 protected:
  void SetUp() override {
    RenderedScene::SetUp();
    TestScene& scene = stages_.scene;
    scene.camera.eye = {0, 6, 7};
    scene.camera.target = {0, 0, 0};
    scene.camera.fov_y_degrees = 50;
    scene.camera.near = 0.1f;
    scene.camera.far = 100;
    scene.lights = {directional_light({0.8f, 2.0f, 0.5f}, 2.0f)};
    scene.lights[0].casts_shadow = true;
  }

  // A ground and a 5 × 4 grid of boxes, each turned, sized and coloured differently.
  static std::vector<RenderItem> grid() {
    // The ground is item 0 and its top lies at y 0, since the centre is at -0.5 and the height is
    // 1. Loops over the boxes therefore start at index 1.
    std::vector<RenderItem> items = {box_item(1, {0, -0.5f, 0}, {12, 1, 12}, {0.6f, 0.6f, 0.6f, 1})};
    for (int i = 0; i < 20; ++i) {
      // The remainder picks the column and the quotient the row: i = 7 gives column 2 and row 1,
      // so x is 0 and z is -0.7.
      const float x = static_cast<float>(i % 5) * 1.3f - 2.6f, z = static_cast<float>(i / 5) * 1.3f - 2.0f;
      RenderItem box = box_item(100 + static_cast<uint64_t>(i), {x, 0.3f + 0.1f * static_cast<float>(i % 3), z},
                                {0.5f + 0.05f * static_cast<float>(i % 4), 0.6f, 0.45f},
                                {0.2f + 0.04f * static_cast<float>(i), 0.8f - 0.03f * static_cast<float>(i), 0.4f, 1});
      const float angle = 0.3f * static_cast<float>(i);
      // A turn about y as a quaternion, which takes half the angle. Different turns reveal an
      // instance drawn with its neighbour's transform.
      box.rotation = {0, std::sin(angle / 2), 0, std::cos(angle / 2)};
      items.push_back(box);
    }
    return items;
  }

  // Draws the scene with instancing on or off, the shadow map drawn afresh each time.
  std::vector<uint8_t> draw(bool instanced) {
    RendererState& s = renderer_state();
    s.instancing.enabled = instanced;
    // A shadow map that is still valid would be reused, and the second of two compared frames
    // would then show shadows drawn in the other mode.
    s.shadow_map_content_valid = false;
    return render();
  }
};

// Draws each scene twice, one item at a time and then instanced, and compares the pixels. The byte
// counter proves that the two frames really took different paths; without it, instancing that
// silently stayed off would pass.
TEST_F(InstancedDraws, InstancedFrameEqualsTheFrameDrawnOneItemAtATime) {
  struct Case {
    const char* what;
    std::function<void(std::vector<RenderItem>&)> change;
  };
  const Case cases[] = {
      {"one run of boxes", [](std::vector<RenderItem>&) {}},
      // Spheres among the boxes and one box of another material break the boxes into runs.
      {"runs broken by other shapes and materials",
       [](std::vector<RenderItem>& items) {
         // Items 3, 7, 11, 15 and 19 change shape, which leaves runs of two or three boxes between
         // them, such as 4 to 6.
         for (size_t i = 3; i < items.size(); i += 4) items[i].shape_kind = 1;
         // Item 10 lies between the spheres at 7 and 11, so its own material leaves 8 and 9 as a
         // run of two and item 10 alone.
         items[10].material.roughness = 0.15f;
         items[10].material.metallic = 0.8f;
       }},
      {"unlit boxes",
       [](std::vector<RenderItem>& items) {
         for (RenderItem& item : items) item.material.surface_model = static_cast<uint32_t>(SurfaceModel::Unlit);
       }},
      // More instances in one frame than the first instance buffer holds: it grows mid-frame.
      {"a field of 1,600 small boxes",
       [](std::vector<RenderItem>& items) {
         for (int i = 0; i < 1600; ++i) {
           // A 40 by 40 field at steps of 0.15, from -3 to 2.85. The boxes are 0.08 wide, so
           // ground shows between them.
           const float x = static_cast<float>(i % 40) * 0.15f - 3.0f, z = static_cast<float>(i / 40) * 0.15f - 3.0f;
           items.push_back(box_item(1000 + static_cast<uint64_t>(i), {x, 0.05f, z}, {0.08f, 0.1f, 0.08f},
                                    {0.9f, 0.2f + 0.0004f * static_cast<float>(i), 0.2f, 1}));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestScene& scene = stages_.scene;
    // Each case starts from a fresh grid, so the changes of one case do not carry over into the
    // next.
    scene.items = grid();
    c.change(scene.items);
    scene.world.shadows_enabled = true;
    scene.world.ambient_occlusion_enabled = true;

    // The previous case ended with an instanced frame that left the counter above zero, which
    // would fail the check after the single draws.
    renderer_state().instancing.instance_bytes_used = 0;
    const std::vector<uint8_t> single = draw(false);
    EXPECT_EQ(renderer_state().instancing.instance_bytes_used, 0u);
    const std::vector<uint8_t> instanced = draw(true);
    // The lit pass and the occlusion geometry of the last frame wrote their runs' instances.
    EXPECT_GE(renderer_state().instancing.instance_bytes_used, 2 * 2 * sizeof(WorldInstance));

    ASSERT_EQ(single.size(), instanced.size());
    int differing = 0, drawn = 0;
    for (size_t i = 0; i < single.size(); i += 4) {
      int most = 0;
      // A pixel is judged by its worst colour channel. Up to 3 of 255 levels are tolerated for
      // rounding differences between the two paths; alpha is left out.
      for (size_t k = 0; k < 3; ++k) most = std::max(most, std::abs(single[i + k] - instanced[i + k]));
      if (most > 3) ++differing;
      // Counts pixels that are not almost black. Two empty frames would be equal as well, so the
      // comparison means something only if the scene was drawn.
      if (single[i] + single[i + 1] + single[i + 2] > 6) ++drawn;
    }
    EXPECT_GT(drawn, kWidth * kHeight / 2) << "the scene covers most of the view";
    EXPECT_EQ(differing, 0) << "pixels that differ between the instanced and the single draws";
  }
}

TEST_F(InstancedDraws, ShadowsOfInstancedBoxesFallOnTheGround) {
  TestScene& scene = stages_.scene;
  scene.items = {box_item(1, {0, -0.5f, 0}, {12, 1, 12}, {0.6f, 0.6f, 0.6f, 1}),
                 box_item(2, {-1.5f, 1.0f, 0}, {0.8f, 0.8f, 0.8f}, {0.8f, 0.3f, 0.2f, 1}),
                 box_item(3, {1.5f, 1.0f, 0}, {0.8f, 0.8f, 0.8f}, {0.2f, 0.3f, 0.8f, 1})};
  // The light from straight above: each box's shadow lies right under it.
  scene.lights = {directional_light({0.0f, 1.0f, 0.05f}, 2.0f)};
  scene.lights[0].casts_shadow = true;
  scene.world.shadows_enabled = true;
  // Drawn instanced, so the shadows checked below come from the instanced path.
  const std::vector<uint8_t> pixels = draw(true);
  // Under the boxes, seen past their near edge, and the open ground between them.
  const float under_left = brightness_at(pixels, {-1.5f, 0, 0.3f}, 1);
  // The box spans z -0.4 to 0.4 and its underside is at y 0.6. The line from this ground point to
  // the camera is at z 0.97 when it reaches that height, so it passes in front of the box and the
  // shadowed ground is visible.
  const float under_right = brightness_at(pixels, {1.5f, 0, 0.3f}, 1);
  const float open = brightness_at(pixels, {0, 0, 0.3f}, 1);
  EXPECT_LT(under_left, open - 10) << "left " << under_left << " open " << open;
  EXPECT_LT(under_right, open - 10) << "right " << under_right << " open " << open;
}

TEST_F(InstancedDraws, AnOpaquePassItemThatBlendsKeepsTheListOrder) {
  TestScene& scene = stages_.scene;
  scene.world.shadows_enabled = false;
  scene.world.ambient_occlusion_enabled = false;
  scene.camera.eye = {0, 0, 6};
  scene.camera.target = {0, 0, 0};
  scene.lights = {directional_light({0, 0, 1}, 1.0f)};
  scene.lights[0].casts_shadow = false;
  // A red wall listed first, then a half-transparent blue box in front of it, both of the
  // opaque pass: the box blends over the wall only when it is drawn after it.
  RenderItem wall = box_item(1, {0, 0, -1}, {4, 4, 0.2f}, {1, 0, 0, 1});
  RenderItem glass = box_item(2, {0, 0, 1}, {1, 1, 1}, {0, 0, 1, 0.5f});
  // Unlit surfaces keep light and shading out of the colours, so red can come from the wall alone
  // and blue from the box alone.
  for (RenderItem* item : {&wall, &glass}) item->material.surface_model = static_cast<uint32_t>(SurfaceModel::Unlit);
  scene.items = {wall, glass};
  const std::vector<uint8_t> pixels = draw(true);
  // The middle of the box's front face: its centre is at z 1 and half its depth is 0.5.
  Vec2 centre = project({0, 0, 1.5f});
  const size_t i = (static_cast<size_t>(centre.y) * kWidth + static_cast<size_t>(centre.x)) * 4;
  EXPECT_GT(pixels[i], 60) << "the wall shows through the box";
  EXPECT_GT(pixels[i + 2], 60) << "the box tints it";
}

TEST_F(InstancedDraws, PickingAnInstancedBoxReturnsThatBox) {
  TestScene& scene = stages_.scene;
  scene.world.shadows_enabled = false;
  scene.world.ambient_occlusion_enabled = false;
  scene.editor.tool_mode = true;
  scene.items = grid();
  renderer_state().instancing.enabled = true;
  uint64_t id = 1;
  // Every box is picked in turn, so an instance index that is off by one or restarts with each run
  // shows up as a neighbour's token.
  for (size_t index = 1; index < scene.items.size(); ++index) {
    const RenderItem& box = scene.items[index];
    // Aims at the middle of the top face, 0.3 above the centre of a box 0.6 high, which the raised
    // camera can see.
    Vec2 p = project({box.position.x, box.position.y + 0.3f, box.position.z});
    FramePickRequest request;
    request.request_id = id++;
    request.camera = scene.camera;
    request.target_width = kWidth;
    request.target_height = kHeight;
    request.x = static_cast<int>(p.x);
    request.y = static_cast<int>(p.y);
    // One token per item in list order, starting at 1 so that no item shares the 0 read back for
    // the background. The ground gets 1 and the box at index gets index + 1.
    for (size_t k = 0; k < scene.items.size(); ++k) request.item_tokens.push_back(static_cast<float>(k + 1));
    scene.pick = request;
    render(1);
    std::vector<GpuPickReadback> results;
    poll_sokol_gpu_pick_readbacks(results);
    // Each request is drawn and polled before the next is made, so exactly one result may be
    // waiting.
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].pixels[0], static_cast<float>(index + 1)) << "box " << index;
    EXPECT_GT(renderer_state().instancing.instance_bytes_used, 0u);
  }
}

// A unit cube as a retained indexed mesh (32-byte vertices), drawn for every mesh item of the
// scene in place of the streamed meshes of the runtime.
class MeshStages : public SceneStages {
 public:
  RetainedMeshBuffer cube;
  void retained_submissions_locked(FrameRecords& frame) override {
    for (const RenderItem& item : frame.items) {
      // The submission points at the item inside the frame's own list, so that list must not be
      // reallocated while the submissions are in use.
      if (item.is_mesh) frame.retained_submissions.push_back({&item, cube, true, false});
    }
  }
};

// Builds a cube of side 1 around the origin with 24 vertices and 36 indices. Each face has its own
// four vertices, because a corner shared between faces could hold just one normal. The caller owns
// the two buffers returned and has to destroy them.
RetainedMeshBuffer make_cube_mesh() {
  using namespace vmath;
  struct Vertex {
    float position[3];
    int8_t normal[4];
    uint8_t color[4];
    uint8_t material[4];
    uint16_t texcoord[2];
    int8_t tangent[4];
  };
  // 12 bytes of position and five fields of 4 bytes make 32. Padding or a changed field would
  // shift what the GPU reads, so the size is checked at compile time.
  static_assert(sizeof(Vertex) == 32);
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  const Vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int axis = 0; axis < 3; ++axis) {
    for (float sign : {1.0f, -1.0f}) {
      // The axes follow in cyclic order, so u cross v is n. Negating both n and u for the opposite
      // face keeps that true, and all six faces wind the same way seen from outside.
      const Vec3 n = axes[axis] * sign, u = axes[(axis + 1) % 3] * sign, v = axes[(axis + 2) % 3];
      const uint32_t first = static_cast<uint32_t>(vertices.size());
      for (auto [a, b] : {std::pair{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}}) {
        // For the +x face, n is x, u is y and v is z, so the first corner (-1, -1) becomes (0.5,
        // -0.5, -0.5).
        const Vec3 p = n * 0.5f + u * (0.5f * a) + v * (0.5f * b);
        Vertex vertex{};
        vertex.position[0] = p.x;
        vertex.position[1] = p.y;
        vertex.position[2] = p.z;
        // Directions are stored as signed bytes, with 127 standing for 1 and -127 for -1.
        vertex.normal[0] = static_cast<int8_t>(n.x * 127);
        vertex.normal[1] = static_cast<int8_t>(n.y * 127);
        vertex.normal[2] = static_cast<int8_t>(n.z * 127);
        std::memset(vertex.color, 255, 4);
        vertex.material[1] = 140;
        vertex.tangent[0] = static_cast<int8_t>(u.x * 127);
        vertex.tangent[1] = static_cast<int8_t>(u.y * 127);
        vertex.tangent[2] = static_cast<int8_t>(u.z * 127);
        vertex.tangent[3] = 127;
        vertices.push_back(vertex);
      }
      // Two triangles share the diagonal from corner 0 to corner 2. Adding first moves them to
      // this face's vertices; the second face uses 4, 5, 6 and 4, 6, 7.
      for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) indices.push_back(first + i);
    }
  }
  RetainedMeshBuffer r;
  sg_buffer_desc d{};
  d.data = {vertices.data(), vertices.size() * sizeof(Vertex)};
  d.label = "test-cube-vertices";
  // The vertices are a local vector, which is enough because sokol takes the initial contents
  // during this call.
  r.vertex_buffer = sg_make_buffer(d);
  sg_buffer_desc i{};
  i.usage.index_buffer = true;
  i.data = {indices.data(), indices.size() * sizeof(uint32_t)};
  i.label = "test-cube-indices";
  r.index_buffer = sg_make_buffer(i);
  r.vertex_count = static_cast<uint32_t>(vertices.size());
  r.index_count = static_cast<uint32_t>(indices.size());
  return r;
}

// Repeats the instancing checks with retained meshes. It draws through meshes_ instead of the
// inherited stages_, so two scenes exist: meshes_.scene is rendered, while stages_.scene still
// serves the projection helpers.
class InstancedMeshes : public InstancedDraws {
 protected:
  void SetUp() override {
    InstancedDraws::SetUp();
    // Creating buffers needs the graphics context, so the base class has to be set up first.
    meshes_.cube = make_cube_mesh();
    install_renderer_stages(&meshes_);
  }
  void TearDown() override {
    // The buffers are released by hand while the context still exists, before the base class tears
    // down.
    sg_destroy_buffer(meshes_.cube.vertex_buffer);
    sg_destroy_buffer(meshes_.cube.index_buffer);
    InstancedDraws::TearDown();
  }
  // The grid with every box turned into a mesh item of the cube.
  void use_mesh_grid() {
    std::vector<RenderItem> items = grid();
    // Starting at 1 leaves the ground a primitive box, so a frame mixes primitives and meshes.
    for (size_t i = 1; i < items.size(); ++i) {
      items[i].is_mesh = true;
      items[i].retained_ready = true;
    }
    TestScene& scene = meshes_.scene;
    // Copies the camera, lights and world switches. Tests have to change those in stages_.scene
    // before calling use_mesh_grid(), because later changes there do not reach the rendered scene.
    scene = stages_.scene;
    scene.items = items;
    stages_.scene.items = items;  // for the projections
  }
  MeshStages meshes_;
};

TEST_F(InstancedMeshes, InstancedMeshFrameEqualsTheFrameDrawnOneMeshAtATime) {
  stages_.scene.world.shadows_enabled = true;
  stages_.scene.world.ambient_occlusion_enabled = true;
  use_mesh_grid();
  renderer_state().instancing.instance_bytes_used = 0;
  const std::vector<uint8_t> single = draw(false);
  EXPECT_EQ(renderer_state().instancing.instance_bytes_used, 0u);
  const std::vector<uint8_t> instanced = draw(true);
  // The last frame keeps the shadow map of the first: its twenty meshes in the lit pass and the
  // occlusion geometry.
  EXPECT_GE(renderer_state().instancing.instance_bytes_used, 2 * 20 * sizeof(WorldInstance));
  ASSERT_EQ(single.size(), instanced.size());
  int differing = 0, boxes = 0;
  for (size_t i = 0; i < single.size(); i += 4) {
    int most = 0;
    for (size_t k = 0; k < 3; ++k) most = std::max(most, std::abs(single[i + k] - instanced[i + k]));
    if (most > 3) ++differing;
  }
  for (size_t index = 1; index < meshes_.scene.items.size(); ++index) {
    const RenderItem& box = meshes_.scene.items[index];
    const Vec3 top{box.position.x, box.position.y + 0.3f, box.position.z};
    // Compares the top of each box with the ground 0.6 away along both axes, just short of half
    // the 1.3 spacing. Missing meshes would look the same in both frames, so this count is what
    // shows that they were drawn.
    if (std::abs(brightness_at(single, top) - brightness_at(single, {box.position.x + 0.6f, 0, box.position.z + 0.6f})) > 4) {
      ++boxes;
    }
  }
  EXPECT_GT(boxes, 10) << "the meshes stand out from the ground";
  EXPECT_EQ(differing, 0) << "pixels that differ between the instanced and the single draws";
}

TEST_F(InstancedMeshes, PickingAnInstancedMeshReturnsThatMesh) {
  stages_.scene.world.shadows_enabled = false;
  stages_.scene.world.ambient_occlusion_enabled = false;
  stages_.scene.editor.tool_mode = true;
  use_mesh_grid();
  renderer_state().instancing.enabled = true;
  uint64_t id = 1;
  TestScene& scene = meshes_.scene;
  for (size_t index = 1; index < scene.items.size(); ++index) {
    const RenderItem& box = scene.items[index];
    Vec2 p = project({box.position.x, box.position.y + 0.3f, box.position.z});
    FramePickRequest request;
    request.request_id = id++;
    request.camera = scene.camera;
    request.target_width = kWidth;
    request.target_height = kHeight;
    request.x = static_cast<int>(p.x);
    request.y = static_cast<int>(p.y);
    for (size_t k = 0; k < scene.items.size(); ++k) request.item_tokens.push_back(static_cast<float>(k + 1));
    // The request goes into meshes_.scene, the one being rendered; in stages_.scene it would have
    // no effect.
    scene.pick = request;
    render(1);
    std::vector<GpuPickReadback> results;
    poll_sokol_gpu_pick_readbacks(results);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].ok);
    // The token follows the position in the item list, where the ground comes first, and not the
    // order of the mesh submissions, which leave the ground out.
    EXPECT_EQ(results[0].pixels[0], static_cast<float>(index + 1)) << "mesh " << index;
  }
  EXPECT_GT(renderer_state().instancing.instance_bytes_used, 0u);
}

}  // namespace
}  // namespace nalvo::render::testing
