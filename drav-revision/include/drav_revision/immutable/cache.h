#pragma once
// Filling the local immutable store from the remote: the given contents that the local store
// lacks are fetched over one storage session and recorded, and fragment lists are followed to
// the pieces they name, pass after pass. Best effort: only failing to reach the remote fails.
#include <cstdint>
#include <memory>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_revision/immutable/content_repository.h"
#include "drav_revision/immutable/immutable_error.h"

namespace drav_revision::immutable {

// How many addresses were found missing and asked of the remote.
drav_base::runtime::Task<drav_base::Result<std::uint64_t, ImmutableError>> cache(
    std::shared_ptr<ContentRepository> repository, std::vector<drav_base::Address> addresses, bool descend);

}  // namespace drav_revision::immutable
