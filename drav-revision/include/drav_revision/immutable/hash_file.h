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

}  // namespace drav_revision::immutable
