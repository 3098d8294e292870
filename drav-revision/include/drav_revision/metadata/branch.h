#pragma once
// Branch metadata records as callers change them: the server's revision service keeps the
// authoritative hash of each branch's record, the branch's "branch-metadata" record keeps a
// local copy. A change writes a new blob, uploads what the server lacks and swaps the
// server's hash by compare-and-swap from the hash that was read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/metadata/repository.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::metadata::branch {

using drav_revision::repository::RepositoryRef;

// "metadata key cannot be empty" for an empty key.
drav_base::Result<void, BranchMetadataError> validate_key(std::string_view key);
// "id", "name", "stack", "parent", "creator", "created", "protect", "category", "branch-point".
bool is_built_in_key(std::string_view key);
// The built-in keys except "protect", which callers may set but not clear.
bool is_read_only_key(std::string_view key);

// The server's hash (refreshing the local copy) unless `local`; the local copy when asked to
// stay local or when the server cannot be asked. The zero hash: no record.
drav_base::runtime::Task<drav_base::Result<drav_base::Hash, BranchMetadataError>> fetch_metadata_hash(
    RepositoryRef repository, drav_base::Context branch, bool local);
drav_base::runtime::Task<drav_base::Result<void, BranchMetadataError>> commit_metadata_hash(
    RepositoryRef repository, drav_base::Context branch, drav_base::Hash old_hash, drav_base::Hash new_hash,
    const Metadata& record);

drav_base::runtime::Task<drav_base::Result<void, BranchMetadataError>> get(RepositoryRef repository,
                                                                           drav_base::Context branch,
                                                                           std::optional<std::string> key);
drav_base::runtime::Task<drav_base::Result<void, BranchMetadataError>> set(
    RepositoryRef repository, drav_base::Context branch, std::vector<std::string> keys,
    std::vector<std::vector<std::uint8_t>> values, std::vector<MetadataValueType> types);
drav_base::runtime::Task<drav_base::Result<void, BranchMetadataError>> clear(RepositoryRef repository,
                                                                             drav_base::Context branch,
                                                                             std::vector<std::string> keys);

}  // namespace drav_revision::metadata::branch
