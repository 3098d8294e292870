/*
 * Opens a scene straight from its package on disk. The scene path is climbed to the enclosing
 * package folder, that folder and its project file are checked, and only then is the project
 * parsed, a content store chosen from its manifest and the scene read through that store. Nothing
 * is kept between calls, and the checks here report failure by throwing std::runtime_error with
 * the path in the message.
 */
#include "local_package.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "nalvo/content/drav_mirror_content_store.h"
#include "nalvo/content/local_content_store.h"

namespace vesk {
namespace {

// The members of the project file the player reads; each must be a string when present.
constexpr const char* kManifestStrings[] = {"id",          "name",          "mainScene",        "contentStore",
                                            "dravRepository", "dravRemoteURL", "dravRepositoryURL"};

// The parser's own message without its "[json.exception.parse_error.101] " tag.
std::string plain_parse_message(const std::string& what) {
  if (what.rfind("[json.exception.", 0) == 0) {
    if (const std::size_t end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

}  // namespace

std::filesystem::path package_for_scene(const std::filesystem::path& scene) {
  // Made absolute first, so a bare file name still has folders to climb. Normalizing resolves ".."
  // by text alone, without following symbolic links.
  std::filesystem::path directory = std::filesystem::absolute(scene).lexically_normal().parent_path();
  while (!directory.empty() && !nalvo::is_project_package_path(directory)) {
    const std::filesystem::path parent = directory.parent_path();
    // The root is its own parent, so without this test the climb would never end.
    if (parent == directory) return {};
    directory = parent;
  }
  return directory;
}

void check_project_package(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload keeps a missing path from throwing filesystem_error, so the plain
  // message below is used.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    throw std::runtime_error("There is no project package at " + path.string() + ": the path does not exist");
  }
  if (!nalvo::is_project_package_path(path)) return;
  if (!std::filesystem::is_directory(status)) {
    throw std::runtime_error(path.string() + " is not a project package: a package is a folder, and this is a file");
  }
  const std::filesystem::path manifest = nalvo::project_manifest_path(path);
  if (!std::filesystem::exists(manifest, error)) {
    throw std::runtime_error(path.string() + " is not a project package: it has no project.json");
  }
  std::ifstream in(manifest, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit and stops here. An empty file passes and is rejected
  // by the parser instead.
  if (!in && !in.eof()) {
    throw std::runtime_error("Could not read the project file " + manifest.string() + ": " + std::strerror(errno));
  }
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& parse) {
    throw std::runtime_error("The project file " + manifest.string() + " is not valid JSON: " +
                             plain_parse_message(parse.what()));
  }
  if (!json.is_object()) {
    throw std::runtime_error("The project file " + manifest.string() + " does not hold a JSON object");
  }
  for (const char* key : kManifestStrings) {
    // An absent key is fine, but an explicit null is not: "name": 5 ends in "must be a string, not
    // number".
    const auto member = json.find(key);
    if (member != json.end() && !member->is_string()) {
      throw std::runtime_error("The project file " + manifest.string() + " is broken: \"" + key +
                               "\" must be a string, not " + member->type_name());
    }
  }
}

std::unique_ptr<nalvo::ContentStore> package_content_store(const nalvo::Project& project) {
  // Exact match; every other value, including an empty one, selects the local store.
  if (project.manifest.content_store == "drav") {
    return std::make_unique<nalvo::DravMirrorContentStore>(project.root, std::string());
  }
  return std::make_unique<nalvo::LocalContentStore>(project.root / "Content", std::string());
}

LocalPackageScene read_local_package_scene(const std::filesystem::path& scene) {
  const std::filesystem::path package = package_for_scene(scene);
  if (package.empty()) throw std::runtime_error("The scene is not inside a project package: " + scene.string());
  check_project_package(package);
  LocalPackageScene local;
  local.project = nalvo::read_project(package);
  // Normalized the same way as in package_for_scene, so both work from the same path.
  local.scene = std::filesystem::absolute(scene).lexically_normal();
  const std::unique_ptr<nalvo::ContentStore> store = package_content_store(local.project);
  local.loaded = nalvo::read_package_scene(local.scene, *store);
  return local;
}

}  // namespace vesk
