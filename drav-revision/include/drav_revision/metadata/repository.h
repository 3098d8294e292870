#pragma once
// Repository metadata: one Metadata record per repository, stored as a blob and named by its
// hash. The remote's repository service keeps the authoritative hash; the repository's
// mutable store keeps a local copy under "repository-metadata". A change writes a new blob,
// uploads what the server lacks and swaps the server's hash by compare-and-swap from the
// hash that was read, so that of two concurrent writers the second fails and changes nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::metadata::repository {

using drav_revision::repository::RepositoryRef;

// "metadata key cannot be empty" for an empty key.
drav_base::Result<void, RepositoryMetadataError> validate_key(std::string_view key);
// "name", "description", "creator", "created", "default-branch", "default-branch-name".
bool is_built_in_key(std::string_view key);
// The built-in keys except "description", which callers may set but not clear.
bool is_read_only_key(std::string_view key);

// The record's own address (hash, zero context), then every 48-byte address entry of the
// blob in blob order, duplicates kept.
std::vector<drav_base::Address> collect_metadata_addresses(Bytes blob, const drav_base::Hash& hash);

// The server's hash (refreshing the local copy) unless `local`; the local copy when asked to
// stay local or when the server cannot be asked. The zero hash: no record.
drav_base::runtime::Task<drav_base::Result<drav_base::Hash, RepositoryMetadataError>> fetch_metadata_hash(
    RepositoryRef repository, bool local);

// Uploads the record and what it refers to, then swaps the server's hash from `old_hash` to
// `new_hash`; "repository metadata was modified concurrently" when the server's hash moved.
drav_base::runtime::Task<drav_base::Result<void, RepositoryMetadataError>> commit_metadata_hash(
    RepositoryRef repository, drav_base::Hash old_hash, drav_base::Hash new_hash, const Metadata& record);

// Sends the entries (of one key, or all) as metadata events.
drav_base::runtime::Task<drav_base::Result<void, RepositoryMetadataError>> get(RepositoryRef repository,
                                                                               std::optional<std::string> key);
// Values already in stored form; type 255 (binary) names a file whose content is stored and
// kept under the key as an address. Sends the new record's entries as metadata events.
drav_base::runtime::Task<drav_base::Result<void, RepositoryMetadataError>> set(
    RepositoryRef repository, std::vector<std::string> keys, std::vector<std::vector<std::uint8_t>> values,
    std::vector<MetadataValueType> types);
// Removes the keys given, or with none every UTF-8 key that is not built-in.
drav_base::runtime::Task<drav_base::Result<void, RepositoryMetadataError>> clear(RepositoryRef repository,
                                                                                 std::vector<std::string> keys);

}  // namespace drav_revision::metadata::repository

namespace drav_revision::metadata::branch {

// Makes sure the remote storage of the repository holds the record blob and every blob the
// record refers to, uploading from the local store what the server lacks, one at a time.
drav_base::runtime::Task<drav_base::Result<void, BranchMetadataError>> ensure_remote_blobs(
    std::shared_ptr<drav_transport::Connection> connection, std::shared_ptr<drav_storage::ImmutableStore> store,
    std::string client_id, drav_base::Context repository_id, std::vector<std::uint8_t> blob, drav_base::Hash hash);

}  // namespace drav_revision::metadata::branch
