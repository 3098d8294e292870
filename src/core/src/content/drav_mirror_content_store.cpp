/*
 * Stores blobs as plain files in a project's Content/drav_mirror directory and finds them again
 * from the project or its workspace checkouts. Writes go to the canonical project, whose path is
 * the given one without its workspace part, so all checkouts of a project share one partition and
 * one mirror. Reads turn the key into a relative path and pass it to find_drav_mirror_blob, which
 * probes several mirrors in turn. The class only supplies its fixed root and base URL to the free
 * functions.
 */
#include "nalvo/content/drav_mirror_content_store.h"

#include <system_error>
#include <utility>
#include <vector>

#include "nalvo/content/content_files.h"
#include "nalvo/content/content_key.h"
#include "nalvo/content/drav_content_key.h"

namespace nalvo {
namespace {

std::filesystem::path absolute_normal(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal();
}

std::filesystem::path mirror_directory(const std::filesystem::path& project) {
  return project / "Content" / "drav_mirror";
}

// A missing file is simply false, but a status that cannot be determined throws.
bool is_regular_file_following_links(const std::filesystem::path& path) {
  return std::filesystem::is_regular_file(std::filesystem::status(path));
}

// The project's own mirror, then the canonical project's, then each workspace checkout's;
// a hit in a checkout is linked (or copied) into the canonical mirror first.
std::optional<std::filesystem::path> find_drav_mirror_blob(const std::filesystem::path& project_directory,
                                                           const std::filesystem::path& relative) {
  const std::filesystem::path project = absolute_normal(project_directory);
  const std::filesystem::path root = canonical_project_content_root(project_directory);
  const std::filesystem::path own = mirror_directory(project) / relative;
  if (is_regular_file_following_links(own)) return own;
  // Outside a workspace checkout this is the same path as own.
  const std::filesystem::path target = mirror_directory(root) / relative;
  if (is_regular_file_following_links(target)) return target;

  std::error_code error;
  std::filesystem::directory_iterator entries(root / ".derived" / "drav-workspaces",
                                              std::filesystem::directory_options::skip_permission_denied, error);
  // Covers the common case that no workspace directory exists, which makes the blob absent and is
  // no failure.
  if (error) return std::nullopt;
  for (const std::filesystem::directory_entry& entry : entries) {
    if (!std::filesystem::is_directory(std::filesystem::status(entry.path()))) continue;
    const std::filesystem::path candidate = mirror_directory(entry.path()) / relative;
    if (!is_regular_file_following_links(candidate)) continue;
    std::error_code import_error;
    std::filesystem::create_directories(target.parent_path(), import_error);
    if (!import_error) {
      // A hard link shares the data without copying it, but it fails across file systems and when
      // the target already exists. The copy is therefore tried only if the target is still
      // missing, and skip_existing leaves alone a file that another process installs in the
      // meantime.
      std::filesystem::create_hard_link(candidate, target, import_error);
      if (import_error && !is_regular_file_following_links(target)) {
        std::filesystem::copy_file(candidate, target, std::filesystem::copy_options::skip_existing, import_error);
      }
    }
    // Import errors are not reported, because the blob was found either way: if the canonical
    // mirror could not take it, the checkout's own file is returned. A lookup can thus create
    // files in the canonical mirror.
    return is_regular_file_following_links(target) ? target : candidate;
  }
  return std::nullopt;
}

}  // namespace

// Cuts the workspace part out of an absolute path: /p/.derived/drav-workspaces/w1/sub becomes
// /p/sub. Only the first such part is removed, and a relative path is just normalised.
std::filesystem::path workspace_independent_project_path(const std::filesystem::path& path) {
  const std::filesystem::path normal = path.lexically_normal();
  if (normal.is_relative()) return normal;
  const std::vector<std::filesystem::path> elements(normal.begin(), normal.end());
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    if (elements[i] != ".derived" || elements[i + 1] != "drav-workspaces") continue;
    // Nothing follows the directory that holds the checkouts, so the path names no checkout and
    // stays as it is.
    if (i + 2 >= elements.size()) return normal;
    std::filesystem::path result;
    for (std::size_t k = 0; k < i; ++k) result /= elements[k];
    // Skips three elements, the two directory names and the checkout's own name.
    for (std::size_t k = i + 3; k < elements.size(); ++k) result /= elements[k];
    return result.lexically_normal();
  }
  return normal;
}

