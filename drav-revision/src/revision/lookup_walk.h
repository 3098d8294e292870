#pragma once
// The history walks of revision resolution by revision number: back along first parents from a
// branch head, and the remote's revision list asked for one number. States missing locally are
// read through the repository's stores. (A prefix of a revision's hash is looked for by the
// search of drav_revision/switch/find.h.)
#include <cstdint>
#include <optional>
#include <string>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::revision::detail {

// The revision at or below `start` whose number is `number`; none once a smaller number, a
// missing parent or an unreadable state is met.
drav_base::runtime::Task<std::optional<drav_base::Hash>> revision_by_number(repository::RepositoryRef repository,
                                                                             drav_base::Hash start,
                                                                             std::uint64_t number);

// The remote's revision list from `number` on, searched for exactly that number.
drav_base::runtime::Task<std::optional<drav_base::Hash>> remote_revision_by_number(repository::RepositoryRef repository,
                                                                                    drav_base::Context branch,
                                                                                    std::uint64_t number);

}  // namespace drav_revision::revision::detail
