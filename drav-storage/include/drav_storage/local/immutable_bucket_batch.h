#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "drav_storage/local/immutable_bucket.h"

namespace drav_storage::local {

// Whether a durable bucket write syncs the bucket's directory itself, or leaves it to a caller
// that writes many buckets of one directory and syncs it once after the last (one directory sync
// makes every rename in it durable at once).
enum class DirectorySync { each_write, by_caller };

// serialize_files and serialize_bucket with the directory sync left to the caller when asked.
Status<LocalImmutableStoreError> serialize_files(const ImmutableStoreBucket& bucket, std::uint32_t version,
                                                 const std::filesystem::path& target, bool durable,
                                                 std::atomic<std::uint8_t>& dirty, const BeforePublish& before_publish,
                                                 DirectorySync directory_sync);

Status<LocalImmutableStoreError> serialize_bucket(ImmutableStoreBucket& bucket, std::uint32_t version,
                                                  const std::filesystem::path& root, std::uint8_t group,
                                                  std::uint8_t bucket_number, bool durable,
                                                  std::atomic<std::uint8_t>& dirty, const BeforePublish& before_publish,
                                                  DirectorySync directory_sync);

}  // namespace drav_storage::local
