#pragma once
// The history walks of revision resolution: back along first parents from a branch head, by
// revision number or by the start of a revision's hash, and the remote's revision list asked
// for one revision number. States missing locally are read through the repository's stores.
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

// The first revision whose lower-case hex text begins with `text` (lower-cased), searched
// from the branch's head (the remote's when it has one, else the local one). Empty or longer
// than 64: none. With a limit, at most that many revisions are examined.
drav_base::runtime::Task<std::optional<drav_base::Hash>> revision_by_string(std::optional<std::uint32_t> search_limit,
                                                                             repository::RepositoryRef repository,
                                                                             std::string text, drav_base::Context branch);

// The remote's revision list from `number` on, searched for exactly that number.
drav_base::runtime::Task<std::optional<drav_base::Hash>> remote_revision_by_number(repository::RepositoryRef repository,
                                                                                    drav_base::Context branch,
                                                                                    std::uint64_t number);

}  // namespace drav_revision::revision::detail
