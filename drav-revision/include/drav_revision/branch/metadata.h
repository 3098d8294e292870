#pragma once
// The metadata blob of a branch: found through the local "branch-metadata" record, else the
// server's branch record; stored whole as a new blob; filled for a new branch; read field by
// field. Keys: "id", "name", "category", "creator", "created", "protect", "stack" (48-byte
// entries: branch-point revision, then parent branch), "parent" and "branch-point".
#include <string>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/metadata/metadata.h"

namespace drav_revision::branch {

struct StackEntry {
    drav_base::Hash branch_point;
    drav_base::Context parent;
    bool operator==(const StackEntry&) const = default;
};
using Stack = std::vector<StackEntry>;

// A branch condensed from its metadata blob, for push and status.
struct BranchMetadata {
    drav_base::Context id;
    std::string name;
    std::string category;
    std::string creator;
    std::uint64_t created = 0;
    Stack stack;
    drav_base::Hash latest;
};

// Walks the blob's entries without looking at their types (text taken with invalid UTF-8
// replaced, "created" only when 8 bytes, the stack from "parent" and "branch-point" when it
// has no entries); never fails.
BranchMetadata condense_metadata(const drav_base::Context& branch, const metadata::Metadata& record,
                                 const drav_base::Hash& latest);
// condense_metadata with the branch's latest revision; fails only when that cannot be read.
BranchTask<BranchMetadata> branch_metadata(repository::RepositoryRef repository, drav_base::Context branch,
                                           metadata::Metadata record);

// The local record's hash, else the server's non-zero hash (not cached); else the local error.
BranchTask<drav_base::Hash> metadata_hash(repository::RepositoryRef repository, drav_base::Context branch);
BranchTask<metadata::Metadata> load_metadata(repository::RepositoryRef repository, drav_base::Hash hash);
// metadata_hash, then load_metadata: the local record's blob, else the blob the server's hash
// names (asked of the server, and not kept as the local record).
BranchTask<metadata::Metadata> metadata_local_or_remote(repository::RepositoryRef repository, drav_base::Context branch);
// metadata_local_or_remote; when that fails and the server has a non-zero metadata hash for the
// branch, that hash becomes the local record and its blob is returned.
BranchTask<metadata::Metadata> metadata_of(repository::RepositoryRef repository, drav_base::Context branch);
// Stores the blob and makes its hash the branch's record.
BranchTask<drav_base::Hash> metadata_store(repository::RepositoryRef repository, drav_base::Context branch,
                                           const metadata::Metadata& record);
BranchTask<void> mutable_store_metadata(repository::RepositoryRef repository, drav_base::Hash hash,
                                        drav_base::Context branch);

// The blob of a new branch: id, name, category, creator, created, protect false and, for a
// non-empty stack, the stack with its first entry's parent and branch point.
void metadata_populate(metadata::Metadata& record, const drav_base::Context& branch, std::string_view name,
                       std::string_view category, std::string_view creator, std::uint64_t created,
                       const Stack& stack);
// Adds a missing or unreadable category, creator or created; true when something was added.
bool patch_missing_metadata_fields(metadata::Metadata& record, std::string_view category, std::string_view creator,
                                   std::uint64_t created);

drav_base::Result<std::string, BranchError> name(const metadata::Metadata& record);
drav_base::Result<std::string, BranchError> creator(const metadata::Metadata& record);
drav_base::Result<std::string, BranchError> category(const metadata::Metadata& record);
// 0 when missing or not 8 bytes.
std::uint64_t created(const metadata::Metadata& record);
// "stack" cut in 48-byte entries; without it, one entry from a non-zero "parent".
Stack stack(const metadata::Metadata& record);
Stack stack_from_bytes(metadata::Bytes bytes);
std::vector<std::uint8_t> stack_bytes(const Stack& stack);

}  // namespace drav_revision::branch
