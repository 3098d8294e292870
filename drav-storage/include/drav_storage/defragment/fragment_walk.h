#pragma once
// The tree walk of streaming defragmentation: lists the leaves of a fragment tree in content
// order, checking the lists level by level, and sends a reference to each leaf on the leaf
// channel. Memory stays bounded by the channels, not by the object's size.
#include <cstdint>
#include <memory>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/task.h"
#include "drav_storage/read/load_fragment.h"

namespace drav_storage::defragment {

// Lists below this level may name lists; a list at level 9 names only leaves.
inline constexpr std::uint64_t WALK_MAX_LEVEL = 8;
inline constexpr std::size_t LEAF_CHANNEL_CAPACITY = 512;
inline constexpr std::size_t CHILD_QUEUE_CAPACITY = 8;

// One leaf to fetch: its address, the position of its first byte in the object, its length.
struct LeafReference {
    drav_base::Address address;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// What every fragment load of one defragmentation is given.
struct LoadInputs {
    ReadOptions options;
    std::shared_ptr<ImmutableStore> store;
    drav_base::Context partition;
    std::shared_ptr<StorageSession> session;

    drav_base::runtime::Task<read::LoadResult> load(drav_base::Address address) const {
        return read::load_fragment(store, partition, address, options, session);
    }
};

// Walks the tree under the loaded top list of the object at `address` and sends every leaf's
// reference, in content order, on `leaves`; the channel ends when the walk ends. A receiver
// that has gone away stops the sending, not the walk's failure handling.
drav_base::runtime::Task<Status<StorageError>> walk_fragment_tree(LoadInputs inputs, drav_base::Address address,
                                                                  read::LoadedFragment top,
                                                                  drav_base::runtime::Sender<LeafReference> leaves);

}  // namespace drav_storage::defragment
