/*
 * Keeps each blob in a file named after the SHA-256 of its bytes, so equal content shares one key
 * and one file. A put hashes the bytes, derives the path from the key and writes only when the
 * file is missing. Reads derive the path the same way, and a malformed key becomes an empty path,
 * which they treat as absent content.
 */
#include "nalvo/content/local_content_store.h"

#include <utility>

#include "nalvo/content/content_files.h"
#include "nalvo/content/content_key.h"

namespace nalvo {

LocalContentStore::LocalContentStore(const std::filesystem::path& root, std::string base_url)
    : root_(std::filesystem::absolute(root).lexically_normal()), base_url_(std::move(base_url)) {}

ContentPutResult LocalContentStore::put(ByteSpan bytes) { return put(bytes, {}); }

// The context name is ignored because the key depends on the bytes alone; the same content put
// under two names yields one blob.
ContentPutResult LocalContentStore::put(ByteSpan bytes, std::string_view) {
  ContentPutResult result;
  result.key = sha256_content_key(bytes);
  result.path = path_for_key(result.key);
  // The throwing status query: a missing file is an answer, any other error is a failure of
  // the store. An existing blob is never rewritten.
  if (!std::filesystem::exists(std::filesystem::status(result.path))) {
    write_binary_file_atomically(result.path, bytes);
  }
  result.url = url_for(result.key);
  result.size = bytes.size();
  return result;
}

std::optional<Bytes> LocalContentStore::get(const std::string& key) const {
  const std::filesystem::path path = path_for_key(key);
  if (path.empty()) return std::nullopt;
  return read_binary_file(path);
}

std::optional<std::uint64_t> LocalContentStore::size(const std::string& key) const {
  // Needs no test of its own for a malformed key, since file_size_if_present answers nullopt for
  // the empty path.
  return file_size_if_present(path_for_key(key));
}

std::optional<Bytes> LocalContentStore::get_range(const std::string& key, std::uint64_t offset,
                                                  std::uint64_t length) const {
  return read_binary_file_range(path_for_key(key), offset, length);
}

bool LocalContentStore::contains(const std::string& key) const {
  const std::filesystem::path path = path_for_key(key);
  if (path.empty()) return false;
  return std::filesystem::is_regular_file(std::filesystem::status(path));
}

std::string LocalContentStore::url_for(const std::string& key) const {
  const std::optional<std::string> digest = digest_from_key(key);
  if (!digest) return {};
  return base_url_ + "/sha256/" + *digest;
}

// A digest that starts with "abcd" maps to sha256/ab/cd/abcd... with the extension .blob. Changing
// this layout would hide blobs that are already stored.
std::filesystem::path LocalContentStore::path_for_key(const std::string& key) const {
  const std::optional<std::string> digest = digest_from_key(key);
  if (!digest) return {};
  return root_ / "sha256" / digest->substr(0, 2) / digest->substr(2, 2) / (*digest + ".blob");
}

}  // namespace nalvo
