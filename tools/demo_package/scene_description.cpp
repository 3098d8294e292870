#include "scene_description.h"

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "component_json.h"
#include "json_fields.h"
#include "mesh_shapes.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/payloads/material_payload.h"
#include "tone_sound.h"

namespace nalvo::demo {

namespace {

using nlohmann::json;

constexpr std::uintmax_t max_description_bytes = 16u << 20;
constexpr std::uintmax_t max_script_bytes = 1u << 20;
constexpr std::uintmax_t max_texture_bytes = 64u << 20;

std::string read_file(const std::filesystem::path& path, std::uintmax_t limit, const std::string& what) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) throw std::runtime_error("Could not open " + what + " " + path.string());
  if (size > limit) throw std::runtime_error(what + " " + path.string() + " is too large");
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw std::runtime_error("Could not read " + what + " " + path.string());
  return text;
}

// A file named by the description: relative, and inside the description's folder once links
// are followed.
std::filesystem::path file_inside(const std::filesystem::path& folder, const std::string& name, const std::string& where) {
  const std::filesystem::path relative(name);
  if (name.empty() || relative.has_root_path()) fail(where, "\"" + name + "\" must be a relative path");
  std::error_code error;
  const std::filesystem::path root = std::filesystem::weakly_canonical(folder, error);
  const std::filesystem::path target = std::filesystem::weakly_canonical(folder / relative, error);
  const std::filesystem::path inside = target.lexically_relative(root);
  if (error || inside.empty() || *inside.begin() == "..") fail(where, "\"" + name + "\" leaves the description's folder");
  return target;
}

