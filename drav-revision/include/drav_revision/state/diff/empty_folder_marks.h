#pragma once
// A staged state that holds nothing a commit would need: a folder the move call made for its
// target, left empty when the file was moved back, is all it adds to the current revision.
#include <cstdint>
#include <memory>

#include "drav_revision/state/state.h"

namespace drav_revision::state {

// Whether `staged` differs from `current` only by folders added with nothing in them, compared
// with `diff_flags` as the working-copy operations compare. False when it differs otherwise or
// the comparison fails, so that a caller refusing a staged state refuses then.
StateTask<bool> stages_only_empty_folders(RepositoryRef repository, std::shared_ptr<State> current,
                                          std::shared_ptr<State> staged, std::uint16_t diff_flags);

}  // namespace drav_revision::state
