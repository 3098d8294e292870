#pragma once
// The delta block of a committed state: the nodes the commit changed with the kind of each
// change, as 12-byte records with no header. And the rebase of a working copy's staged state
// onto a new current revision, which carries its dirty marks over.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::state {

enum class DeltaAction : std::uint16_t { None = 0, Add = 1, Delete = 2, Move = 3, Copy = 4 };

namespace delta_bits {
inline constexpr std::uint16_t ContentModified = 0x1;
inline constexpr std::uint16_t Merge = 0x2;
}  // namespace delta_bits

struct DeltaRecord {
    std::uint32_t node = 0;
    std::uint32_t reserved = 0;
    std::uint16_t action = 0;  // DeltaAction
    std::uint16_t bits = 0;
};
static_assert(sizeof(DeltaRecord) == 12);

// The record a commit appends for a node with the staged flags `flags`.
DeltaRecord delta_record_for(std::uint32_t node, NodeFlags flags);
// The whole records of a delta block; a shorter remainder is ignored.
std::vector<DeltaRecord> delta_records(std::span<const std::uint8_t> block);

// What the rebase needs of the working-tree scan and of file tracking.
struct StagedRebaseServices {
    // Appends the paths of the dirty-marked nodes below `node` (whose path is `path`).
    std::function<StateTask<void>(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                                  util::path::RelativePathBuf path, std::vector<util::path::RelativePath>& out)>
        collect_dirty_paths;
    // Marks the paths dirty in a staged state built on the current state and records it.
    std::function<StateTask<void>(RepositoryRef repository, std::vector<util::path::RelativePath> paths)>
        dirty_relative_paths;
};

// Drops the staged state built on the previous revision once the current revision moved to
// `current`, and marks its dirty paths again on top of the new one.
StateTask<void> rebase_staged_anchor(RepositoryRef repository, drav_base::Hash current,
                                     const StagedRebaseServices& services);

}  // namespace drav_revision::state