// The scene's content hash of an asset: the stable hash of its payload bytes.
std::uint64_t payload_hash(const Bytes& payload) {
  return stable_hash(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

AssetKind kind_named(const std::string& kind, const std::string& where) {
  static const std::map<std::string, AssetKind, std::less<>> kinds{
      {"mesh", AssetKind::Mesh}, {"material", AssetKind::Material}, {"script", AssetKind::Script},
      {"sound", AssetKind::Sound}, {"texture", AssetKind::Texture}};
  const auto found = kinds.find(kind);
  if (found == kinds.end()) fail(where, "unknown asset kind \"" + kind + "\" (mesh, material, script, sound or texture)");
  return found->second;
}

std::string kind_word(AssetKind kind) {
  switch (kind) {
    case AssetKind::Texture: return "texture";
    case AssetKind::Mesh: return "mesh";
    case AssetKind::Sound: return "sound";
    case AssetKind::Material: return "material";
    case AssetKind::Font: return "font";
    default: return "such";
  }
}

// Texture names materials refer to, with the material naming each, checked once every asset
// is read.
using TextureReferences = std::vector<std::pair<std::string, std::string>>;

CookedAssetBlob read_asset(const json& object, const std::filesystem::path& folder, const std::string& where,
                           TextureReferences& textures_named) {
  Fields f(object, where);
  CookedAssetBlob blob;
  std::string kind;
  f.require("name", blob.name);
  f.require("kind", kind);
  const std::string named = where + " \"" + blob.name + "\"";
  if (blob.name.empty()) fail(where, "\"name\" must not be empty");
  blob.kind = kind_named(kind, named);
  blob.source_uri = kind + "s/" + blob.name;
  f.get("source_uri", blob.source_uri);
  blob.asset_id = make_stable_asset_id(blob.name);

  Bytes payload;
  switch (blob.kind) {
    case AssetKind::Mesh: {
      std::string shape;
      std::array<float, 3> size{1.0f, 1.0f, 1.0f};
      std::array<float, 4> color{1.0f, 1.0f, 1.0f, 1.0f};
      f.require("shape", shape);
      f.get("size", size);
      f.get("color", color);
      try {
        const MeshGeometry mesh = make_shape_mesh(shape, size, color);
        blob.mesh_bounds_center = mesh.bounds_center;
        blob.mesh_bounds_dimensions = mesh.bounds_dimensions;
        payload = encode_mesh_geometry_payload(mesh, false);
      } catch (const std::runtime_error& error) {
        fail(named, error.what());
      }
      break;
    }
    case AssetKind::Material: {
      Material material;
      material.name = blob.name;
      f.get("base_color", material.base_color);
      f.get("roughness", material.roughness);
      f.get("metallic", material.metallic);
      f.get("emissive_color", material.emissive_color);
      // A texture asset of the description, by name, mapped over the base colour.
      std::string texture;
      f.get("base_color_texture", texture);
      if (!texture.empty()) {
        material.base_color_texture = make_stable_asset_id(texture);
        material.base_color_texture_path = "textures/" + texture;
        textures_named.emplace_back(texture, named);
      }
      payload = encode_material_payload(material);
      break;
    }
    case AssetKind::Texture: {
      // A KTX2 container, stored as it is (UASTC files among them).
      std::string file;
      f.require("ktx2", file);
      const std::string bytes = read_file(file_inside(folder, file, named), max_texture_bytes, "texture");
      static constexpr char kIdentifier[] = {'\xAB', 'K', 'T', 'X', ' ', '2', '0', '\xBB', '\r', '\n', '\x1A', '\n'};
      if (bytes.size() < sizeof kIdentifier || bytes.compare(0, sizeof kIdentifier, kIdentifier, sizeof kIdentifier) != 0) {
        fail(named, "\"" + file + "\" is not a KTX2 file");
      }
      payload.assign(bytes.begin(), bytes.end());
      break;
    }
    case AssetKind::Script: {
      std::string file;
      f.require("file", file);
      const std::string source = read_file(file_inside(folder, file, named), max_script_bytes, "script");
      payload.assign(source.begin(), source.end());
      break;
    }
    case AssetKind::Sound: {
      const json* tone_json = f.find("tone");
      if (tone_json == nullptr) fail(named, "needs \"tone\"");
      Fields t(*tone_json, named + ", tone");
      ToneDescription tone;
      t.get("frequency_hz", tone.frequency_hz);
      t.get("seconds", tone.seconds);
      t.get("amplitude", tone.amplitude);
      t.finish();
      try {
        payload = encode_tone_ogg_opus(tone);
      } catch (const std::runtime_error& error) {
        fail(named, error.what());
      }
      break;
    }
    default:
      break;
  }
  f.finish();
  blob.content_hash = payload_hash(payload);
  blob.uncompressed_size = payload.size();
  blob.compressed_payload = compress_cooked_asset_payload(payload);
  blob.compressed_size = blob.compressed_payload.size();
  return blob;
}

std::string parent_path_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

SceneDescription read_scene_description(const std::filesystem::path& file) {
  const std::string text = read_file(file, max_description_bytes, "scene description");
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& error) {
    throw std::runtime_error(file.string() + ": not valid JSON: " + error.what());
  }
  const std::string where = file.string();
  const std::filesystem::path folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();

  SceneDescription description;
  CookedSceneSnapshot& snapshot = description.snapshot;
  Fields top(root, where);
  top.require("name", description.name);
  top.get("revision", snapshot.revision);

  if (const json* world = top.find("world")) {
    Fields w(*world, where + ", world");
    WorldSettings& s = snapshot.world_settings;
    w.get("background_color", s.background_color);
    w.get("ambient_color", s.ambient_color);
    w.get("ambient_occlusion_enabled", s.ambient_occlusion_enabled);
    w.get("ambient_occlusion_strength", s.ambient_occlusion_strength);
    w.get("shadows_enabled", s.shadows_enabled);
    w.finish();
    if (!(s.ambient_occlusion_strength >= 0.0f && s.ambient_occlusion_strength <= 3.0f)) {
      fail(where + ", world", "\"ambient_occlusion_strength\" must be 0 to 3");
    }
  }

  std::map<std::string, const CookedAssetBlob*, std::less<>> assets_by_name;
  if (const json* assets = top.find("assets")) {
    if (!assets->is_array()) fail(where, "\"assets\" must be a list");
    snapshot.assets.reserve(assets->size());
    TextureReferences textures_named;
    for (std::size_t i = 0; i < assets->size(); ++i) {
      snapshot.assets.push_back(read_asset((*assets)[i], folder, where + ", asset " + std::to_string(i + 1), textures_named));
    }
    for (const CookedAssetBlob& asset : snapshot.assets) {
      if (!assets_by_name.emplace(asset.name, &asset).second) fail(where, "two assets are named \"" + asset.name + "\"");
    }
    for (const auto& [texture, material] : textures_named) {
      const auto found = assets_by_name.find(texture);
      if (found == assets_by_name.end() || found->second->kind != AssetKind::Texture) {
        fail(material, "no texture asset is named \"" + texture + "\"");
      }
    }
  }
  const AssetLookup lookup = [&](const std::string& name, AssetKind kind) {
    const auto found = assets_by_name.find(name);
    if (found == assets_by_name.end() || found->second->kind != kind) {
      throw std::runtime_error("no " + kind_word(kind) + " asset is named \"" + name + "\"");
    }
    return found->second->asset_id;
  };

  std::set<std::string, std::less<>> paths;
  if (const json* entities = top.find("entities")) {
    if (!entities->is_array()) fail(where, "\"entities\" must be a list");
    for (std::size_t i = 0; i < entities->size(); ++i) {
      const std::string entity_where = where + ", entity " + std::to_string(i + 1);
      Fields e((*entities)[i], entity_where);
      CookedEntity entity;
      e.require("path", entity.entity_path);
      if (entity.entity_path.size() < 2 || entity.entity_path.front() != '/' || entity.entity_path.back() == '/') {
        fail(entity_where, "\"path\" must look like /World/Name");
      }
      if (!paths.insert(entity.entity_path).second) fail(entity_where, "\"" + entity.entity_path + "\" is described twice");
      entity.entity_id = make_stable_entity_id(entity.entity_path);
      if (const json* components = e.find("components")) {
        if (!components->is_array()) fail(entity_where, "\"components\" must be a list");
        for (std::size_t c = 0; c < components->size(); ++c) {
          const std::string component_where = entity.entity_path + ", component " + std::to_string(c + 1);
          try {
            entity.components.push_back(component_from_json((*components)[c], lookup, component_where));
          } catch (const std::runtime_error& error) {
            if (std::string_view(error.what()).starts_with(component_where)) fail(where, error.what());
            fail(where, component_where + ": " + error.what());
          }
        }
      }
      e.finish();
      snapshot.entities.push_back(std::move(entity));
    }
  }
  // Parents are found once every path is known, so a child may be described before its parent.
  for (CookedEntity& entity : snapshot.entities) {
    const std::string parent = parent_path_of(entity.entity_path);
    if (!parent.empty() && paths.contains(parent)) entity.parent_id = make_stable_entity_id(parent);
  }
  top.finish();
  return description;
}

}  // namespace nalvo::demo