std::filesystem::path canonical_project_content_root(const std::filesystem::path& project_directory) {
  // The path has to be made absolute first, since relative paths keep their workspace part.
  return workspace_independent_project_path(absolute_normal(project_directory));
}

ContentPutResult put_drav_mirror_content(const std::filesystem::path& project_directory, ByteSpan bytes,
                                         std::string_view context_name, std::string base_url) {
  const std::filesystem::path root = canonical_project_content_root(project_directory);
  DravContentAddress address;
  // Derived from the canonical root and not from the directory passed in; otherwise each checkout
  // would produce different keys for the same bytes.
  address.partition = drav_partition_for_project(root);
  hex_to_bytes(sha256_hex(bytes), address.hash.data(), address.hash.size());
  address.context = drav_context_for_name(context_name);

  ContentPutResult result;
  result.key = make_drav_content_key(address);
  result.path = mirror_directory(root) / drav_mirror_relative_path(address);
  // Runs on each put, even if the blob is already there. It throws on failure, so a returned
  // result means that the file was installed.
  write_binary_file_atomically(result.path, bytes);
  result.url = drav_url_for_key(base_url, result.key);
  result.size = bytes.size();
  return result;
}

std::optional<Bytes> get_drav_mirror_content(const std::filesystem::path& project_directory, const std::string& key) {
  const std::optional<std::filesystem::path> relative = drav_mirror_relative_path_for_key(key);
  if (!relative) return std::nullopt;
  const std::optional<std::filesystem::path> file = find_drav_mirror_blob(project_directory, *relative);
  if (!file) return std::nullopt;
  // Still nullopt if the file disappears or cannot be read after it was found.
  return read_binary_file(*file);
}

bool project_content_exists(const std::filesystem::path& project_directory, const std::string& key) {
  const std::filesystem::path project = absolute_normal(project_directory);
  // The prefix alone decides the branch, so a malformed drav key is answered with false and never
  // tried as a sha256 key.
  if (key.rfind(kDravKeyPrefix, 0) == 0) {
    const std::optional<std::filesystem::path> relative = drav_mirror_relative_path_for_key(key);
    return relative && find_drav_mirror_blob(project, *relative).has_value();
  }
  const std::optional<std::string> digest = digest_from_key(key);
  if (!digest) return false;
  // Only this project's own sha256 directory is examined; the canonical project and the checkouts
  // are not searched for such keys.
  return is_regular_file_following_links(project / "Content" / "sha256" / digest->substr(0, 2) /
                                         digest->substr(2, 2) / (*digest + ".blob"));
}

// The root is made absolute once, so a later change of the working directory does not move the
// store.
DravMirrorContentStore::DravMirrorContentStore(const std::filesystem::path& project_directory, std::string base_url)
    : root_(absolute_normal(project_directory)), base_url_(std::move(base_url)) {}

// The empty name selects the default context.
ContentPutResult DravMirrorContentStore::put(ByteSpan bytes) { return put(bytes, {}); }

ContentPutResult DravMirrorContentStore::put(ByteSpan bytes, std::string_view context_name) {
  return put_drav_mirror_content(root_, bytes, context_name, base_url_);
}

std::optional<Bytes> DravMirrorContentStore::get(const std::string& key) const {
  return get_drav_mirror_content(root_, key);
}

std::optional<std::uint64_t> DravMirrorContentStore::size(const std::string& key) const {
  const std::optional<std::filesystem::path> relative = drav_mirror_relative_path_for_key(key);
  if (!relative) return std::nullopt;
  const std::optional<std::filesystem::path> file = find_drav_mirror_blob(root_, *relative);
  if (!file) return std::nullopt;
  return file_size_if_present(*file);
}

std::optional<Bytes> DravMirrorContentStore::get_range(const std::string& key, std::uint64_t offset,
                                                       std::uint64_t length) const {
  const std::optional<std::filesystem::path> relative = drav_mirror_relative_path_for_key(key);
  if (!relative) return std::nullopt;
  const std::optional<std::filesystem::path> file = find_drav_mirror_blob(root_, *relative);
  if (!file) return std::nullopt;
  // A range that reaches past the end of the blob gives nullopt, not a shorter result.
  return read_binary_file_range(*file, offset, length);
}

bool DravMirrorContentStore::contains(const std::string& key) const { return project_content_exists(root_, key); }

std::string DravMirrorContentStore::url_for(const std::string& key) const { return drav_url_for_key(base_url_, key); }

}  // namespace nalvo
