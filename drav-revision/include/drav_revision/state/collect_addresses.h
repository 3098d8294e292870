#pragma once
// Collecting the addresses a state still has to send: the difference of two sorted address
// lists, and the expansion of addresses through the fragment lists the local store knows,
// leaving out what the store marks as held by the remote when asked to.
#include <memory>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/immutable/content_repository.h"
#include "drav_revision/immutable/immutable_error.h"

namespace drav_revision::state {

// The entries of `added` that a merge walk does not match with an entry of `old`, in the
// order of `added`; both lists are sorted by their 48 bytes.
std::vector<drav_base::Address> collect_diff_addresses(std::vector<drav_base::Address> old,
                                                       std::vector<drav_base::Address> added);

// Every address reached from `addresses` (zero addresses skipped) through fragment lists, in
// the order their tasks end, possibly twice. An address the store cannot be asked about counts
// as new; a list that cannot be read only loses its children. With `exclude_marked`, an
// address whose local record is a full match carrying the store's remote mark is left out,
// its children still examined. At most about a thousand addresses are examined at once.
drav_base::runtime::Task<drav_base::Result<std::vector<drav_base::Address>, immutable::ImmutableError>>
collect_new_addresses(std::vector<drav_base::Address> addresses, std::shared_ptr<immutable::ContentRepository> repository,
                      bool exclude_marked);

}  // namespace drav_revision::state
