// The demo package tool end to end: the bundled description becomes a package the player's
// package reader accepts, whose stored blobs the system's sha256sum names as their keys,
// whose sound a real Ogg Opus reader accepts, and whose world runs; bad descriptions are
// refused before anything is written.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>
#include <string>

#include "demo_package.h"
#include "drav_test/temp_dir.h"
#include "nalvo/content/content_key.h"
#include "nalvo/content/local_content_store.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/payloads/material_payload.h"
#include "nalvo/payloads/mesh_geometry_payload.h"
#include "nalvo/payloads/ui_payloads.h"
#include "nalvo/project/package_scene.h"
#include "nalvo/project/project.h"
#include "nalvo/runtime_world/runtime_world.h"
#include "nalvo/script/lua_script_system.h"
#include "nalvo/world/runtime_components.h"
#include "scene_description.h"

namespace nalvo::demo {
namespace {

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command line built only from paths this test made; returns its exit status and
// standard output.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shell_word(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const CookedAssetBlob& asset_named(const CookedSceneSnapshot& snapshot, const std::string& name) {
  for (const CookedAssetBlob& asset : snapshot.assets) {
    if (asset.name == name) return asset;
  }
  throw std::runtime_error("no asset " + name);
}

// The bundled demo, written once by the real program for every test of the suite.
class DemoPackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new drav_test::TempDir("demo-package");
    package_ = dir_->path() / "Hello.nalvoproject";
    const CommandResult written = run(shell_word(DEMO_PACKAGE_TOOL) + " " + shell_word(DEMO_DESCRIPTION) + " " + shell_word(package_));
    ASSERT_EQ(written.status, 0) << written.output;
    scene_ = resolve_project_scene_path(package_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static PackageScene read_scene() {
    return read_package_scene(scene_, LocalContentStore(package_ / "Content", ""));
  }

  static inline drav_test::TempDir* dir_ = nullptr;
  static inline std::filesystem::path package_;
  static inline std::filesystem::path scene_;
};

TEST_F(DemoPackageTest, PackageHoldsTheDescribedSceneWithItsPayloadsInTheLocalStore) {
  const Project project = read_project(package_);
  EXPECT_EQ(project.manifest.name, "Hello World");
  EXPECT_EQ(project.manifest.content_store, "local");
  EXPECT_TRUE(is_valid_project_id(project.manifest.id));
  EXPECT_EQ(scene_, project.root / "Scenes" / "Main.usda");
  EXPECT_TRUE(std::filesystem::is_regular_file(scene_));
  EXPECT_NE(read_text(package_ / "Contents" / "Info.plist").find("<string>Hello World</string>"), std::string::npos);

  // Reading the package back gives exactly the snapshot the description makes, payloads
  // included, each asset naming its payload by content key; none is inline in the file.
  const PackageScene loaded = read_scene();
  SceneDescription described = read_scene_description(DEMO_DESCRIPTION);
  for (CookedAssetBlob& asset : described.snapshot.assets) asset.content_key = sha256_content_key(asset.compressed_payload);
  EXPECT_EQ(loaded.snapshot, described.snapshot);
  EXPECT_EQ(loaded.fetched_payloads, described.snapshot.assets.size());
  EXPECT_EQ(loaded.snapshot.entities.size(), 10u);
  std::uint64_t payload_bytes = 0;
  for (const CookedAssetBlob& asset : described.snapshot.assets) payload_bytes += asset.compressed_payload.size();
  EXPECT_EQ(loaded.fetched_bytes, payload_bytes);
  EXPECT_LT(loaded.snapshot_bytes, payload_bytes);
}

TEST_F(DemoPackageTest, StoredBlobsAreNamedByTheirSha256sum) {
  const PackageScene loaded = read_scene();
  std::map<std::string, std::string> keys_by_file;
  for (const CookedAssetBlob& asset : loaded.snapshot.assets) {
    const std::filesystem::path file = LocalContentStore(package_ / "Content", "").path_for_key(asset.content_key);
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << asset.name;
    keys_by_file[file.string()] = asset.content_key;
  }
  ASSERT_EQ(keys_by_file.size(), 6u);
  for (const auto& [file, key] : keys_by_file) {
    const CommandResult sum = run("sha256sum " + shell_word(file));
    ASSERT_EQ(sum.status, 0);
    EXPECT_EQ("sha256:" + sum.output.substr(0, 64), key) << file;
    EXPECT_EQ(std::filesystem::path(file).stem().string(), sum.output.substr(0, 64));
  }
}

TEST_F(DemoPackageTest, SoundIsAnOggOpusStreamOfTheDescribedLength) {
  const PackageScene loaded = read_scene();
  const Bytes ogg = decompress_cooked_asset_payload(asset_named(loaded.snapshot, "chime"));
  const std::filesystem::path file = dir_->path() / "chime.opus";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ogg.data()), static_cast<std::streamsize>(ogg.size()));
  const CommandResult info = run("opusinfo " + shell_word(file) + " 2>&1");
  ASSERT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("Channels: 1"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Playback length: 0m:01.500s"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
}

