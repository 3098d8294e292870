#pragma once

// A content store keeps immutable byte blobs addressed by a content key, a short text that
// names the bytes: "sha256:" and the 64 digits of the blob's SHA-256 digest, or, in the
// version-controlled store and its mirror, "drav:v1:" and the partition, content hash and
// context of the blob. Stores are shared (the factories hand them out as shared pointers)
// and every operation may run on any thread.
//
// No operation reports absence by exception: absence is an empty optional, false or an
// empty text. Exceptions mean the storage itself failed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nalvo/binary_stream.h"

namespace nalvo {

struct ContentPutResult {
  std::string key;               // the content key of the stored bytes
  std::string url;               // the store's url_for(key); empty when it has none
  std::uint64_t size = 0;        // bytes stored
  std::filesystem::path path;    // the file holding the bytes here; empty when none
};

class ContentStore {
 public:
  virtual ~ContentStore() = default;

  virtual ContentPutResult put(ByteSpan bytes) = 0;
  // The context name names a storage context; stores without contexts ignore it.
  virtual ContentPutResult put(ByteSpan bytes, std::string_view context_name) = 0;
  virtual std::optional<Bytes> get(const std::string& key) const = 0;
  virtual std::optional<std::uint64_t> size(const std::string& key) const = 0;
  // `length` bytes from byte `offset`; absent unless the whole range lies inside the blob.
  virtual std::optional<Bytes> get_range(const std::string& key, std::uint64_t offset,
                                         std::uint64_t length) const = 0;
  virtual bool contains(const std::string& key) const = 0;
  // The service URL of the blob; empty when the key does not belong to this store.
  virtual std::string url_for(const std::string& key) const = 0;
};

}  // namespace nalvo
