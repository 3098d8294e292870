#pragma once
// The hash under which a file on disk would be stored, computed without storing anything.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "drav_base/runtime/task.h"
#include "drav_revision/immutable/content_repository.h"
#include "drav_revision/immutable/immutable_error.h"

namespace drav_revision::immutable {

// An empty file hashes to the all-zero hash, a file of one fragment to the hash of its bytes.
// A larger file is cut and hashed as the write path would; when the file still matches the
// known fragment list at `known` (and has the expected size, when one is given), only its
// chunks are hashed at the recorded boundaries and the known hash is the result. A stored
// list is trusted only when its bytes hash to its address.
drav_base::runtime::Task<drav_base::Result<drav_base::Hash, ImmutableError>> hash_file(
    std::optional<std::uint64_t> expected_size, std::shared_ptr<ContentRepository> repository,
    std::filesystem::path path, std::optional<drav_base::Address> known);

// The hash of `hash_file`, and whether the check against the known list proved the file's bytes
// different from the stored content: a slice of the file at a place the list records hashes
// otherwise than the chunk stored there. Then no byte comparison with the stored content is
// needed, and none of its chunks has to be fetched to make one.
struct FileHash {
    drav_base::Hash hash;
    bool differs_from_known = false;
};
drav_base::runtime::Task<drav_base::Result<FileHash, ImmutableError>> hash_file_against(
    std::optional<std::uint64_t> expected_size, std::shared_ptr<ContentRepository> repository,
    std::filesystem::path path, std::optional<drav_base::Address> known);

}  // namespace drav_revision::immutable