TEST_F(DemoPackageTest, MeshesAndMaterialsDecode) {
  const PackageScene loaded = read_scene();
  const CookedAssetBlob& crate = asset_named(loaded.snapshot, "crate");
  const MeshGeometry box = decode_mesh_geometry_payload(decompress_cooked_asset_payload(crate));
  EXPECT_EQ(box.vertices.size(), 24u);
  EXPECT_EQ(box.indices.size(), 36u);
  EXPECT_EQ(crate.mesh_bounds_dimensions, (std::array<float, 3>{1, 1, 1}));
  const MeshGeometry pyramid = decode_mesh_geometry_payload(decompress_cooked_asset_payload(asset_named(loaded.snapshot, "beacon")));
  EXPECT_EQ(pyramid.indices.size(), 18u);
  // Every face is wound counter-clockwise seen from outside: its normal points away from the centre.
  for (std::size_t i = 0; i < pyramid.indices.size(); i += 3) {
    const MeshVertex& v = pyramid.vertices[pyramid.indices[i]];
    const float outward = v.position[0] * v.normal[0] + v.position[1] * v.normal[1] + v.position[2] * v.normal[2];
    EXPECT_GT(outward, 0.0f) << "triangle " << i / 3;
  }
  const Material gold = decode_material_payload(decompress_cooked_asset_payload(asset_named(loaded.snapshot, "gold")));
  EXPECT_EQ(gold.base_color, (std::array<float, 4>{1, 0.78f, 0.3f, 1}));
  EXPECT_EQ(gold.metallic, 1.0f);
}

