#pragma once

// The plain-file mirror of a project's version-controlled content ("Content/drav_mirror"),
// read and written without the version-control library. Mirror keys written here carry the
// SHA-256 of the bytes as their hash and the partition of the canonical project root, so a
// project and its workspace checkouts (<project>/.derived/drav-workspaces/<name>) name the
// same bytes alike and write the project's own mirror. A blob found only in a checkout's
// mirror is linked (or copied) into the project's mirror on first lookup.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nalvo/content/content_store.h"

namespace nalvo {

// The path with a ".derived/drav-workspaces/<name>" stretch taken out, lexically normal; a
// relative path, or one ending at "drav-workspaces", comes back as it is (normalised).
std::filesystem::path workspace_independent_project_path(const std::filesystem::path& path);
// The workspace-independent form of the project directory made absolute and lexically normal.
std::filesystem::path canonical_project_content_root(const std::filesystem::path& project_directory);

// Writes the bytes into the canonical project's mirror (also over an existing file) and
// returns their key, URL, size and file. Throws the errors of write_binary_file_atomically.
ContentPutResult put_drav_mirror_content(const std::filesystem::path& project_directory, ByteSpan bytes,
                                         std::string_view context_name, std::string base_url);
std::optional<Bytes> get_drav_mirror_content(const std::filesystem::path& project_directory, const std::string& key);
// A "drav:v1:" key: whether the mirror (or a checkout's) has it; a "sha256:" key: whether the
// project's local content store has it.
bool project_content_exists(const std::filesystem::path& project_directory, const std::string& key);

class DravMirrorContentStore final : public ContentStore {
 public:
  DravMirrorContentStore(const std::filesystem::path& project_directory, std::string base_url);

  ContentPutResult put(ByteSpan bytes) override;
  ContentPutResult put(ByteSpan bytes, std::string_view context_name) override;
  std::optional<Bytes> get(const std::string& key) const override;
  std::optional<std::uint64_t> size(const std::string& key) const override;
  std::optional<Bytes> get_range(const std::string& key, std::uint64_t offset, std::uint64_t length) const override;
  bool contains(const std::string& key) const override;
  std::string url_for(const std::string& key) const override;

 private:
  std::filesystem::path root_;
  std::string base_url_;
};

}  // namespace nalvo
