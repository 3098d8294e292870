#include "nalvo/project/project.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "nalvo/project/new_project_repository.h"
#include "nalvo/project/package_scene.h"
#include "nalvo/project/project_repository.h"

namespace nalvo {
namespace {

constexpr char kIdAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// ensure_project_id, ensure_project_drav_configuration and create_project_package each
// read, change and replace the same manifest; one lock keeps one of them from dropping what
// another inserted.
std::mutex& manifest_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool is_manifest_space(char c) noexcept { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

std::string read_text_file(const std::filesystem::path& path) {
  // A folder opens as a stream on this platform but has no text to read.
  std::error_code ignored;
  std::ifstream in(path, std::ios::binary);
  if (!in || std::filesystem::is_directory(path, ignored)) throw std::runtime_error("Could not open " + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Could not open " + path.string());
  return text;
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Could not write " + path.string());
  out << text;
  out.flush();
  if (!out) throw std::runtime_error("Could not write " + path.string());
}

void write_text_file_atomically(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  write_text_file(temporary, text);
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw std::runtime_error("Could not replace " + path.string());
  }
}

std::string escape_manifest_string(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\\') {
      escaped += "\\\\";
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

std::string escape_plist_text(const std::string& value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

// The manifest's path and what is wrong with it, so the user knows which member to fix.
[[noreturn]] void fail_invalid_manifest(const std::filesystem::path& package, const std::string& what) {
  throw std::runtime_error("Invalid project manifest: " + project_manifest_path(package).string() + ": " + what);
}

// A member's value as a message shows it: quoted, and bounded however long it is.
std::string quoted_manifest_value(const std::string& value) { return "\"" + displayed_project_text(value) + "\""; }

[[noreturn]] void fail_path_outside_package(const std::filesystem::path& package, const std::string& key,
                                            const std::string& value, const std::string& why) {
  fail_invalid_manifest(package, "\"" + key + "\" is " + quoted_manifest_value(value) + ", " + why);
}

// Inserts `"key": "value"` as the last member unless the key already has a non-empty value.
void ensure_manifest_key(std::string& text, const std::filesystem::path& package, const std::string& key,
                         const std::string& value) {
  if (!manifest_string(text, key, "").empty()) return;
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open) {
    fail_invalid_manifest(package, "\"" + key + "\" cannot be added: the text is not an object between \"{\" and \"}\"");
  }
  std::size_t at = close;
  while (at > 0 && is_manifest_space(text[at - 1])) --at;
  // `at` is just after the last character before the closing brace that is not white space.
  const std::string separator = text[at - 1] == '{' ? "" : ",";
  text.insert(at, separator + "\n  \"" + key + "\": \"" + escape_manifest_string(value) + "\"");
}

std::string compose_manifest(const std::string& id, const std::string& name, const std::string& content_store,
                             const std::string& remote_url, const std::string& repository_url) {
  std::string text = "{\n";
  text += "  \"version\": 1,\n";
  text += "  \"id\": \"" + escape_manifest_string(id) + "\",\n";
  text += "  \"name\": \"" + escape_manifest_string(name) + "\",\n";
  text += "  \"mainScene\": \"Scenes/Main.usda\",\n";
  text += "  \"contentStore\": \"" + escape_manifest_string(content_store) + "\",\n";
  text += "  \"dravRepository\": \".\"";
  if (!remote_url.empty()) {
    text += ",\n  \"dravRemoteURL\": \"" + escape_manifest_string(remote_url) + "\",\n";
    text += "  \"dravRepositoryURL\": \"" + escape_manifest_string(repository_url) + "\"";
  }
  text += "\n}\n";
  return text;
}

std::string compose_info_plist(const std::string& name) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>CFBundleName</key>\n"
         "  <string>" +
         escape_plist_text(name) +
         "</string>\n"
         "  <key>CFBundlePackageType</key>\n"
         "  <string>NPRJ</string>\n"
         "  <key>CFBundleSignature</key>\n"
         "  <string>NALV</string>\n"
         "</dict>\n"
         "</plist>\n";
}

constexpr const char* kDefaultScene =
    "#usda 1.0\n"
    "(\n"
    "    defaultPrim = \"World\"\n"
    "    metersPerUnit = 1\n"
    "    upAxis = \"Y\"\n"
    ")\n"
    "\n"
    "def Xform \"World\"\n"
    "{\n"
    "    custom bool nalvo:entity = false\n"
    "}\n";

// A package path made absolute and lexically normal, without a trailing separator.
std::filesystem::path package_root(const std::filesystem::path& package) {
  std::filesystem::path root = std::filesystem::absolute(package).lexically_normal();
  if (root.filename().empty() && root != root.root_path()) root = root.parent_path();
  return root;
}

}  // namespace

std::string displayed_project_text(const std::string& text) {
  constexpr std::size_t longest = 160;
  std::size_t end = text.size();
  if (end > longest) {
    end = longest;
    // Not inside a character: back to the first byte of the one the cut falls in.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  std::string shown;
  shown.reserve(end + 3);
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    shown.push_back(c < 0x20 || c == 0x7F ? ' ' : text[i]);
  }
  if (end < text.size()) shown += "\u2026";
  return shown;
}

bool is_project_package_path(const std::filesystem::path& path) {
  const std::filesystem::path extension = path.extension();
  return extension == ".nalvoproject" || extension == ".nalvoproj";
}

bool is_valid_project_id(const std::string& id) {
  if (id.size() < 12 || id.size() > 64) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::filesystem::path project_manifest_path(const std::filesystem::path& package) { return package / "project.json"; }

std::string manifest_string(const std::string& text, const std::string& key, const std::string& fallback) {
  const std::size_t key_at = text.find("\"" + key + "\"");
  if (key_at == std::string::npos) return fallback;
  const std::size_t colon = text.find(':', key_at);
  if (colon == std::string::npos) return fallback;
  const std::size_t open = text.find('"', colon + 1);
  if (open == std::string::npos) return fallback;

  std::string collected;
  bool escaped = false;
  std::size_t at = open + 1;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (!escaped && c == '"') break;
    escaped = !escaped && c == '\\';
    collected.push_back(c);
  }
  if (at >= text.size()) return fallback;

  std::string value;
  value.reserve(collected.size());
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (collected[i] == '\\' && i + 1 < collected.size()) {
      ++i;
      value.push_back(collected[i] == 'n' ? '\n' : collected[i]);
    } else {
      value.push_back(collected[i]);
    }
  }
  return value;
}

Project read_project(const std::filesystem::path& package) {
  if (!std::filesystem::is_directory(package)) {
    throw std::runtime_error("Project is not a directory: " + package.string());
  }
  const std::string text = read_text_file(project_manifest_path(package));
  Project project;
  project.root = package_root(package);
  ProjectManifest& m = project.manifest;
  m.id = manifest_string(text, "id", "");
  m.name = manifest_string(text, "name", project.root.stem().string());
  m.main_scene = manifest_string(text, "mainScene", "Scenes/Main.usda");
  m.content_store = manifest_string(text, "contentStore", "drav");
  m.drav_repository = manifest_string(text, "dravRepository", ".");
  m.drav_remote_url = manifest_string(text, "dravRemoteURL", "");
  m.drav_repository_url = manifest_string(text, "dravRepositoryURL", "");
  return project;
}

std::filesystem::path project_path_inside_package(const Project& project, const std::string& key,
                                                  const std::string& value) {
  const std::filesystem::path relative(value.empty() ? std::string(".") : value);
  if (relative.has_root_path()) {
    fail_path_outside_package(project.root, key, value, "an absolute path; it must be relative to the package");
  }
  const std::filesystem::path joined = (project.root / relative).lexically_normal();
  const std::filesystem::path lexical = joined.lexically_relative(project.root);
  if (lexical.empty() || *lexical.begin() == "..") {
    fail_path_outside_package(project.root, key, value, "a path leading out of the package");
  }
  // Following the links of what exists: a folder of the package that is a link to elsewhere
  // must not carry the path out.
  std::error_code error;
  const std::filesystem::path real_root = std::filesystem::weakly_canonical(project.root, error);
  if (error) fail_path_outside_package(project.root, key, value, "a path that cannot be resolved: " + error.message());
  const std::filesystem::path real = std::filesystem::weakly_canonical(joined, error);
  if (error) fail_path_outside_package(project.root, key, value, "a path that cannot be resolved: " + error.message());
  const std::filesystem::path real_relative = real.lexically_relative(real_root);
  if (real_relative.empty() || *real_relative.begin() == "..") {
    fail_path_outside_package(project.root, key, value, "a path whose symbolic links lead out of the package");
  }
  return joined.filename().empty() && joined != joined.root_path() ? joined.parent_path() : joined;
}

std::filesystem::path resolve_project_scene_path(const std::filesystem::path& path) {
  if (!is_project_package_path(path)) return path;
  const Project project = read_project(path);
  return project_path_inside_package(project, "mainScene", project.manifest.main_scene);
}

std::string generate_project_id() {
  std::string id;
  id.reserve(16);
  std::array<unsigned char, 64> pool{};
  std::size_t used = pool.size();
  while (id.size() < 16) {
    if (used == pool.size()) {
      std::size_t filled = 0;
      while (filled < pool.size()) {
        const ssize_t got = ::getrandom(pool.data() + filled, pool.size() - filled, 0);
        if (got < 0) {
          if (errno == EINTR) continue;
          throw std::runtime_error("could not read the system's random device: " +
                                   std::system_category().message(errno));
        }
        filled += static_cast<std::size_t>(got);
      }
      used = 0;
    }
    const unsigned char byte = pool[used++];
    // 248 = 4 × 62: bytes above it would favour the first letters of the alphabet.
    if (byte < 248) id.push_back(kIdAlphabet[byte % 62]);
  }
  return id;
}

std::string ensure_project_id(const std::filesystem::path& package) {
  std::lock_guard lock(manifest_mutex());
  const std::filesystem::path manifest = project_manifest_path(package);
  std::string text = read_text_file(manifest);
  const std::string existing = manifest_string(text, "id", "");
  if (is_valid_project_id(existing)) return existing;

  const std::string id = generate_project_id();
  const std::size_t open = text.find('{');
  if (open == std::string::npos) fail_invalid_manifest(package, "\"id\" cannot be added: the text holds no \"{\"");
  std::size_t next = open + 1;
  while (next < text.size() && is_manifest_space(text[next])) ++next;
  const std::string separator = next < text.size() && text[next] == '}' ? "" : ",";
  text.insert(open + 1, "\n  \"id\": \"" + id + "\"" + separator);
  // The first "{" is not always the object's: an "id" key before it, or a "{" inside a text
  // value, would leave the manifest reading another id than the one returned.
  if (manifest_string(text, "id", "") != id) {
    fail_invalid_manifest(package, "\"id\" cannot be added where it is read first: an \"id\" or a \"{\" stands before the object's own \"{\"");
  }
  write_text_file_atomically(manifest, text);
  return id;
}

void ensure_project_drav_configuration(const std::filesystem::path& package) {
  std::lock_guard lock(manifest_mutex());
  const std::filesystem::path manifest = project_manifest_path(package);
  std::string text = read_text_file(manifest);
  const Project project = read_project(package);
  if (project.manifest.content_store != "drav") return;

  std::string remote = project.manifest.drav_remote_url;
  if (remote.empty()) remote = drav_remote_url_from_environment();
  if (remote.empty()) throw std::runtime_error("Drav project configuration requires a remote URL");
  if (!is_valid_project_id(project.manifest.id)) {
    throw std::runtime_error("Drav project configuration requires a valid project ID");
  }
  std::string repository_url = project.manifest.drav_repository_url;
  if (repository_url.empty()) repository_url = project_drav_repository_url_for_id(remote, project.manifest.id);

  ensure_manifest_key(text, package, "dravRemoteURL", remote);
  ensure_manifest_key(text, package, "dravRepositoryURL", repository_url);
  write_text_file_atomically(manifest, text);
}

void create_project_package(const std::filesystem::path& package, const std::string& name,
                            const std::filesystem::path& template_scene) {
  create_project_package(package, name, template_scene, "drav");
}

void create_project_package(const std::filesystem::path& package, const std::string& name,
                            const std::filesystem::path& template_scene, const std::string& content_store) {
  {
    std::lock_guard lock(manifest_mutex());
    if (std::filesystem::exists(package) && !std::filesystem::is_directory(package)) {
      throw std::runtime_error("Project path exists and is not a directory: " + package.string());
    }
    for (const char* folder : {"Scenes", "Assets", "Build", "Contents"}) {
      std::filesystem::create_directories(package / folder);
    }
    const std::string project_name = name.empty() ? package_root(package).stem().string() : name;
    const std::string id = generate_project_id();
    const std::string remote = drav_remote_url_from_environment();
    const std::string repository_url = remote.empty() ? std::string() : project_drav_repository_url_for_id(remote, id);
    write_text_file_atomically(project_manifest_path(package), compose_manifest(id, project_name, content_store, remote, repository_url));
    write_text_file(package / "Contents" / "Info.plist", compose_info_plist(project_name));
    // Directories carry no bundle attribute on this platform, so there is nothing to mark.

    const std::filesystem::path scene = package / "Scenes" / "Main.usda";
    std::error_code ignored;
    std::filesystem::remove(runtime_snapshot_path(scene), ignored);
    if (!template_scene.empty()) {
      std::filesystem::copy_file(template_scene, scene, std::filesystem::copy_options::overwrite_existing);
    } else if (!std::filesystem::exists(scene)) {
      write_text_file(scene, kDefaultScene);
    }
  }
  const Project project = read_project(package);
  if (project.manifest.content_store == "drav" && project_has_drav_remote(package)) {
    initialize_new_project_drav_repository(package);
  }
}

}  // namespace nalvo
