#pragma once

// The simplest content store: each blob is one file under a root directory, named by its
// SHA-256 digest and fanned out over two directory levels:
//   <root>/sha256/<digits 1-2>/<digits 3-4>/<64 digits>.blob
// A blob is never rewritten (equal keys mean equal bytes). Construction touches no file;
// directories are made on the first put. The context name of a put is not used.

#include <filesystem>
#include <string>

#include "nalvo/content/content_store.h"

namespace nalvo {

class LocalContentStore final : public ContentStore {
 public:
  // The root is made absolute and lexically normal; the base URL is used unchanged.
  LocalContentStore(const std::filesystem::path& root, std::string base_url);

  ContentPutResult put(ByteSpan bytes) override;
  ContentPutResult put(ByteSpan bytes, std::string_view context_name) override;
  std::optional<Bytes> get(const std::string& key) const override;
  std::optional<std::uint64_t> size(const std::string& key) const override;
  std::optional<Bytes> get_range(const std::string& key, std::uint64_t offset, std::uint64_t length) const override;
  bool contains(const std::string& key) const override;
  // base URL, "/sha256/" and the 64 digits; empty for a key that is not a "sha256:" key.
  std::string url_for(const std::string& key) const override;

  // The key's file, or an empty path when the key is not a "sha256:" key.
  std::filesystem::path path_for_key(const std::string& key) const;
  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  std::filesystem::path root_;
  std::string base_url_;
};

}  // namespace nalvo
