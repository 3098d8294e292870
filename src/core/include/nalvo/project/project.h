#pragma once

// A project on disk is a package: a directory named "*.nalvoproject" holding the manifest
// "project.json", the main scene (Scenes/Main.usda unless the manifest names another), the
// Assets, Build and Contents folders and a bundle description Contents/Info.plist.
//
// The manifest is JSON in a fixed layout written here; it is read back one string value at
// a time by key, and completed by inserting missing keys into the existing text, so every
// other byte of a manifest stays as it was. Manifest writes go through a temporary file and a
// rename. Errors are std::runtime_error with plain messages (or the filesystem error of a
// directory creation or copy).

#include <filesystem>
#include <string>

namespace nalvo {

struct ProjectManifest {
  int version = 1;  // written, never read back
  std::string id;
  std::string name = "Untitled";
  std::string main_scene = "Scenes/Main.usda";  // relative to the package
  std::string content_store = "drav";
  std::string drav_repository = ".";  // relative to the package
  std::string drav_remote_url;
  std::string drav_repository_url;
};

struct Project {
  std::filesystem::path root;  // the package path, absolute and lexically normal
  ProjectManifest manifest;
};

// The extension is ".nalvoproject" or ".nalvoproj", exactly.
bool is_project_package_path(const std::filesystem::path& path);
// 12 to 64 ASCII letters, digits, "_" or "-".
bool is_valid_project_id(const std::string& id);
std::filesystem::path project_manifest_path(const std::filesystem::path& package);

// Reads the manifest; values are not validated. Throws "Project is not a directory: " and
// the path, or "Could not open " and the manifest path.
Project read_project(const std::filesystem::path& package);

// A manifest path value ("mainScene", "dravRepository", named by `key`) as a path inside the
// package: it must be relative and, after normalisation and with symbolic links followed,
// stay inside the package. Anything else throws "Invalid project manifest: ", the manifest
// path, and what is wrong with which member.
std::filesystem::path project_path_inside_package(const Project& project, const std::string& key,
                                                  const std::string& value);

// A manifest text (a project's name, a member's value) as a message, a window title or the
// log shows it: at most 160 bytes, cut before a character that would pass them with "…"
// after it, and every control character (a line break, an escape) shown as a space, so a
// long or odd value can neither flood nor rewrite what the user reads.
std::string displayed_project_text(const std::string& text);

// The package's main scene (lexically normal) for a package path; any other path unchanged.
std::filesystem::path resolve_project_scene_path(const std::filesystem::path& path);

// The project's valid id, generated and inserted first into the manifest when missing or
// invalid.
std::string ensure_project_id(const std::filesystem::path& package);

// For a "drav" project: inserts the missing "dravRemoteURL" and "dravRepositoryURL". Throws
// "Drav project configuration requires a remote URL" or "... requires a valid project ID".
void ensure_project_drav_configuration(const std::filesystem::path& package);

// Creates (or re-creates, with a new id) the package with its folders, manifest, bundle
// description and main scene (a copy of the template when one is given, else a default
// scene unless one exists). A "drav" project with a configured remote gets its repository.
void create_project_package(const std::filesystem::path& package, const std::string& name,
                            const std::filesystem::path& template_scene);
// The same with another "contentStore" value than "drav" (a "local" package keeps its blobs
// in its own Content folder and never gets a repository).
void create_project_package(const std::filesystem::path& package, const std::string& name,
                            const std::filesystem::path& template_scene, const std::string& content_store);

// A new id of 16 characters drawn uniformly from letters and digits.
std::string generate_project_id();

// The first string value of the key, unescaped; the fallback when there is none.
std::string manifest_string(const std::string& text, const std::string& key, const std::string& fallback);

}  // namespace nalvo
