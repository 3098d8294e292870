#pragma once
// The state a path of the working copy is read from by the file calls: the staged state when
// one is stored, else the current revision. A staged anchor that cannot be read counts as none.
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::file {

struct WorkingStateAnchor {
    drav_base::Hash current;
    drav_base::Hash working;  // the staged state, else `current`
};

// Fails only when the current anchor cannot be read (or there is no working copy).
drav_base::runtime::Task<drav_base::Result<WorkingStateAnchor, anchor::AnchorError>> working_state_anchor(
    repository::RepositoryRef repository);

inline drav_base::runtime::Task<drav_base::Result<drav_base::Hash, anchor::AnchorError>> working_state_hash(
    repository::RepositoryRef repository) {
    auto loading = working_state_anchor(std::move(repository));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return drav_base::Err(std::move(loaded).error());
    co_return loaded.value().working;
}

}  // namespace drav_revision::file
