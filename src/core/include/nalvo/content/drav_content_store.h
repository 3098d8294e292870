#pragma once

// The content store of a project whose content lives in a version-controlled repository. It
// opens a storage handle on the local repository through the library's C interface (creating
// the repository on first use), puts blobs through it and names each by a "drav:v1:" key:
// the project's partition, the content hash the library returned and the context. Every
// blob put is also written to the project's plain-file mirror, which serves the reads; when
// the project has a remote, each put is flushed to it at once.
//
// Library calls are blocking and must not be made from one of the library's own threads.
// A failed call throws the message the library delivered, or the call's name and " failed".

#include <filesystem>
#include <memory>
#include <string>

#include "nalvo/content/content_store.h"

namespace nalvo {

class DravContentStore final : public ContentStore {
 public:
  // Throws when the repository folder cannot be made, the repository cannot be created or
  // the storage handle cannot be opened; nothing stays open then.
  DravContentStore(const std::filesystem::path& repository_path, const std::filesystem::path& project_path,
                   std::string remote_url, std::string base_url);
  // Flushes and closes the storage handle; failures there are ignored.
  ~DravContentStore() override;
  DravContentStore(const DravContentStore&) = delete;
  DravContentStore& operator=(const DravContentStore&) = delete;

  ContentPutResult put(ByteSpan bytes) override;
  ContentPutResult put(ByteSpan bytes, std::string_view context_name) override;
  // The mirror first; the repository only when NALVO_DRAV_BLOCKING_GET_FALLBACK is on.
  std::optional<Bytes> get(const std::string& key) const override;
  // These three look at the mirror only.
  std::optional<std::uint64_t> size(const std::string& key) const override;
  std::optional<Bytes> get_range(const std::string& key, std::uint64_t offset, std::uint64_t length) const override;
  bool contains(const std::string& key) const override;
  std::string url_for(const std::string& key) const override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nalvo
