#pragma once
// Reading one stored file-metadata block in either of its forms.
#include <memory>

#include "drav_base/types/hash.h"
#include "drav_revision/immutable/immutable_error.h"
#include "drav_revision/state/file_metadata.h"
#include "drav_revision/state/repository.h"

namespace drav_revision::state::io {

// The block at `address`, told apart by length: 65,568 bytes is the current form and 65,440 the
// older one, converted; any other length fails as a read of the current form would.
drav_base::runtime::Task<drav_base::Result<std::unique_ptr<NodeFileMetadataBlockData>, immutable::ImmutableError>>
read_metadata_block(RepositoryRef repository, drav_base::Address address);

// The same block as a shared in-memory block, its flags cut to those kept on load; the current
// form is copied once, straight from the bytes read into the block.
drav_base::runtime::Task<drav_base::Result<std::shared_ptr<NodeFileMetadataBlock>, immutable::ImmutableError>>
load_metadata_block(RepositoryRef repository, drav_base::Address address);

}  // namespace drav_revision::state::io
