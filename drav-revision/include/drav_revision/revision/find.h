#pragma once
// A revision looked up back from the working copy's current revision (or, without one, its
// branch's latest revision) along first parents: by revision number, or by a metadata key
// holding a text (any text, or exactly the given one). Sends kind 163 with the revision found,
// or with an all-zero hash before a failure of the walk.
#include <cstdint>
#include <optional>
#include <string>

#include "drav_base/runtime/task.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/revision/errors.h"

namespace drav_revision::revision {

struct FindQuery {
    std::optional<std::string> key;    // set: the metadata query
    std::optional<std::string> value;  // with a key: the text it must hold; none: any text
    std::uint64_t number = 0;          // without a key: the revision number; 0: not given
};

drav_base::runtime::Task<drav_base::Result<void, FindError>> find(repository::RepositoryRef repository, FindQuery query);

}  // namespace drav_revision::revision
