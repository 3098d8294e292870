#pragma once
// Where the dependency tables of a file live and how they are read and written: in the file's
// metadata record (the file-metadata slot of its node), under the key "dependencies" (files it
// depends on) or "dependents" (files that depend on it). Up to 8192 bytes a table is stored
// inline as a binary value; above that as the address of a blob in the immutable store.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/dependency/data.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/state/state.h"

namespace drav_revision::dependency {

inline constexpr const char *DEPENDENCIES_KEY = "dependencies";
inline constexpr const char *DEPENDENTS_KEY = "dependents";
// The metadata value type of an inline table.
inline constexpr std::uint32_t INLINE_BLOB_TYPE = 255;

template <class T>
using DependencyResult = drav_base::Result<T, DependencyError>;
template <class T>
using DependencyTask = drav_base::runtime::Task<DependencyResult<T>>;
using StateRef = std::shared_ptr<state::State>;

// The table `key` of `node`; an empty table when the file has none.
DependencyTask<DependencyData> load_dependency_data(repository::RepositoryRef repository, StateRef state,
                                                    std::uint32_t node, std::string key);

// Replaces the table `key` of `node` in the state in memory. Another writer's record that
// appeared meanwhile is never overwritten: the table is put into the newer record instead.
DependencyTask<void> store_dependency_data(repository::RepositoryRef repository, StateRef state, std::uint32_t node,
                                           std::string key, DependencyData table);

// The node of a user path (absolute, or relative to the working tree); InvalidArguments naming
// the path as given when it is outside the tree, the root or not in the state.
DependencyTask<std::uint32_t> resolve_path(repository::RepositoryRef repository, StateRef state, std::string path);

// The working state an edit starts from: the current anchor's revision and the staged revision
// when there is one, and the state of the latter (else of the former).
struct WorkingState {
  drav_base::Hash current;
  drav_base::Hash base;
  StateRef state;
};
DependencyTask<WorkingState> load_working_state(repository::RepositoryRef repository, bool anchor_internal);

// Records a changed state as the working copy's staged state; a state that is not dirty is not
// written.
DependencyTask<void> flush_state(repository::RepositoryRef repository, const WorkingState &working);

}  // namespace drav_revision::dependency