TEST_F(DemoPackageTest, DemoWorldRunsItsPhysicsScriptAndUi) {
  const PackageScene loaded = read_scene();
  const LuaScriptValidationResult checked = LuaScriptSystem::validate_snapshot(loaded.snapshot, {1.0f / 60.0f});
  EXPECT_TRUE(checked.accepted) << (checked.errors.empty() ? std::string() : checked.errors.front());

  RuntimeWorld world;
  auto scripts = std::make_unique<LuaScriptSystem>();
  const LuaScriptSystem& lua = *scripts;
  world.set_script_system(std::move(scripts));
  world.load_snapshot(loaded.snapshot);
  const RuntimeTransform beacon_start = *world.world_transform(make_stable_entity_id("/World/Beacon"));
  for (int i = 0; i < 240; ++i) world.tick(1.0f / 60.0f);

  EXPECT_TRUE(lua.diagnostics().empty()) << lua.diagnostics().front().message;
  // The crate fell from 3 m and rests on the ground, whose top is at 0.
  const RuntimeTransform crate = *world.world_transform(make_stable_entity_id("/World/Crate"));
  EXPECT_NEAR(crate.translation[1], 0.5f, 0.08f);
  const RuntimeTransform ball = *world.world_transform(make_stable_entity_id("/World/Ball"));
  EXPECT_LT(ball.translation[1], 1.0f);
  EXPECT_GT(ball.translation[1], 0.2f);
  // The script turned the beacon and wrote the status line.
  EXPECT_NE(world.world_transform(make_stable_entity_id("/World/Beacon"))->rotation, beacon_start.rotation);
  const UiText* status = world.registry().try_get<UiText>(make_stable_entity_id("/World/Hud/Panel/Status"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text.rfind("t = ", 0), 0u) << status->text;
}

// The HUD panel fits its two lines: below the status line it ends after its padding, at every
// window size, instead of running down to the bottom edge.
TEST_F(DemoPackageTest, HudPanelFitsItsTwoLines) {
  RuntimeWorld world;
  world.set_script_system(std::make_unique<LuaScriptSystem>());
  world.load_snapshot(read_scene().snapshot);
  for (int i = 0; i < 30; ++i) world.tick(1.0f / 60.0f);
  const auto layout = [&](const char* path) {
    const UiComputedLayout* computed = world.registry().try_get<UiComputedLayout>(make_stable_entity_id(path));
    return computed != nullptr ? *computed : UiComputedLayout{};
  };
  const auto rect = [&](const char* path) { return layout(path).rect; };
  for (const auto& [width, height] : {std::pair{1280, 720}, {960, 540}, {1920, 1080}, {800, 1200}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    world.prepare_ui(width, height, {0, 0, 0, 0});
    const Rect panel = rect("/World/Hud/Panel");
    const Rect title = rect("/World/Hud/Panel/Title");
    const Rect status = rect("/World/Hud/Panel/Status");
    const float scale = layout("/World/Hud/Panel").scale;
    ASSERT_GT(status.height, 0.0f);
    EXPECT_NEAR(panel.y, 24 * scale, 0.5f);
    EXPECT_GE(title.y, panel.y);
    EXPECT_GT(status.y, title.y);
    // The status line ends inside the panel, and the panel ends after its bottom padding.
    EXPECT_LE(status.y + status.height, panel.y + panel.height + 0.5f);
    EXPECT_LE(panel.y + panel.height, status.y + status.height + 14 * scale);
    EXPECT_LT(panel.y + panel.height, static_cast<float>(height) / 2);
  }
}

TEST(DemoPackageDescription, BadDescriptionsAreRefusedBeforeAnythingIsWritten) {
  const std::string asset_list =
      R"("assets": [{"name": "box", "kind": "mesh", "shape": "box"}, {"name": "paint", "kind": "material"}])";
  auto scene = [&](const std::string& entity_components) {
    return R"({"name": "T", )" + asset_list + R"(, "entities": [{"path": "/World/A", "components": [)" +
           entity_components + "]}]}";
  };
  const struct {
    const char* name;
    std::string description;
    std::string message;
  } cases[] = {
      {"not json", "{", "not valid JSON"},
      {"unknown top-level key", R"({"name": "T", "entites": []})", "unknown key \"entites\""},
      {"missing name", R"({"entities": []})", "needs \"name\""},
      {"unknown component", scene(R"({"type": "Teleporter"})"), "unknown component type \"Teleporter\""},
      {"misspelt field", scene(R"({"type": "Transform", "translaton": [0, 0, 0]})"), "unknown key \"translaton\""},
      {"wrong value kind", scene(R"({"type": "RigidBody", "mass": "heavy"})"), "\"mass\" must be a number"},
      {"negative enumeration", scene(R"({"type": "RigidBody", "body_type": -1})"), "\"body_type\" is out of range"},
      {"short vector", scene(R"({"type": "Transform", "scale": [1, 1]})"), "\"scale\" must be a list of 3 numbers"},
      {"missing asset", scene(R"({"type": "MeshAsset", "asset": "sphere"})"), "no mesh asset is named \"sphere\""},
      {"asset of another kind", scene(R"({"type": "MeshAsset", "asset": "paint"})"), "no mesh asset is named \"paint\""},
      {"script without module", scene(R"({"type": "Script"})"), "a Script needs a \"module\""},
      {"bad UI unit", scene(R"({"type": "UiLayout", "width": {"value": 3, "unit": "em"}})"), "unknown unit \"em\""},
      {"entity twice",
       R"({"name": "T", "entities": [{"path": "/World/A"}, {"path": "/World/A"}]})", "\"/World/A\" is described twice"},
      {"relative entity path", R"({"name": "T", "entities": [{"path": "World/A"}]})", "must look like /World/Name"},
      {"asset twice",
       R"({"name": "T", "assets": [{"name": "m", "kind": "material"}, {"name": "m", "kind": "material"}]})",
       "two assets are named \"m\""},
      {"unknown asset kind", R"({"name": "T", "assets": [{"name": "t", "kind": "image"}]})",
       "unknown asset kind \"image\""},
      {"texture without its file", R"({"name": "T", "assets": [{"name": "t", "kind": "texture"}]})", "needs \"ktx2\""},
      {"texture through a link",
       R"({"name": "T", "assets": [{"name": "t", "kind": "texture", "ktx2": "linked/outside.lua"}]})",
       "leaves the description's folder"},
      {"texture file of another format",
       R"({"name": "T", "assets": [{"name": "t", "kind": "texture", "ktx2": "scene.json"}]})",
       "\"scene.json\" is not a KTX2 file"},
      {"material naming a missing texture",
       R"({"name": "T", "assets": [{"name": "m", "kind": "material", "base_color_texture": "wood"}]})",
       "no texture asset is named \"wood\""},
      {"unknown shape", R"({"name": "T", "assets": [{"name": "m", "kind": "mesh", "shape": "torus"}]})",
       "unknown mesh shape \"torus\""},
      {"flat mesh", R"({"name": "T", "assets": [{"name": "m", "kind": "mesh", "shape": "box", "size": [1, 0, 1]}]})",
       "a mesh size must be positive"},
      {"inaudible tone",
       R"({"name": "T", "assets": [{"name": "s", "kind": "sound", "tone": {"frequency_hz": 5}}]})",
       "tone frequency must be 20 to 20000 Hz"},
      {"script leaving the folder",
       R"({"name": "T", "assets": [{"name": "s", "kind": "script", "file": "../outside.lua"}]})",
       "leaves the description's folder"},
      {"absolute script path",
       R"({"name": "T", "assets": [{"name": "s", "kind": "script", "file": "/etc/hostname"}]})",
       "must be a relative path"},
      {"script through a link",
       R"({"name": "T", "assets": [{"name": "s", "kind": "script", "file": "linked/outside.lua"}]})",
       "leaves the description's folder"},
      {"missing script", R"({"name": "T", "assets": [{"name": "s", "kind": "script", "file": "none.lua"}]})",
       "Could not open script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drav_test::TempDir dir("demo-description");
    write_text(dir.path() / "outside.lua", "return {}");
    write_text(dir.path() / "described" / "scene.json", c.description);
    std::filesystem::create_directory_symlink(dir.path(), dir.path() / "described" / "linked");
    const std::filesystem::path package = dir.path() / "Out.nalvoproject";
    try {
      write_demo_package(dir.path() / "described" / "scene.json", package);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(package));
  }
}

TEST(DemoPackageDescription, PackagePathNeedsThePackageExtension) {
  drav_test::TempDir dir("demo-description");
  write_text(dir.path() / "scene.json", R"({"name": "T"})");
  EXPECT_THROW(write_demo_package(dir.path() / "scene.json", dir.path() / "Out"), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Out"));
  const DemoPackage empty = write_demo_package(dir.path() / "scene.json", dir.path() / "Out.nalvoproject");
  EXPECT_EQ(empty.entities, 0u);
  EXPECT_TRUE(std::filesystem::is_regular_file(runtime_snapshot_path(empty.scene)));
}

}  // namespace
}  // namespace nalvo::demo
