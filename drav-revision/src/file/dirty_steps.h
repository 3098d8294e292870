#pragma once
// The steps of marking paths dirty shared by the path decision and the recursive actions.
#include <atomic>
#include <source_location>

#include "drav_revision/file/dirty.h"
#include "drav_revision/interface/execution_context.h"

namespace drav_revision::file::dirty {

using drav_revision::node::Node;
using drav_revision::node::NodeFlags;
using drav_revision::state::State;

inline constexpr const char* kTarget = "drav_revision::file::dirty";

// Modified, added and deleted paths of one run.
struct DirtyCounts {
    std::atomic<std::uint64_t> modified{0};
    std::atomic<std::uint64_t> added{0};
    std::atomic<std::uint64_t> deleted{0};
};

struct DirtyRun {
    RepositoryRef repository;
    std::shared_ptr<State> current;
    std::shared_ptr<State> staged;
    std::shared_ptr<DirtyCounts> counts;
    bool force = false;
};

inline bool force_flag() {
    auto context = interface::try_execution_context();
    return context && context->options().force != 0;
}

// Whether the filters leave `path` out. Without force the ignore and view sets are asked and
// an exclusion is reported; with force only the built-in exclusions apply.
bool excluded(const DirtyRun& run, const RelativePath& path, bool is_directory, bool report);

DirtyTask<void> dirty_path(DirtyRun run, RelativePath path);
DirtyTask<void> dirty_delete(DirtyRun run, RelativePath path, std::uint32_t index);
DirtyTask<void> discard_reverted_add(DirtyRun run, std::uint32_t index);
DirtyTask<void> dirty_directory(DirtyRun run, RelativePath path, std::filesystem::path directory);

}  // namespace drav_revision::file::dirty
