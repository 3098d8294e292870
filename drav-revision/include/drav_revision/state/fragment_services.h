#pragma once
// What collecting a state's new fragments needs of metadata records and branches, built on the
// metadata record and the branch records of the open repository.
#include <cstdint>
#include <optional>
#include <vector>

#include "drav_revision/state/collect_fragments.h"

namespace drav_revision::state {

// The metadata blobs that file-metadata block `index` of `to` (stored at `changed`) names and the
// block the remote holds (`held`, none: an all-zero block) does not, for used node slots only,
// and every address those blobs hold, expanded; sorted, without duplicates. An address entry
// whose value is not 48 bytes long fails with "Invalid metadata address".
StateTask<std::vector<drav_base::Address>> collect_new_node_metadata_fragments(std::optional<drav_base::Address> held,
                                                                              drav_base::Address changed,
                                                                              RepositoryRef repository,
                                                                              std::shared_ptr<State> to,
                                                                              bool exclude_marked, std::uint32_t index);

// The services of an open repository: the collector above, and the metadata blob of the working
// copy's current branch.
NewFragmentServices repository_fragment_services();

}  // namespace drav_revision::state
