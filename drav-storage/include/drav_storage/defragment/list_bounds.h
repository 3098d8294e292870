#pragma once
// The content size a fragment list's header claims, checked against what its entries allow
// before anything is allocated for it. The header lies outside the bytes the list's hash
// covers, so a list with a sound hash can still claim any size.
#include <cstdint>
#include <memory>

#include "drav_base/runtime/task.h"
#include "drav_storage/limits/options.h"
#include "drav_storage/read/load_fragment.h"

namespace drav_storage::defragment {

// The longest span one child of a list `height` levels above its leaves can have, written as
// lists are written (leaves of at most one fragment, pieces of 6553 entries); saturates.
std::uint64_t max_child_span(std::uint64_t height);

// Checks `top`, the loaded top list of the object at `address`: entries from offset 0,
// strictly increasing, the last one inside the claimed size; then follows the last child down
// to its leaf, each level's size_content matching the span its parent gives it, the leaf's
// content exactly that long, and every span no longer than a list of that height can cover.
drav_base::runtime::Task<Status<StorageError>> check_claimed_size(std::shared_ptr<ImmutableStore> store,
                                                                  drav_base::Context partition,
                                                                  drav_base::Address address,
                                                                  read::LoadedFragment top, ReadOptions options,
                                                                  std::shared_ptr<StorageSession> session);

}  // namespace drav_storage::defragment
