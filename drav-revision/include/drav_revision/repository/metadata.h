#pragma once
// The repository's metadata blob (name, description, default branch, creator, creation
// time): its hash kept under "repository-metadata" in the mutable store (with a fall-back to
// the server's record), and its decoding.
#include <cstdint>
#include <string>

#include "drav_base/runtime/task.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::repository {

struct RepositoryMetadata {
    std::string name;
    std::string description;
    drav_base::Context default_branch;
    std::string default_branch_name;
    std::string creator;
    std::uint64_t created = 0;
};

drav_base::runtime::Task<drav_base::Result<drav_base::Hash, RepositoryError>> metadata_hash(RepositoryRef context);
// Needs the write token (WriteRequired otherwise).
drav_base::Result<void, RepositoryError> metadata_store_hash(const RepositoryContext& context,
                                                             const drav_base::Hash& hash);
drav_base::runtime::Task<drav_base::Result<RepositoryMetadata, RepositoryError>> metadata(RepositoryRef context,
                                                                                          drav_base::Hash hash);

}  // namespace drav_revision::repository
